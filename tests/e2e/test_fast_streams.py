"""Providers that stream as fast as the connection takes it, and streams that
Envoy itself ends, through the real Envoy.

A large answer written at full speed reaches the gateway faster than it can
decode it; Envoy 1.40 then has to hold the provider back, and its flow
control on the upstream filter chain has crashed it (docs/envoy-notes.md).
Each run here checks that Envoy is still the same live process afterwards
and that the client got the whole stream, in order, or a clean error.

The default keeps `make test` short while still reaching the crash on a
bootstrap without the settings that avoid it; the full proof is

    FAST_STREAM_RUNS=20 FAST_STREAM_MIB=10,100 GATEWAY_BIN=... \\
        .venv/bin/python -m pytest -q -p no:cacheprovider tests/e2e/test_fast_streams.py
"""
from __future__ import annotations

import http.client
import json
import os
import time

import pytest

from tests.e2e import bootstrap, harness
from tests.e2e.harness import GEMINI_MODEL, OPENAI_MODEL
from tests.e2e.mock_providers import SSE_HEADERS, FastStream, Reply, openai_stream
from tests.e2e.shared_stack import CALLER, HI, open_stack, rid

MIB = 1024 * 1024
RUNS = int(os.environ.get("FAST_STREAM_RUNS", "3"))
SIZES_MIB = [int(s) for s in os.environ.get("FAST_STREAM_MIB", "10").split(",") if s.strip()]
# Requests only: response redaction holds text back and decodes far slower,
# which would make a 100 MiB proof run for most of an hour.
POLICY = json.dumps({"Scope": "request", "Detectors": [{"Name": "email"}]})
# The route timeout of the model that the "cut by Envoy" cases use.
TIMEOUT_MODEL = "gpt-4o-timeout"
ROUTE_TIMEOUT_S = 2


def _deploy_buffer_limit() -> int:
    with open(os.path.join(harness.ROOT, "deploy", "buffer-limit-bytes")) as fh:
        return int(fh.read().strip())


@pytest.fixture(scope="module")
def stack(request):
    """The gateway managing Envoy with the deployed buffer limit, and one
    extra OpenAI backend whose route times out after ROUTE_TIMEOUT_S."""
    def routes(backends):
        out = bootstrap.model_routes(backends)
        for r in out:
            if r.value == TIMEOUT_MODEL:
                r.timeout = f"{ROUTE_TIMEOUT_S}s"
        return out

    with open_stack(request, "test_fast_streams", pii=POLICY, log_level="info", routes=routes,
                    buffer_limit=_deploy_buffer_limit(),
                    extra_backends=lambda mocks: [
                        bootstrap.Backend("openai_timeout", mocks[0].port, "openai", TIMEOUT_MODEL)]) as s:
        (s.envoy_pid,) = harness.child_pids(s.gateway.pid)
        yield s


def envoy_alive(stack) -> None:
    assert stack.gateway.poll() is None, f"gateway exited with {stack.gateway.returncode}: Envoy died under it"
    assert harness.pid_alive(stack.envoy_pid), "Envoy died"
    assert stack.admin.ready()


def read_all(stack, model: str, request_id: str, timeout: float = 120):
    """POSTs a streamed chat request; (status, bytes, error text)."""
    conn = http.client.HTTPConnection("127.0.0.1", stack.port, timeout=timeout)
    got, error, status = bytearray(), "", 0
    try:
        conn.request("POST", "/v1/chat/completions",
                     json.dumps({"model": model, "messages": HI, "stream": True}).encode(),
                     {"content-type": "application/json", **CALLER, "x-request-id": request_id})
        resp = conn.getresponse()
        status = resp.status
        while True:
            data = resp.read1(1 << 20)
            if not data:
                break
            got += data
    except (http.client.HTTPException, OSError) as exc:
        error = f"{type(exc).__name__}: {exc}"
    finally:
        conn.close()
    return status, bytes(got), error


def canonical_stream(raw: bytes) -> tuple[str, bool]:
    """The text of a canonical event stream, and whether it ended with
    "data: [DONE]"."""
    text, done = [], False
    for frame in raw.split(b"\n\n"):
        if frame == b"data: [DONE]":
            done = True
            continue
        if not frame.startswith(b"data: "):
            continue
        chunk = json.loads(frame[len(b"data: "):])
        text += [c.get("delta", {}).get("content") or "" for c in chunk.get("choices") or []]
    return "".join(text), done


@pytest.mark.parametrize("size_mib", SIZES_MIB, ids=[f"{s}MiB" for s in SIZES_MIB])
@pytest.mark.parametrize("provider", ["openai", "gemini"])
def test_full_speed_stream_keeps_envoy_up(stack, provider, size_mib):
    mock, model = (stack.openai, OPENAI_MODEL) if provider == "openai" else (stack.gemini, GEMINI_MODEL)
    fast = FastStream(provider, model, size_mib * MIB)
    want = fast.text()
    for run in range(RUNS):
        request_id = rid(f"fast{run}")
        mock.queue(Reply(headers=dict(SSE_HEADERS), fast=fast))
        started = time.monotonic()
        status, raw, error = read_all(stack, model, request_id)
        took = time.monotonic() - started
        envoy_alive(stack)
        if status >= 500 and not raw.startswith(b"data:"):
            continue  # a clean error: an answer, not a broken stream
        text, done = canonical_stream(raw)
        assert status == 200 and not error, (run, status, error, len(raw))
        assert done and text == want, (run, len(text), len(want), took)
        record = stack.completed_once(request_id)
        assert record["outcome"] == "served" and record["completion_tokens"] == fast.count, record
        assert "abort_reason" not in record, record


# --- streams that Envoy ends ---------------------------------------------------

def endless(model: str) -> Reply:
    """A stream that goes on for far longer than the route timeout."""
    pieces = [f"tick{i} " for i in range(200)]
    return Reply.sse(openai_stream(model, pieces, include_usage=True), delay=0.05)


def test_stream_cut_by_the_route_timeout_is_told_apart(stack):
    request_id = rid("timeout")
    stack.openai.queue(endless(TIMEOUT_MODEL))
    started = time.monotonic()
    status, raw, error = read_all(stack, TIMEOUT_MODEL, request_id, timeout=30)
    took = time.monotonic() - started
    assert status == 200 and b"tick0" in raw and error, (status, error)
    assert ROUTE_TIMEOUT_S - 0.5 < took < ROUTE_TIMEOUT_S + 5, took
    record = stack.completed_once(request_id)
    assert record["abort_reason"] == "timeout" and record["outcome"] == "served", record
    assert 'reason="timeout"' in "\n".join(l for l in stack.scrape().splitlines()
                                          if l.startswith("gateway_stream_aborts"))
    envoy_alive(stack)


def test_client_leaving_before_the_route_timeout_stays_a_disconnect(stack):
    request_id = rid("leave")
    stack.openai.queue(endless(TIMEOUT_MODEL))
    conn = http.client.HTTPConnection("127.0.0.1", stack.port, timeout=10)
    try:
        conn.request("POST", "/v1/chat/completions",
                     json.dumps({"model": TIMEOUT_MODEL, "messages": HI, "stream": True}).encode(),
                     {"content-type": "application/json", **CALLER, "x-request-id": request_id})
        resp = conn.getresponse()
        assert resp.status == 200
        seen = b""
        while b"tick1 " not in seen:
            data = resp.read1(65536)
            assert data, seen
            seen += data
    finally:
        conn.close()
    record = stack.completed_once(request_id)
    assert record["abort_reason"] == "client_disconnect", record
    envoy_alive(stack)
