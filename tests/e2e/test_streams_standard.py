"""Event streams through the real Envoy under a response policy, with the
official openai SDK as the client: every framing the event-stream format
allows reaches the client as the same canonical answer from both providers;
streamed tool-call arguments and refusals are redacted like content; a
stream labelled as something else is still decoded, redacted and metered;
and a stream with no readable event ends in an error, never an empty
success.
"""
from __future__ import annotations

import json
import re
import uuid

import openai
import pytest

from tests.e2e.clients import stream_post
from tests.e2e.harness import GEMINI_MODEL, OPENAI_MODEL
from tests.e2e.mock_providers import (
    SSE_FRAMINGS, Reply, gemini_response, openai_delta_stream, reframe, sse_frame)
from tests.e2e.shared_stack import CALLER, open_stack

POLICY = json.dumps({
    "Scope": "both",
    "Detectors": [{"Name": "email"}, {"Name": "ssn", "Action": "block"}],
    "StreamHoldbackBytes": 64,
})

# An address split over three events.
PIECES = ["Write to jane.d", "oe@exam", "ple.com and say hi."]
WANT = "Write to [REDACTED_EMAIL] and say hi."


@pytest.fixture(scope="module")
def stack(request):
    with open_stack(request, "test_streams_standard", pii=POLICY) as s:
        yield s


def rid() -> str:
    return "e2e-" + uuid.uuid4().hex[:16]


def ask(stack, model: str, request_id: str | None = None):
    return list(stack.client(request_id or rid()).chat.completions.create(
        model=model, messages=[{"role": "user", "content": "hi"}], stream=True))


def content_of(chunks) -> str:
    return "".join(c.choices[0].delta.content or "" for c in chunks if c.choices)


def openai_frames() -> list[bytes]:
    return openai_delta_stream(OPENAI_MODEL, [{"role": "assistant", "content": ""}] + [{"content": p} for p in PIECES])


def gemini_frames() -> list[bytes]:
    frames = [sse_frame(gemini_response(p, finish=None, usage=False)) for p in PIECES[:-1]]
    return frames + [sse_frame(gemini_response(PIECES[-1]))]


PROVIDERS = {"openai": (OPENAI_MODEL, openai_frames), "gemini": (GEMINI_MODEL, gemini_frames)}
FRAMINGS = [(p, f, bom) for p in PROVIDERS for f in SSE_FRAMINGS for bom in (False,)] + \
    [(p, "crlf", True) for p in PROVIDERS]


@pytest.mark.parametrize("provider,framing,bom", FRAMINGS,
                         ids=[f"{p}-{f}{'-bom' if b else ''}" for p, f, b in FRAMINGS])
def test_every_framing_gives_the_same_redacted_answer_and_usage(stack, provider, framing, bom):
    model, frames = PROVIDERS[provider]
    mock = stack.openai if provider == "openai" else stack.gemini
    mock.queue(Reply.sse(reframe(frames(), framing, bom=bom), delay=0.005))
    request_id = rid()
    chunks = ask(stack, model, request_id)
    assert content_of(chunks) == WANT
    assert [c.choices[0].finish_reason for c in chunks if c.choices and c.choices[0].finish_reason] == ["stop"]
    (done,) = stack.completed(request_id)
    assert done["streamed"] is True and done["outcome"] == "served"
    want_tokens = (9, 4) if provider == "openai" else (9, 5)
    assert (done["prompt_tokens"], done["completion_tokens"]) == want_tokens


def test_streamed_tool_call_arguments_are_redacted(stack):
    args = ['{"to":"bob.sm', 'ith@example.', 'org","subject":"hi"}']
    deltas = [{"role": "assistant", "content": None,
               "tool_calls": [{"index": 0, "id": "call_1", "type": "function",
                               "function": {"name": "send_mail", "arguments": ""}}]}]
    deltas += [{"tool_calls": [{"index": 0, "function": {"arguments": a}}]} for a in args]
    stack.openai.queue(Reply.sse(openai_delta_stream(OPENAI_MODEL, deltas, finish="tool_calls"), delay=0.005))
    chunks = ask(stack, OPENAI_MODEL)
    calls: dict[int, dict] = {}
    for c in chunks:
        for tc in (c.choices[0].delta.tool_calls or []) if c.choices else []:
            call = calls.setdefault(tc.index, {"id": "", "name": "", "arguments": ""})
            call["id"] += tc.id or ""
            call["name"] += (tc.function.name or "") if tc.function else ""
            call["arguments"] += (tc.function.arguments or "") if tc.function else ""
    assert calls == {0: {"id": "call_1", "name": "send_mail",
                         "arguments": '{"to":"[REDACTED_EMAIL]","subject":"hi"}'}}
    assert json.loads(calls[0]["arguments"])["subject"] == "hi"
    assert [c.choices[0].finish_reason for c in chunks if c.choices and c.choices[0].finish_reason] == ["tool_calls"]


def test_streamed_refusal_and_reasoning_are_redacted(stack):
    deltas = [{"role": "assistant", "content": None, "refusal": ""},
              {"reasoning_content": "the user is ann@"}, {"reasoning_content": "corp.io"},
              {"refusal": "I cannot mail carl@exa"}, {"refusal": "mple.net for you."}]
    stack.openai.queue(Reply.sse(openai_delta_stream(OPENAI_MODEL, deltas), delay=0.005))
    request_id = rid()
    answer = stream_post(stack.url, {"model": OPENAI_MODEL, "stream": True, "messages": [{"role": "user", "content": "x"}]},
                         {**CALLER, "x-request-id": request_id})
    assert next(answer)[0] == 200
    raw = b"".join(answer)
    assert b"ann@" not in raw and b"carl@" not in raw and b"example" not in raw
    events = [json.loads(f[len(b"data: "):]) for f in raw.split(b"\n\n") if f.startswith(b"data: {")]
    texts: dict[str, str] = {}
    for e in events:
        for ch in e["choices"]:
            for name in ("refusal", "reasoning_content"):
                texts[name] = texts.get(name, "") + (ch["delta"].get(name) or "")
    assert texts == {"refusal": "I cannot mail [REDACTED_EMAIL] for you.",
                     "reasoning_content": "the user is [REDACTED_EMAIL]"}
    # The SDK reads the same stream.
    stack.openai.queue(Reply.sse(openai_delta_stream(OPENAI_MODEL, deltas), delay=0.005))
    chunks = ask(stack, OPENAI_MODEL)
    assert "".join(c.choices[0].delta.refusal or "" for c in chunks if c.choices) == texts["refusal"]


@pytest.mark.parametrize("content_type", ["text/plain", "application/json"])
def test_mislabelled_stream_is_redacted_and_metered(stack, content_type):
    frames = openai_frames()
    stack.openai.queue(Reply(headers={"content-type": content_type}, chunks=frames, delay=0.005))
    request_id = rid()
    chunks = ask(stack, OPENAI_MODEL, request_id)
    assert content_of(chunks) == WANT
    (done,) = stack.completed(request_id)
    assert done["streamed"] is True
    assert (done["prompt_tokens"], done["completion_tokens"]) == (9, 4)


def test_stream_without_a_readable_event_ends_in_an_error(stack):
    request_id = rid()
    stack.openai.queue(Reply.sse([b"<html><body>bob@example.org says bad gateway</body></html>\n"]))
    answer = stream_post(stack.url, {"model": OPENAI_MODEL, "stream": True, "messages": [{"role": "user", "content": "x"}]},
                         {**CALLER, "x-request-id": request_id})
    assert next(answer)[0] == 200
    raw = b"".join(answer)
    assert b"bob@" not in raw
    assert b'"type":"upstream_error"' in raw and raw.endswith(b"data: [DONE]\n\n")
    stack.completed(request_id)
    assert stack.records(request_id, "stream carried no readable event")
    assert re.search(r'^gateway_upstream_errors_total\{[^}]*error_type="unreadable_stream"[^}]*\} [1-9]', stack.scrape(),
                     re.M), "the empty stream is counted as an upstream error"

    stack.openai.queue(Reply.sse([b": only a comment\n\n"]))
    with pytest.raises(openai.APIError):
        ask(stack, OPENAI_MODEL)
