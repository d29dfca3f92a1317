"""Mock LLM providers: an OpenAI-shaped and a Gemini-shaped upstream.

Each `MockProvider` is a small HTTP/1.1 server (asyncio, keep-alive, chunked
responses) running on its own thread on 127.0.0.1. It records every request
it receives (method, path, headers, body) and answers with the next queued
`Reply`, or with a default answer in its provider's shape:

- OpenAI, POST /v1/chat/completions: a chat.completion JSON body, or with
  "stream": true an event stream of chat.completion.chunk frames ending with
  "data: [DONE]", plus a usage chunk when stream_options.include_usage is set.
- Gemini, POST /v1beta/models/{model}:generateContent: a GenerateContentResponse;
  :streamGenerateContent?alt=sse: an event stream of such responses.

A `Reply` fixes status, headers, and the body as whole bytes or as chunks with
delays between them, and can end the connection abruptly after the chunks.

Run it on its own for the demo:

    .venv/bin/python tests/e2e/mock_providers.py --openai-port 18081 --gemini-port 18082 [--echo]

With --echo the default answers repeat the last user turn, so that what the
gateway changed on the way (a redaction) shows in the answer.
"""
from __future__ import annotations

import argparse
import asyncio
import json
import re
import threading
from dataclasses import dataclass, field

OPENAI_PATH = "/v1/chat/completions"
GEMINI_PATH = re.compile(r"^/v1beta/models/(?P<model>[^/:]+):(?P<method>generateContent|streamGenerateContent)$")
SSE_HEADERS = {"content-type": "text/event-stream", "cache-control": "no-cache"}
JSON_HEADERS = {"content-type": "application/json"}


@dataclass
class Received:
    method: str
    path: str
    headers: dict[str, str]
    body: bytes

    def json(self):
        return json.loads(self.body)


@dataclass
class Reply:
    """One scripted answer.

    `body` is sent whole (with content-length); `chunks` are sent one HTTP
    chunk each, waiting `delay` seconds before every chunk after the first.
    `abort` closes the connection after the chunks without ending the body.
    With a `gate`, only the first `gate_after` chunks are sent until the test
    sets the gate (at most `gate_timeout` seconds; `gate_timed_out` tells
    whether the wait ran out), which proves that a client saw the first
    chunks while the rest of the answer was still held back.
    """

    status: int = 200
    headers: dict[str, str] = field(default_factory=lambda: dict(JSON_HEADERS))
    body: bytes | None = None
    chunks: list[bytes] | None = None
    delay: float = 0.0
    abort: bool = False
    gate: threading.Event | None = None
    gate_after: int = 1
    gate_timeout: float = 10.0
    gate_timed_out: bool = False
    # A stream written as fast as the connection takes it (see FastStream);
    # replaces `chunks`.
    fast: "FastStream | None" = None

    @staticmethod
    def json(obj, status: int = 200) -> "Reply":
        return Reply(status=status, body=json.dumps(obj).encode())

    @staticmethod
    def sse(frames: list[bytes], **kwargs) -> "Reply":
        return Reply(headers=dict(SSE_HEADERS), chunks=frames, **kwargs)


def sse_frame(obj, sep: bytes = b"\n\n") -> bytes:
    return b"data: " + json.dumps(obj, separators=(",", ":")).encode() + sep


# --- default answers ---------------------------------------------------------

def openai_completion(model: str, text: str = "Hello from the mock.") -> dict:
    return {
        "id": "chatcmpl-mock-1",
        "object": "chat.completion",
        "created": 1700000000,
        "model": model,
        "choices": [{"index": 0, "message": {"role": "assistant", "content": text}, "finish_reason": "stop"}],
        "usage": {"prompt_tokens": 9, "completion_tokens": 5, "total_tokens": 14},
    }


def openai_stream(model: str, pieces: list[str], include_usage: bool) -> list[bytes]:
    def chunk(delta, finish=None, usage=None, choices=True):
        out = {"id": "chatcmpl-mock-1", "object": "chat.completion.chunk", "created": 1700000000, "model": model}
        out["choices"] = [{"index": 0, "delta": delta, "finish_reason": finish}] if choices else []
        if usage is not None:
            out["usage"] = usage
        return sse_frame(out)

    frames = [chunk({"role": "assistant", "content": ""})]
    frames += [chunk({"content": p}) for p in pieces]
    frames.append(chunk({}, finish="stop"))
    if include_usage:
        frames.append(chunk(None, usage={"prompt_tokens": 9, "completion_tokens": len(pieces), "total_tokens": 9 + len(pieces)}, choices=False))
    frames.append(b"data: [DONE]\n\n")
    return frames


def gemini_response(text: str, finish: str | None = "STOP", usage: bool = True) -> dict:
    out: dict = {"candidates": [{"content": {"role": "model", "parts": [{"text": text}]}, "index": 0}], "modelVersion": "mock"}
    if finish:
        out["candidates"][0]["finishReason"] = finish
    if usage:
        out["usageMetadata"] = {"promptTokenCount": 9, "candidatesTokenCount": 5, "totalTokenCount": 14}
    return out


def gemini_stream(pieces: list[str]) -> list[bytes]:
    frames = [sse_frame(gemini_response(p, finish=None, usage=False), b"\r\n\r\n") for p in pieces[:-1]]
    frames.append(sse_frame(gemini_response(pieces[-1]), b"\r\n\r\n"))
    return frames


STREAM_PIECES = ["Hel", "lo ", "from ", "the ", "mock."]


# Ways an upstream may write one event of data `d` (bytes), as the
# event-stream format allows; "plain" is how the gateway writes its own.
SSE_FRAMINGS = {
    "plain": lambda d: b"data: " + d + b"\n\n",
    "no space after colon": lambda d: b"data:" + d + b"\n\n",
    "crlf": lambda d: b"data: " + d + b"\r\n\r\n",
    "bare cr": lambda d: b"data: " + d + b"\r\r",
    "event line first": lambda d: b"event: message\ndata: " + d + b"\n\n",
    "id retry and comments": lambda d: b": keep-alive\n\nid: 1\nretry: 500\n:note\ndata: " + d + b"\n\n",
    "multi-line data": lambda d: (b"data: {\ndata:" + d[1:] + b"\n\n") if d.startswith(b"{") else b"data: " + d + b"\n\n",
}


def reframe(frames: list[bytes], framing: str, bom: bool = False) -> list[bytes]:
    """`frames` written with "data: " and a blank line, re-written in one of
    SSE_FRAMINGS (each frame stays one HTTP chunk); `bom` puts a byte-order
    mark before the first."""
    out = []
    for frame in frames:
        data = frame.rstrip(b"\r\n")
        assert data.startswith(b"data: "), frame
        out.append(SSE_FRAMINGS[framing](data[len(b"data: "):]))
    if bom and out:
        out[0] = b"\xef\xbb\xbf" + out[0]
    return out


def openai_delta_stream(model: str, deltas: list[dict], finish: str = "stop", usage: bool = True) -> list[bytes]:
    """An OpenAI event stream of the given choice-0 deltas, a finish chunk,
    a usage chunk and [DONE]."""
    def chunk(choices, **extra):
        return sse_frame({"id": "chatcmpl-mock-2", "object": "chat.completion.chunk", "created": 1700000000,
                          "model": model, "choices": choices, **extra})

    frames = [chunk([{"index": 0, "delta": d, "finish_reason": None}]) for d in deltas]
    frames.append(chunk([{"index": 0, "delta": {}, "finish_reason": finish}]))
    if usage:
        frames.append(chunk([], usage={"prompt_tokens": 9, "completion_tokens": len(deltas),
                                       "total_tokens": 9 + len(deltas)}))
    frames.append(b"data: [DONE]\n\n")
    return frames


def _echo_text(kind: str, body: dict) -> str:
    """What the last user turn said, for mocks that answer with it."""
    try:
        if kind == "openai":
            content = [m for m in body.get("messages", []) if m.get("role") == "user"][-1]["content"]
        else:
            content = "".join(p.get("text", "") for p in body["contents"][-1]["parts"])
    except (KeyError, IndexError, TypeError, AttributeError):
        return "Hello from the mock."
    return f"You said: {content}" if isinstance(content, str) else "Hello from the mock."


def default_reply(kind: str, req: Received, echo: bool = False) -> Reply:
    if kind == "anthropic":
        return anthropic_reply(req, echo)
    if kind == "azure_openai":
        return azure_default_reply(req, echo)
    if kind == "openai":
        if req.method != "POST" or req.path.split("?")[0] != OPENAI_PATH:
            return Reply.json({"error": {"message": "not found", "type": "invalid_request_error"}}, 404)
        try:
            body = req.json()
        except ValueError:
            return Reply.json({"error": {"message": "bad json", "type": "invalid_request_error"}}, 400)
        model = body.get("model", "")
        text = _echo_text(kind, body) if echo else None
        if body.get("stream"):
            usage = bool((body.get("stream_options") or {}).get("include_usage"))
            return Reply.sse(openai_stream(model, [text] if text else STREAM_PIECES, usage))
        return Reply.json(openai_completion(model, text) if text else openai_completion(model))
    path, _, query = req.path.partition("?")
    m = GEMINI_PATH.match(path)
    if req.method != "POST" or not m:
        return Reply.json({"error": {"code": 404, "message": "not found", "status": "NOT_FOUND"}}, 404)
    text = None
    if echo:
        try:
            text = _echo_text(kind, req.json())
        except ValueError:
            pass
    if m.group("method") == "streamGenerateContent":
        if "alt=sse" not in query.split("&"):
            return Reply.json({"error": {"code": 400, "message": "alt=sse expected", "status": "INVALID_ARGUMENT"}}, 400)
        return Reply.sse(gemini_stream([text] if text else STREAM_PIECES))
    return Reply.json(gemini_response(text or "Hello from the mock."))


# --- Anthropic Messages -------------------------------------------------------

ANTHROPIC_PATH = "/v1/messages"


def anthropic_message(model: str, text: str = "Hello from the mock.", tool_uses: list[dict] | None = None,
                      stop_reason: str | None = None) -> dict:
    content = ([{"type": "text", "text": text}] if text else []) + [
        {"type": "tool_use", **t} for t in (tool_uses or [])]
    return {
        "id": "msg_mock_1", "type": "message", "role": "assistant", "model": model, "content": content,
        "stop_reason": stop_reason or ("tool_use" if tool_uses else "end_turn"), "stop_sequence": None,
        "usage": {"input_tokens": 9, "cache_creation_input_tokens": 0, "cache_read_input_tokens": 2,
                  "output_tokens": 5},
    }


def anthropic_event(obj: dict) -> bytes:
    return f"event: {obj['type']}\n".encode() + sse_frame(obj)


def anthropic_stream(model: str, pieces: list[str], tool_uses: list[dict] | None = None,
                     error: dict | None = None) -> list[bytes]:
    """A Messages event stream: the text in `pieces`, then each tool use
    (its input streamed in two fragments); with `error`, an error event
    follows the first text delta and the stream ends there."""
    start = anthropic_message(model, "", None)
    start.update(content=[], stop_reason=None, usage={"input_tokens": 9, "cache_read_input_tokens": 2,
                                                      "output_tokens": 1})
    frames = [anthropic_event({"type": "message_start", "message": start})]
    index = 0
    if pieces:
        frames.append(anthropic_event({"type": "content_block_start", "index": 0,
                                       "content_block": {"type": "text", "text": ""}}))
        frames.append(anthropic_event({"type": "ping"}))
        for p in pieces:
            frames.append(anthropic_event({"type": "content_block_delta", "index": 0,
                                           "delta": {"type": "text_delta", "text": p}}))
            if error:
                frames.append(anthropic_event({"type": "error", "error": error}))
                return frames
        frames.append(anthropic_event({"type": "content_block_stop", "index": 0}))
        index = 1
    for t in tool_uses or []:
        args = json.dumps(t["input"])
        frames.append(anthropic_event({"type": "content_block_start", "index": index, "content_block": {
            "type": "tool_use", "id": t["id"], "name": t["name"], "input": {}}}))
        for part in ("", args[:len(args) // 2], args[len(args) // 2:]):
            frames.append(anthropic_event({"type": "content_block_delta", "index": index,
                                           "delta": {"type": "input_json_delta", "partial_json": part}}))
        frames.append(anthropic_event({"type": "content_block_stop", "index": index}))
        index += 1
    frames.append(anthropic_event({"type": "message_delta", "delta": {
        "stop_reason": "tool_use" if tool_uses else "end_turn", "stop_sequence": None},
        "usage": {"output_tokens": 5}}))
    frames.append(anthropic_event({"type": "message_stop"}))
    return frames


def anthropic_error(status: int, kind: str, message: str) -> Reply:
    return Reply.json({"type": "error", "error": {"type": kind, "message": message}, "request_id": "req_mock"},
                      status)


def anthropic_reply(req: Received, echo: bool = False) -> Reply:
    if req.method != "POST" or req.path.split("?")[0] != ANTHROPIC_PATH:
        return anthropic_error(404, "not_found_error", "not found")
    try:
        body = req.json()
    except ValueError:
        return anthropic_error(400, "invalid_request_error", "bad json")
    if not isinstance(body.get("max_tokens"), int):
        return anthropic_error(400, "invalid_request_error", "max_tokens: field required")
    text = "Hello from the mock."
    if echo:
        users = [m for m in body.get("messages", []) if m.get("role") == "user" and isinstance(m.get("content"), str)]
        if users:
            text = f"You said: {users[-1]['content']}"
    model = body.get("model", "")
    if body.get("stream"):
        return Reply.sse(anthropic_stream(model, [text] if echo else STREAM_PIECES))
    return Reply.json(anthropic_message(model, text))
# --- Gemini function calls -------------------------------------------------------

def gemini_call_part(name: str, args: dict | None = None, call_id: str | None = None,
                     signature: str | None = None) -> dict:
    """A functionCall part, with Gemini's optional id and thought signature."""
    call: dict = {"name": name}
    if args is not None:
        call["args"] = args
    if call_id is not None:
        call["id"] = call_id
    part: dict = {"functionCall": call}
    if signature is not None:
        part["thoughtSignature"] = signature
    return part


def gemini_call_response(parts: list[dict], finish: str = "STOP") -> dict:
    """A whole answer whose model content is `parts` (text and function calls)."""
    return {"candidates": [{"content": {"role": "model", "parts": parts}, "finishReason": finish, "index": 0}],
            "usageMetadata": {"promptTokenCount": 12, "candidatesTokenCount": 6, "totalTokenCount": 18},
            "modelVersion": "mock"}


def gemini_call_stream(text: str, parts: list[dict]) -> list[bytes]:
    """A stream: one text event, then the calls in one event that finishes."""
    first = {"candidates": [{"content": {"role": "model", "parts": [{"text": text}]}, "index": 0}]}
    return [sse_frame(first, b"\r\n\r\n"), sse_frame(gemini_call_response(parts), b"\r\n\r\n")]


# --- Azure OpenAI ------------------------------------------------------------

AZURE_PATH = re.compile(r"^/openai/deployments/(?P<deployment>[^/]+)/chat/completions$")
AZURE_SAFE = {c: {"filtered": False, "severity": "safe"} for c in ("hate", "self_harm", "sexual", "violence")}


def azure_completion(model: str, text: str = "Hello from Azure.", content: str | None = None,
                     tool_calls: list | None = None) -> dict:
    """A whole answer with the prompt's and the choice's filter annotations."""
    message: dict = {"role": "assistant", "content": content if content is not None else text}
    finish = "stop"
    if tool_calls:
        message = {"role": "assistant", "content": None, "tool_calls": tool_calls}
        finish = "tool_calls"
    return {
        "id": "chatcmpl-azure-1", "object": "chat.completion", "created": 1700000000, "model": model,
        "prompt_filter_results": [{"prompt_index": 0, "content_filter_results": AZURE_SAFE}],
        "choices": [{"index": 0, "message": message, "finish_reason": finish, "logprobs": None,
                     "content_filter_results": AZURE_SAFE}],
        "usage": {"prompt_tokens": 11, "completion_tokens": 4, "total_tokens": 15,
                  "prompt_tokens_details": {"cached_tokens": 3}},
    }


def azure_stream(model: str, pieces: list[str], include_usage: bool, blocked: bool = False) -> list[bytes]:
    """Azure's stream: the prompt-annotation chunk with no choices, content
    chunks with "usage":null, then either the finish chunk or, when the
    filter stops the answer, an annotation chunk with no delta that carries
    the "content_filter" verdict."""
    blank = {"id": "", "object": "", "created": 0, "model": ""}
    frames = [sse_frame({**blank, "prompt_filter_results": [{"prompt_index": 0, "content_filter_results": AZURE_SAFE}],
                         "choices": [], "usage": None})]

    def chunk(delta, finish=None):
        return sse_frame({"id": "chatcmpl-azure-1", "object": "chat.completion.chunk", "created": 1700000000,
                          "model": model, "choices": [{"index": 0, "delta": delta, "finish_reason": finish,
                                                       "content_filter_results": AZURE_SAFE}], "usage": None})

    frames.append(chunk({"role": "assistant", "content": ""}))
    frames += [chunk({"content": p}) for p in pieces]
    if blocked:
        frames.append(sse_frame({**blank, "choices": [{"index": 0, "finish_reason": "content_filter",
                                                        "content_filter_results": {"protected_material_text": {"detected": True, "filtered": True}},
                                                        "content_filter_offsets": {"check_offset": 0, "start_offset": 0, "end_offset": 9}}],
                                 "usage": None}))
    else:
        frames.append(chunk({}, finish="stop"))
    if include_usage:
        frames.append(sse_frame({"id": "chatcmpl-azure-1", "object": "chat.completion.chunk", "created": 1700000000,
                                 "model": model, "choices": [],
                                 "usage": {"prompt_tokens": 11, "completion_tokens": len(pieces), "total_tokens": 11 + len(pieces)}}))
    frames.append(b"data: [DONE]\n\n")
    return frames


def azure_prompt_filtered() -> Reply:
    """The 400 Azure answers when its filter refuses the prompt."""
    return Reply.json({"error": {
        "message": "The response was filtered due to the prompt triggering Azure OpenAI's content management policy.",
        "type": None, "param": "prompt", "code": "content_filter", "status": 400,
        "innererror": {"code": "ResponsibleAIPolicyViolation",
                       "content_filter_result": {"hate": {"filtered": True, "severity": "high"}}}}}, 400)


def azure_default_reply(req: Received, echo: bool = False) -> Reply:
    path, _, query = req.path.partition("?")
    if req.method != "POST" or not AZURE_PATH.match(path):
        return Reply.json({"error": {"code": "404", "message": "Resource not found"}}, 404)
    params = dict(p.partition("=")[::2] for p in query.split("&") if p)
    if not params.get("api-version"):
        return Reply.json({"error": {"code": "404", "message": "Resource not found"}}, 404)
    try:
        body = req.json()
    except ValueError:
        return Reply.json({"error": {"code": "BadRequest", "message": "bad json", "type": None}}, 400)
    model = "gpt-4o-2024-08-06"
    text = _echo_text("openai", body) if echo else None
    if body.get("stream"):
        usage = bool((body.get("stream_options") or {}).get("include_usage"))
        return Reply.sse(azure_stream(model, [text] if text else STREAM_PIECES, usage))
    return Reply.json(azure_completion(model, text) if text else azure_completion(model))


# --- server ------------------------------------------------------------------

class MockProvider:
    """An upstream on 127.0.0.1 (port chosen by the OS unless given)."""

    def __init__(self, kind: str, port: int = 0, echo: bool = False) -> None:
        assert kind in ("openai", "gemini", "anthropic", "azure_openai")
        self.kind = kind
        # Default answers repeat the last user turn instead of a fixed text.
        self.echo = echo
        self.requested_port = port
        self.port = 0
        self.received: list[Received] = []
        self._replies: list[Reply] = []
        self._lock = threading.Lock()
        self._loop = asyncio.new_event_loop()
        self._thread = threading.Thread(target=self._loop.run_forever, name=f"mock-{kind}", daemon=True)
        self._server: asyncio.base_events.Server | None = None

    # test-facing API
    def queue(self, *replies: Reply) -> None:
        """Answers the next requests with these replies, in order."""
        with self._lock:
            self._replies.extend(replies)

    def requests(self) -> list[Received]:
        with self._lock:
            return list(self.received)

    def start(self) -> "MockProvider":
        self._thread.start()
        fut = asyncio.run_coroutine_threadsafe(self._listen(), self._loop)
        fut.result(timeout=10)
        return self

    def stop(self) -> None:
        async def close():
            if self._server:
                self._server.close()
        try:
            asyncio.run_coroutine_threadsafe(close(), self._loop).result(timeout=5)
        finally:
            self._loop.call_soon_threadsafe(self._loop.stop)
            self._thread.join(timeout=5)

    # internals
    async def _listen(self) -> None:
        self._server = await asyncio.start_server(self._serve, "127.0.0.1", self.requested_port)
        self.port = self._server.sockets[0].getsockname()[1]

    def _next_reply(self, req: Received) -> Reply:
        with self._lock:
            self.received.append(req)
            if self._replies:
                return self._replies.pop(0)
        return default_reply(self.kind, req, self.echo)

    async def _serve(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        try:
            while True:
                req = await _read_request(reader)
                if req is None:
                    break
                reply = self._next_reply(req)
                if not await _write_reply(writer, reply):
                    break
        except (ConnectionError, asyncio.IncompleteReadError, ValueError):
            pass
        finally:
            writer.close()


async def _read_request(reader: asyncio.StreamReader) -> Received | None:
    line = await reader.readline()
    if not line:
        return None
    method, target, _ = line.decode("latin-1").rstrip("\r\n").split(" ", 2)
    headers: dict[str, str] = {}
    while True:
        h = (await reader.readline()).decode("latin-1").rstrip("\r\n")
        if not h:
            break
        name, _, value = h.partition(":")
        headers[name.strip().lower()] = value.strip()
    body = b""
    if headers.get("transfer-encoding", "").lower() == "chunked":
        while True:
            size = int((await reader.readline()).split(b";")[0].strip(), 16)
            if size == 0:
                await reader.readline()
                break
            body += await reader.readexactly(size)
            await reader.readline()
    elif "content-length" in headers:
        body = await reader.readexactly(int(headers["content-length"]))
    return Received(method, target, headers, body)


async def _write_reply(writer: asyncio.StreamWriter, reply: Reply) -> bool:
    """Writes one response; False when the connection must not be reused."""
    if reply.fast is not None:
        return await _write_fast(writer, reply)
    head = [f"HTTP/1.1 {reply.status} {'OK' if reply.status < 400 else 'Error'}"]
    head += [f"{k}: {v}" for k, v in reply.headers.items()]
    if reply.chunks is None:
        body = reply.body or b""
        head.append(f"content-length: {len(body)}")
        writer.write(("\r\n".join(head) + "\r\n\r\n").encode() + body)
        await writer.drain()
        return True
    head.append("transfer-encoding: chunked")
    writer.write(("\r\n".join(head) + "\r\n\r\n").encode())
    await writer.drain()
    for i, chunk in enumerate(reply.chunks):
        if reply.gate is not None and i == reply.gate_after:
            opened = await asyncio.get_running_loop().run_in_executor(None, reply.gate.wait, reply.gate_timeout)
            reply.gate_timed_out = not opened
        if i and reply.delay:
            await asyncio.sleep(reply.delay)
        if chunk:
            writer.write(f"{len(chunk):x}\r\n".encode() + chunk + b"\r\n")
            await writer.drain()
    if reply.abort:
        writer.transport.abort()
        return False
    writer.write(b"0\r\n\r\n")
    await writer.drain()
    return True


# --- fast streams ---------------------------------------------------------------

@dataclass
class FastStream:
    """A well-formed event stream of `total` bytes of `event_size`-byte
    events, written as fast as the connection takes it: many events per
    HTTP chunk and no pause between writes, like a provider relaying a
    cached answer. Event i's text is `piece(i)`, so a client can tell that
    nothing was lost, repeated or reordered.

    OpenAI: a role chunk, the content chunks, a finish chunk, a usage chunk
    and "data: [DONE]". Gemini: the content events, the last one with
    finishReason and usageMetadata.
    """

    kind: str
    model: str
    total: int
    event_size: int = 1024
    write_size: int = 256 * 1024
    # Close the connection after this many bytes instead of ending the body.
    cut_after: int | None = None

    def __post_init__(self) -> None:
        assert self.kind in ("openai", "gemini")
        self._template = self._event(0, "")
        self.text_size = self.event_size - len(self._template)
        assert self.text_size >= 16, "event_size too small for the envelope"

    @property
    def count(self) -> int:
        return max(1, self.total // self.event_size)

    def piece(self, i: int) -> str:
        head = f"{i:010d}|"
        return head + "x" * (self.text_size - len(head))

    def text(self) -> str:
        return "".join(self.piece(i) for i in range(self.count))

    def _event(self, i: int, text: str, last: bool = False) -> bytes:
        if self.kind == "openai":
            return sse_frame({"id": "chatcmpl-fast", "object": "chat.completion.chunk", "created": 1700000000,
                              "model": self.model,
                              "choices": [{"index": 0, "delta": {"content": text}, "finish_reason": None}]})
        resp = gemini_response(text, finish="STOP" if last else None, usage=last)
        if last:
            resp["usageMetadata"]["candidatesTokenCount"] = self.count
            resp["usageMetadata"]["totalTokenCount"] = 9 + self.count
        return sse_frame(resp, b"\r\n\r\n")

    def events(self):
        """The stream's bytes, in pieces of at least `write_size`."""
        out: list[bytes] = []
        size = 0
        if self.kind == "openai":
            out.append(openai_stream(self.model, [], include_usage=False)[0])
        n = self.count
        # Every event but the last is the same envelope around its piece;
        # building them from one template keeps 100 MiB cheap to produce.
        before, _, after = self._event(0, self.piece(0)).partition(b"0000000000|")
        for i in range(n):
            ev = self._event(i, self.piece(i), last=True) if i == n - 1 else (
                before + b"%010d|" % i + after)
            out.append(ev)
            size += len(ev)
            if size >= self.write_size:
                yield b"".join(out)
                out, size = [], 0
        if self.kind == "openai":
            base = {"id": "chatcmpl-fast", "object": "chat.completion.chunk", "created": 1700000000,
                    "model": self.model}
            out.append(sse_frame({**base, "choices": [{"index": 0, "delta": {}, "finish_reason": "stop"}]}))
            out.append(sse_frame({**base, "choices": [],
                                  "usage": {"prompt_tokens": 9, "completion_tokens": n, "total_tokens": 9 + n}}))
            out.append(b"data: [DONE]\n\n")
        if out:
            yield b"".join(out)


async def _write_fast(writer: asyncio.StreamWriter, reply: Reply) -> bool:
    fast = reply.fast
    head = [f"HTTP/1.1 {reply.status} OK", *(f"{k}: {v}" for k, v in reply.headers.items()),
            "transfer-encoding: chunked"]
    writer.write(("\r\n".join(head) + "\r\n\r\n").encode())
    sent = 0
    for block in fast.events():
        if fast.cut_after is not None and sent + len(block) > fast.cut_after:
            block = block[:max(0, fast.cut_after - sent)]
            if block:
                writer.write(f"{len(block):x}\r\n".encode() + block)
                await writer.drain()
            writer.transport.abort()
            return False
        writer.write(f"{len(block):x}\r\n".encode() + block + b"\r\n")
        sent += len(block)
        await writer.drain()
    writer.write(b"0\r\n\r\n")
    await writer.drain()
    return True


def main() -> None:
    parser = argparse.ArgumentParser(description="mock OpenAI, Gemini, Anthropic and Azure OpenAI upstreams")
    parser.add_argument("--openai-port", type=int, default=18081)
    parser.add_argument("--gemini-port", type=int, default=18082)
    parser.add_argument("--anthropic-port", type=int, default=18083)
    parser.add_argument("--azure-port", type=int, default=18084)
    parser.add_argument("--echo", action="store_true", help="answer with the last user turn")
    args = parser.parse_args()
    mocks = [MockProvider("openai", args.openai_port, args.echo).start(),
             MockProvider("gemini", args.gemini_port, args.echo).start(),
             MockProvider("anthropic", args.anthropic_port, args.echo).start(),
             MockProvider("azure_openai", args.azure_port, args.echo).start()]
    for m in mocks:
        print(f"mock {m.kind} provider on 127.0.0.1:{m.port}", flush=True)
    try:
        threading.Event().wait()
    except KeyboardInterrupt:
        pass
    finally:
        for m in mocks:
            m.stop()


if __name__ == "__main__":
    main()
