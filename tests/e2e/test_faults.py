"""Faults through the real Envoy: providers that misbehave, clients that
leave, and a gateway that is killed or stopped under traffic.

Every case checks that the gateway neither crashes nor hangs, that the
client gets a clear answer (a status and a body, or the stream's end) in
bounded time, that each upstream exchange is completed exactly once and
metered once when the provider reported usage, and that the gateway is still
serving afterwards with bounded memory.
"""
from __future__ import annotations

import http.client
import json
import os
import signal
import socket
import struct
import threading
import time

import pytest

from tests.e2e import bootstrap, harness
from tests.e2e.clients import curl
from tests.e2e.shared_stack import CALLER, HI, SharedStack, open_fds, open_stack, rid
from tests.e2e.harness import CALLER_XFCC, GEMINI_MODEL, OPENAI_MODEL
from tests.support.ports import free_port
from tests.e2e.mock_providers import Reply, gemini_response, gemini_stream, openai_stream, sse_frame

POLICY = json.dumps({"Scope": "both", "Detectors": [{"Name": "email"}], "StreamHoldbackBytes": 64})
HOLD_MODEL = "gpt-4o-hold"
MIB = 1024 * 1024
# Growth of the gateway's resident memory the whole module may cause (the
# sanitizer's quarantine of freed memory is capped for this stack).
RSS_GROWTH_KIB = 96 * 1024
CLIENT_TIMEOUT = 20


class HoldingProvider:
    """An upstream that reads each request and answers only once released:
    a provider that is slow to respond."""

    def __init__(self) -> None:
        self.release = threading.Event()
        self.received = 0
        # Close the connection instead of answering.
        self.drop = False
        self._sock = socket.socket()
        self._sock.bind(("127.0.0.1", 0))
        self._sock.listen(8)
        self.port = self._sock.getsockname()[1]
        self._thread = threading.Thread(target=self._accept, daemon=True)
        self._thread.start()

    def _accept(self) -> None:
        while True:
            try:
                conn, _ = self._sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn: socket.socket) -> None:
        with conn:
            conn.settimeout(30)
            data = b""
            try:
                while b"\r\n\r\n" not in data:
                    chunk = conn.recv(65536)
                    if not chunk:
                        return
                    data += chunk
                self.received += 1
                if self.drop:
                    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))  # RST
                    return
                self.release.wait(15)
                body = json.dumps({"id": "held", "object": "chat.completion", "created": 1, "model": HOLD_MODEL,
                                   "choices": [{"index": 0, "message": {"role": "assistant", "content": "late"},
                                                "finish_reason": "stop"}]}).encode()
                conn.sendall(b"HTTP/1.1 200 OK\r\ncontent-type: application/json\r\nconnection: close\r\n"
                             b"content-length: %d\r\n\r\n" % len(body) + body)
            except OSError:
                pass

    def stop(self) -> None:
        self.release.set()
        self._sock.close()


@pytest.fixture(scope="module")
def holding():
    provider = HoldingProvider()
    yield provider
    provider.stop()


@pytest.fixture(scope="module")
def stack(request, holding):
    prior = os.environ.get("ASAN_OPTIONS")
    # A small quarantine keeps freed memory from showing as growth.
    os.environ["ASAN_OPTIONS"] = (prior or "detect_leaks=0") + ":quarantine_size_mb=8"
    try:
        with open_stack(request, "test_faults", pii=POLICY, extra_backends=[
                bootstrap.Backend("openai_hold", holding.port, "openai", HOLD_MODEL)]) as s:
            s.rss_start = s.rss_kib()
            s.fds_start = open_fds(s.gateway.pid)
            yield s
    finally:
        if prior is None:
            os.environ.pop("ASAN_OPTIONS", None)
        else:
            os.environ["ASAN_OPTIONS"] = prior


def input_meterings(stack: SharedStack) -> float:
    """How many exchanges the gateway has metered (input token records)."""
    total = 0.0
    for line in stack.scrape().splitlines():
        if line.startswith("gen_ai_client_token_usage_count{") and 'gen_ai_token_type="input"' in line:
            total += float(line.rsplit(" ", 1)[1])
    return total


def read_stream(url: str, body: dict, headers: dict[str, str], timeout: float = CLIENT_TIMEOUT):
    """POSTs and reads the whole answer; returns (status, bytes, error text).
    A connection that ends without the body's end is an answer too: the
    error says how it ended."""
    from urllib.parse import urlsplit

    parts = urlsplit(url)
    conn = http.client.HTTPConnection(parts.hostname, parts.port, timeout=timeout)
    got, error, status = b"", "", 0
    try:
        conn.request("POST", parts.path, json.dumps(body).encode(), {"content-type": "application/json", **headers})
        resp = conn.getresponse()
        status = resp.status
        while True:
            data = resp.read1(65536)
            if not data:
                break
            got += data
    except (http.client.HTTPException, OSError) as exc:
        error = f"{type(exc).__name__}: {exc}"
    finally:
        conn.close()
    return status, got, error


def sse_text(raw: bytes) -> str:
    """The content of the canonical chunks of a stream."""
    out = []
    for frame in raw.split(b"\n\n"):
        frame = frame.strip()
        if not frame.startswith(b"data: {"):
            continue
        try:
            chunk = json.loads(frame[len(b"data: "):])
        except ValueError:
            continue
        out += [c.get("delta", {}).get("content") or "" for c in chunk.get("choices") or []]
    return "".join(out)


def openai_frames(pieces, usage=True):
    return openai_stream(OPENAI_MODEL, pieces, include_usage=usage)


BIG_FRAME = b"data: {\"pad\":\"" + b"a" * (2 * MIB) + b"\"}"

# name, provider, streamed, reply, what the client must see, usage reported
UPSTREAM_FAULTS = [
    ("reset mid-stream after the usage report", "openai", True,
     lambda: Reply.sse([*openai_frames(["one ", "two"])[:-1], b""], delay=0.1, abort=True),
     {"prefix_of": "one two"}, True),
    ("reset mid-stream before any usage", "openai", True,
     lambda: Reply.sse([*openai_frames(["one ", "two"])[:2], b""], delay=0.1, abort=True),
     {"prefix_of": "one "}, False),
    ("malformed event in an OpenAI stream", "openai", True,
     lambda: Reply.sse([openai_frames(["one "])[0], openai_frames(["one "])[1], b"data: {\"choices\":[{\n\n",
                        *openai_frames(["one "])[2:]], delay=0.05),
     {"text_starts": "one ", "done": True, "warn": "stream decode error, forwarding decoded frames only"}, None),
    ("event that is not even a field", "openai", True,
     lambda: Reply.sse([*openai_frames(["one "])[:2], b"\x00\xff\xfe garbage\n\n", *openai_frames(["one "])[2:]],
                       delay=0.05),
     {"text_starts": "one ", "done": True}, None),
    ("2 MiB event without a separator", "openai", True,
     lambda: Reply.sse([*openai_frames(["before "])[:2], BIG_FRAME, b"\n\n", *openai_frames(["after"])[1:]],
                       delay=0.05),
     {"text_starts": "before ", "done": True}, True),
    ("malformed event in a Gemini stream", "gemini", True,
     lambda: Reply.sse([gemini_stream(["one ", "two"])[0], b"data: {\"candidates\":[\r\n\r\n",
                        gemini_stream(["one ", "two"])[1]], delay=0.05),
     {"text_starts": "one ", "done": True, "warn": "stream decode error, forwarding decoded frames only"}, None),
    ("2 MiB event without a separator from Gemini", "gemini", True,
     lambda: Reply.sse([gemini_stream(["before ", "x"])[0], BIG_FRAME, b"\r\n\r\n",
                        sse_frame(gemini_response("after"), b"\r\n\r\n")], delay=0.05),
     {"text_starts": "before ", "done": True}, True),
    # Under this module's response policy a body that cannot be read or
    # translated is scanned as text and passes with nothing found (binary
    # bodies are withheld: test_pii_fields.py).
    ("garbage JSON body with status 200", "openai", False,
     lambda: Reply(body=b'{"id":"x","choices":[{"message":'),
     {"body": b'{"id":"x","choices":[{"message":'}, False),
    ("HTML body with status 200", "openai", False,
     lambda: Reply(headers={"content-type": "text/html"}, body=b"<html>maintenance</html>"),
     {"body": b"<html>maintenance</html>"}, False),
    ("Gemini answering 200 with plain text", "gemini", False,
     lambda: Reply(headers={"content-type": "text/plain"}, body=b"upstream maintenance"),
     {"body": b"upstream maintenance"}, False),
    ("empty body with status 200", "gemini", False, lambda: Reply(body=b""), {"status": 200}, False),
]


@pytest.mark.parametrize("name,provider,streamed,reply,want,usage", UPSTREAM_FAULTS,
                         ids=[c[0] for c in UPSTREAM_FAULTS])
def test_provider_faults_get_a_clear_answer_and_one_completion(stack, name, provider, streamed, reply, want, usage):
    request_id = rid()
    mock = stack.openai if provider == "openai" else stack.gemini
    model = OPENAI_MODEL if provider == "openai" else GEMINI_MODEL
    metered_before = input_meterings(stack)
    mock.queue(reply())
    started = time.monotonic()
    status, raw, error = read_stream(stack.url, {"model": model, "messages": HI, "stream": streamed},
                                     {**CALLER, "x-request-id": request_id})
    assert time.monotonic() - started < CLIENT_TIMEOUT - 1, "the client waited for its timeout"
    assert status == want.get("status", 200), (status, raw[:300], error)
    if "body" in want:
        assert raw == want["body"] and not error
    if "prefix_of" in want:
        # Text still held back for redaction when the provider went away is
        # lost; nothing else is.
        assert want["prefix_of"].startswith(sse_text(raw)), raw[:500]
    if "text_starts" in want:
        assert sse_text(raw).startswith(want["text_starts"]), raw[:500]
    if want.get("done"):
        assert raw.rstrip().endswith(b"data: [DONE]") and not error, (raw[-300:], error)

    done = stack.completed_once(request_id)
    assert done["provider"] == provider and done["streamed"] is streamed
    if "warn" in want:
        assert [r["level"] for r in stack.records(request_id, want["warn"])] == ["WARN"]
    if usage is not None:
        assert ("prompt_tokens" in done) is usage, done
    metered = 1 if "prompt_tokens" in done else 0
    harness.wait_for("token metrics", lambda: input_meterings(stack) == metered_before + metered, timeout=5)
    if streamed and "done" not in want:
        assert done.get("abort_reason") in ("client_disconnect", "transport_error"), done
    stack.assert_serving()


def test_client_leaving_before_the_body_reaches_no_provider(stack):
    request_id = rid()
    before = len(stack.openai.requests()), len(stack.gemini.requests())
    received = "http.inference.downstream_rq_total"

    def requests_received() -> int:
        return stack.admin.stats(received.replace(".", r"\.") + "$").get(received, 0)

    requests_before = requests_received()
    with socket.create_connection(("127.0.0.1", stack.port), timeout=5) as s:
        s.sendall((f"POST /v1/chat/completions HTTP/1.1\r\nhost: x\r\ncontent-type: application/json\r\n"
                   f"x-forwarded-client-cert: {CALLER_XFCC}\r\nx-request-id: {request_id}\r\n"
                   f"content-length: 4096\r\n\r\n" + '{"model":"' + OPENAI_MODEL + '","mess').encode())
        # Envoy holds the request at its buffer filter until the body is
        # complete, so the gateway never hears of this one.
        harness.wait_for("Envoy received the request", lambda: requests_received() > requests_before, timeout=10)
    stack.settle()
    assert (len(stack.openai.requests()), len(stack.gemini.requests())) == before
    assert stack.records(request_id, "request completed") == []
    assert stack.records(request_id, "request admitted") == []
    stack.assert_serving()


def test_client_leaving_while_the_provider_is_called(stack, holding):
    request_id = rid()
    holding.release.clear()
    seen = holding.received
    conn = http.client.HTTPConnection("127.0.0.1", stack.port, timeout=10)
    try:
        conn.request("POST", "/v1/chat/completions", json.dumps({"model": HOLD_MODEL, "messages": HI}).encode(),
                     {"content-type": "application/json", **CALLER, "x-request-id": request_id})
        harness.wait_for("the held provider got the request", lambda: holding.received > seen, timeout=10)
    finally:
        conn.close()
    done = stack.completed_once(request_id)
    holding.release.set()
    assert done["outcome"] == "error" and done["status"] == 0, done
    assert "prompt_tokens" not in done
    stack.assert_serving()


def test_provider_resetting_before_its_answer_gives_an_error_status(stack, holding):
    request_id = rid()
    holding.drop = True
    try:
        got = curl(stack.url, json.dumps({"model": HOLD_MODEL, "messages": HI}).encode(),
                   {"content-type": "application/json", **CALLER, "x-request-id": request_id}, max_time=CLIENT_TIMEOUT,
                   check=False)
    finally:
        holding.drop = False
    assert 500 <= got.status < 600 and got.body, (got.status, got.body)
    done = stack.completed_once(request_id)
    assert done["outcome"] == "error" and done["status"] == 0 and "prompt_tokens" not in done, done
    stack.assert_serving()


def test_client_leaving_mid_stream_before_usage_is_not_metered(stack):
    request_id = rid()
    gate = threading.Event()
    stack.openai.queue(Reply.sse(openai_frames(["one ", "two ", "three"]), gate=gate, gate_after=2))
    metered_before = input_meterings(stack)
    closed = "http.inference.downstream_cx_destroy_remote"
    closed_before = stack.admin.stats(closed.replace(".", r"\.") + "$").get(closed, 0)
    conn = http.client.HTTPConnection("127.0.0.1", stack.port, timeout=10)
    try:
        conn.request("POST", "/v1/chat/completions", json.dumps(
            {"model": OPENAI_MODEL, "messages": HI, "stream": True}).encode(),
            {"content-type": "application/json", **CALLER, "x-request-id": request_id})
        resp = conn.getresponse()
        assert resp.status == 200
        assert b"chat.completion.chunk" in resp.read1(65536)
    finally:
        conn.close()
    # Envoy notices the client is gone before the provider goes on.
    harness.wait_for("downstream connection closed", lambda: stack.admin.stats(
        closed.replace(".", r"\.") + "$").get(closed, 0) > closed_before)
    time.sleep(0.2)
    gate.set()
    done = stack.completed_once(request_id)
    assert done["abort_reason"] == "client_disconnect" and "prompt_tokens" not in done, done
    assert input_meterings(stack) == metered_before
    stack.assert_serving()


def test_memory_and_descriptors_stay_bounded_over_the_module(stack):
    # Repeat the largest fault so that a leak per exchange would show. The
    # chunks are paced: Envoy itself answers 500 when more than its buffer
    # limit of a streamed body waits for the gateway at once.
    for _ in range(4):
        stack.openai.queue(Reply.sse([*openai_frames(["x"])[:2], BIG_FRAME, b"\n\n", *openai_frames(["y"])[1:]],
                                     delay=0.05))
        status, raw, error = read_stream(stack.url, {"model": OPENAI_MODEL, "messages": HI, "stream": True}, CALLER)
        assert status == 200 and raw.rstrip().endswith(b"data: [DONE]"), error
    growth = stack.rss_kib() - stack.rss_start
    assert growth < RSS_GROWTH_KIB, f"gateway RSS grew by {growth} KiB"
    # Every fault above has let go of its descriptors (a few may belong to
    # connections Envoy keeps open to the gateway).
    assert open_fds(stack.gateway.pid) <= stack.fds_start + 4
    assert not [r for r in stack.gateway.json_logs() if r.get("msg") == "ext_proc stream panic recovered"]


# --- the gateway itself going away under a running Envoy ----------------------

def backends_of(mocks) -> list[bootstrap.Backend]:
    return [bootstrap.Backend("openai_gpt_4o_mini", mocks.openai.port, "openai", OPENAI_MODEL),
            bootstrap.Backend("gemini_gemini_2_0_flash", mocks.gemini.port, "gemini", GEMINI_MODEL)]


class Unmanaged:
    """Envoy started by the test; the gateway started (and restarted) beside it."""

    def __init__(self, workspace, mocks, backends, shape=None, **render_args):
        self.workspace = workspace
        self.sock = workspace.socket("gateway.sock")
        admin_path = workspace.socket("envoy-admin.sock")
        config = bootstrap.render(socket_path=self.sock, admin_path=admin_path, backends=backends,
                                  **{"body_model_routing": True, **render_args})
        if shape is not None:
            config = shape(config)
        config = bootstrap.write(os.path.join(workspace.logs, "envoy-bootstrap.json"), config)
        self.envoy = harness.Process("envoy", [harness.envoy_binary(), "-c", config, "--log-level", "info",
                                               *harness.ENVOY_FLAGS], workspace.logs)
        workspace.defer(self.envoy.stop)
        self.admin = harness.Admin(admin_path)
        harness.wait_for("envoy ready", self.admin.ready, timeout=60, proc=self.envoy.proc)
        self.url = f"http://127.0.0.1:{self.admin.listener_port()}/v1/chat/completions"
        self.runs = 0
        self.gateway = None

    def start_gateway(self) -> harness.Process:
        self.runs += 1
        env = dict(os.environ)
        env.setdefault("ASAN_OPTIONS", "detect_leaks=0")
        gw = harness.Process(f"gateway-{self.runs}", [
            harness.gateway_binary(), "-uds-path", self.sock, "-log-level", "debug",
            "-observability-json", '{"Metrics":{"Enabled":false}}'], self.workspace.logs, env=env)
        self.workspace.defer(gw.stop)
        harness.wait_for("gateway started", lambda: gw.logs_with("started"), timeout=30, proc=gw.proc)
        self.gateway = gw
        return gw

    def chat(self, request_id: str, max_time: int = 15):
        return curl(self.url, json.dumps({"model": OPENAI_MODEL, "messages": HI}).encode(),
                    {"content-type": "application/json", **CALLER, "x-request-id": request_id}, max_time=max_time,
                    check=False)


def test_killed_gateway_gives_5xx_and_its_successor_serves_at_once(workspace, mocks):
    env = Unmanaged(workspace, mocks, backends_of(mocks))
    first = env.start_gateway()
    assert env.chat(rid()).status == 200

    first.proc.kill()
    first.wait(timeout=10)
    assert os.path.exists(env.sock), "a killed gateway leaves its socket behind"

    results = []

    def call():
        started = time.monotonic()
        got = env.chat(rid(), max_time=15)
        results.append((got.status, got.body, time.monotonic() - started))

    threads = [threading.Thread(target=call) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=30)
    assert len(results) == 4
    for status, body, took in results:
        assert 500 <= status < 600, (status, body)
        assert took < 10, f"a client waited {took:.1f}s for its 5xx"
    sent_while_down = len(mocks.openai.requests())

    second = env.start_gateway()
    assert os.stat(env.sock).st_mode & 0o777 == 0o700
    request_id = rid()
    got = env.chat(request_id)
    assert got.status == 200, (got.status, got.body)
    assert json.loads(got.body)["choices"][0]["message"]["content"] == "Hello from the mock."
    assert len(mocks.openai.requests()) == sent_while_down + 1
    (done,) = harness.wait_for("request completed", lambda: [
        r for r in second.logs_with("request completed") if r.get("request_id") == request_id], timeout=10)
    assert done["outcome"] == "served"


def test_sigterm_under_load_lets_open_streams_finish(workspace, mocks):
    env = Unmanaged(workspace, mocks, backends_of(mocks))
    gw = env.start_gateway()
    gate = threading.Event()
    count = 3
    for _ in range(count):
        mocks.openai.queue(Reply.sse(openai_frames(["one ", "two ", "three"]), gate=gate, gate_after=2,
                                     gate_timeout=20))
    ids = [rid("term") for _ in range(count)]
    results = {}

    def stream(request_id):
        results[request_id] = read_stream(env.url, {"model": OPENAI_MODEL, "messages": HI, "stream": True},
                                          {**CALLER, "x-request-id": request_id}, timeout=30)

    threads = [threading.Thread(target=stream, args=(i,)) for i in ids]
    for t in threads:
        t.start()
    harness.wait_for("every stream reached the provider", lambda: len(mocks.openai.requests()) >= count, timeout=15)
    time.sleep(0.3)  # the first chunks are on their way back

    gw.signal(signal.SIGTERM)
    harness.wait_for("shutting down", lambda: gw.logs_with("shutting down"), timeout=10)
    time.sleep(0.3)
    assert gw.poll() is None, "the gateway must wait for its open streams"
    gate.set()
    for t in threads:
        t.join(timeout=30)
    assert gw.wait(timeout=30) == 0
    for request_id in ids:
        status, raw, error = results[request_id]
        assert status == 200 and not error, (request_id, status, error)
        assert sse_text(raw) == "one two three" and raw.rstrip().endswith(b"data: [DONE]")
    completed = [r for r in gw.logs_with("request completed") if r.get("request_id") in ids]
    assert sorted(r["request_id"] for r in completed) == sorted(ids)
    assert all(r["outcome"] == "served" and "abort_reason" not in r and r["prompt_tokens"] == 9 for r in completed)
    assert not os.path.exists(env.sock)


# --- a policy the control plane gets wrong ------------------------------------

class ListenerFile:
    """The inference listener served from a file Envoy watches, so that the
    test can deliver a new listener policy the way a control plane would."""

    def __init__(self, workspace) -> None:
        self.path = os.path.join(workspace.sockets, "lds.json")
        self.listener = None

    def shape(self, config: dict) -> dict:
        (self.listener,) = config["static_resources"].pop("listeners")
        self._write()
        config["node"] = {"id": "faults", "cluster": "faults"}
        config["dynamic_resources"] = {"lds_config": {"path_config_source": {"path": self.path},
                                                      "resource_api_version": "V3"}}
        return config

    def set_policy(self, pii: str) -> None:
        self.listener["metadata"]["filter_metadata"]["ostrel.inference.policy"]["pii"] = pii
        self._write()

    def _write(self) -> None:
        tmp = self.path + ".tmp"
        with open(tmp, "w") as fh:
            json.dump({"resources": [{"@type": "type.googleapis.com/envoy.config.listener.v3.Listener",
                                      **self.listener}]}, fh)
        os.rename(tmp, self.path)  # Envoy reloads on the move


GOOD_EMAIL = json.dumps({"Scope": "request", "Detectors": [{"Name": "email"}]})
BAD_POLICIES = [
    ("a detector whose pattern does not compile",
     json.dumps({"Scope": "request", "Detectors": [{"Name": "custom", "Regex": "(unclosed"}]}),
     "failed to apply the PII policy Ostrel forwarded; keeping the policy already in force"),
    ("an unknown built-in", json.dumps({"Scope": "request", "Detectors": [{"Name": "no_such_detector"}]}),
     "failed to apply the PII policy Ostrel forwarded; keeping the policy already in force"),
    ("text that is not a policy", '{"Scope": "request", "Detectors": [',
     "failed to decode the PII policy Ostrel forwarded; keeping the policy already in force"),
]


def test_a_policy_that_fails_to_compile_keeps_the_one_in_force(workspace, mocks):
    lds = ListenerFile(workspace)
    env = Unmanaged(workspace, mocks, backends_of(mocks), shape=lds.shape, pii=GOOD_EMAIL,
                    listener_port=free_port())
    gw = env.start_gateway()
    updates = "listener_manager.lds.update_success"

    def deliver(pii: str) -> None:
        before = env.admin.stats(r"listener_manager\.lds\.update_success$")[updates]
        lds.set_policy(pii)
        harness.wait_for("listener update", lambda: env.admin.stats(
            r"listener_manager\.lds\.update_success$")[updates] > before, timeout=15)
        harness.wait_for("listener warmed", lambda: env.admin.stats(
            r"listener_manager\.total_listeners_warming$").get("listener_manager.total_listeners_warming", 0) == 0,
            timeout=15)

    def sent_text(content: str) -> str:
        before = len(mocks.openai.requests())
        got = curl(env.url, json.dumps({"model": OPENAI_MODEL, "messages": [{"role": "user", "content": content}]})
                   .encode(), {"content-type": "application/json", **CALLER})
        assert got.status == 200, got.body
        (sent,) = mocks.openai.requests()[before:]
        return sent.json()["messages"][0]["content"]

    assert sent_text("to jo@example.com") == "to [REDACTED_EMAIL]"
    for name, text, message in BAD_POLICIES:
        deliver(text)
        for _ in range(2):  # the same text again is not compiled again
            assert sent_text("to jo@example.com") == "to [REDACTED_EMAIL]", name
    rejected = [r for r in gw.json_logs() if r.get("msg", "").endswith("keeping the policy already in force")]
    assert [r["msg"] for r in rejected] == [m for _, _, m in BAD_POLICIES]
    assert all(r["level"] == "ERROR" and r["error"] for r in rejected)
    assert len(gw.logs_with("PII policy applied")) == 1

    # A good policy after the bad ones is taken at once.
    deliver(json.dumps({"Scope": "request", "Detectors": [{"Name": "credit_card"}]}))
    assert sent_text("to jo@example.com, card 4111 1111 1111 1111") == "to jo@example.com, card [REDACTED_CREDIT_CARD]"
    assert len(gw.logs_with("PII policy applied")) == 2
    assert gw.poll() is None
