"""What a caller, a provider or a stale file cannot make the gateway do:
bind beside a non-socket, take a tenant or a route from client headers,
write credentials or personal data into logs, metrics or spans.
"""
from __future__ import annotations

import json
import os
import re
import socket
import stat
import threading

import openai
import pytest

from tests.e2e import harness
from tests.e2e.clients import curl, stream_post
from tests.e2e.shared_stack import CALLER, HI, open_stack, rid
from tests.e2e.harness import GEMINI_MODEL, OPENAI_MODEL
from tests.e2e.mock_providers import Reply, gemini_stream, openai_completion, openai_stream

POLICY = json.dumps({
    "Scope": "both",
    "Detectors": [{"Name": "email"}, {"Name": "credit_card"}, {"Name": "api_key"},
                  {"Name": "ssn", "Action": "block"}],
    "StreamHoldbackBytes": 64,
})
TENANT = "acme/team"  # what CALLER's certificate identity gives


@pytest.fixture(scope="module")
def stack(request):
    with open_stack(request, "test_security", pii=POLICY) as s:
        yield s


def gateway_text(stack) -> str:
    """Everything the gateway wrote itself: its JSON records, and the lines
    of its standard error that are not Envoy's (Envoy is its child and
    shares the stream)."""
    own_err = [line for line in stack.gateway.stderr().splitlines() if not line.startswith("[20")]
    return stack.gateway.stdout() + "\n".join(own_err)


# --- the socket ---------------------------------------------------------------

def _start_bare(workspace, name: str, path: str) -> harness.Process:
    env = dict(os.environ)
    env.setdefault("ASAN_OPTIONS", "detect_leaks=0")
    gw = harness.Process(name, [harness.gateway_binary(), "-uds-path", path, "-observability-json",
                                '{"Metrics":{"Enabled":false}}'], workspace.logs, env=env)
    workspace.defer(gw.stop)
    return gw


def _live_socket(path: str) -> socket.socket:
    s = socket.socket(socket.AF_UNIX)
    s.bind(path)
    s.listen(1)
    return s


def _make_dir(path, aside):
    os.mkdir(path)


def _make_symlink_to_socket(path, aside):
    _live_socket(aside).close()
    os.symlink(aside, path)


def _make_dangling_symlink(path, aside):
    os.symlink(aside + ".missing", path)


def _make_fifo(path, aside):
    os.mkfifo(path)


NOT_SOCKETS = [("directory", _make_dir), ("symbolic link to a socket", _make_symlink_to_socket),
               ("dangling symbolic link", _make_dangling_symlink), ("named pipe", _make_fifo)]


@pytest.mark.parametrize("name,make", NOT_SOCKETS, ids=[c[0] for c in NOT_SOCKETS])
def test_gateway_refuses_to_remove_what_is_not_a_socket(workspace, name, make):
    path = workspace.socket("gw.sock")
    aside = workspace.socket("elsewhere.sock")
    make(path, aside)
    before = os.lstat(path)
    target = os.lstat(aside) if os.path.lexists(aside) else None
    gw = _start_bare(workspace, "gateway", path)
    assert gw.wait(timeout=30) == 1
    (failed,) = gw.logs_with("failed to listen")
    assert failed["error"] == f'refusing to remove "{path}": not a socket'
    after = os.lstat(path)
    assert (after.st_mode, after.st_ino, after.st_mtime_ns) == (before.st_mode, before.st_ino, before.st_mtime_ns)
    if target is not None:
        assert os.lstat(aside).st_ino == target.st_ino, "the link's target was touched"


def test_socket_is_owner_only_whatever_the_umask(workspace):
    path = workspace.socket("gw.sock")
    previous = os.umask(0)
    try:
        gw = _start_bare(workspace, "gateway", path)
    finally:
        os.umask(previous)
    harness.wait_for("started", lambda: gw.logs_with("started"), proc=gw.proc)
    mode = os.lstat(path).st_mode
    assert stat.S_ISSOCK(mode) and stat.S_IMODE(mode) == 0o700
    # A second gateway on the same live path replaces it (the socket is
    # stale by the rules) and stays owner-only; the first keeps running.
    second = _start_bare(workspace, "gateway-2", path)
    harness.wait_for("second started", lambda: second.logs_with("started"), proc=second.proc)
    assert stat.S_IMODE(os.lstat(path).st_mode) == 0o700


# --- client headers -------------------------------------------------------------

# The gateway's own correlation and routing headers, as a client would forge
# them (in any letter case): none may reach a provider with the client's
# value.
OWN_HEADERS = {
    "x-ai-tenant": "planted/tenant", "X-AI-Requested-Model": "planted-model", "x-ai-request-id": "planted-id",
    "X-Ai-Traceparent": "00-11111111111111111111111111111111-2222222222222222-01",
    "x-inference-cluster": "planted_cluster", "X-Inference-Model": "planted-routed-model",
}
# Headers that name another tenant or identity: they must not change whom
# the exchange is counted for. The development identity headers are ignored
# while the fallback is off (the default), even beside a certificate.
TENANT_HEADERS = {
    "x-inference-tenant": "plantedtenant2/x", "x-partition": "plantedpart", "x-namespace": "plantedns",
    "x-service": "plantedsvc",
}
PLANTED_HEADERS = {**OWN_HEADERS, **TENANT_HEADERS}

HEADER_CASES = [("openai", OPENAI_MODEL, False), ("openai", OPENAI_MODEL, True), ("gemini", GEMINI_MODEL, False),
                ("gemini", GEMINI_MODEL, True)]


@pytest.mark.parametrize("provider,model,streamed", HEADER_CASES,
                         ids=[f"{c[0]} {'streamed' if c[2] else 'whole'}" for c in HEADER_CASES])
def test_client_internal_headers_reach_no_provider_and_change_no_tenant(stack, provider, model, streamed):
    mock = stack.openai if provider == "openai" else stack.gemini
    before = len(mock.requests())
    request_id = rid("hdr")
    client = stack.client(request_id, **PLANTED_HEADERS)
    if streamed:
        list(client.chat.completions.create(model=model, messages=HI, stream=True))
    else:
        client.chat.completions.create(model=model, messages=HI)
    (sent,) = mock.requests()[before:]
    leaked = {k: v for k, v in sent.headers.items() if any(p in v for p in OWN_HEADERS.values())}
    assert leaked == {}
    # The gateway's own headers stay behind once read; the request id
    # reaches the provider as x-request-id.
    assert not any(name.startswith(("x-ai-", "x-inference-")) for name in sent.headers)
    assert sent.headers.get("x-request-id") == request_id
    (admitted,) = stack.records(request_id, "request admitted")
    assert (admitted["partition"], admitted["namespace"], admitted["service"]) == ("acme", "team", "chat-client")
    assert admitted["identity_source"] == "svid"
    done = stack.completed_once(request_id)
    assert done["cluster"] != "planted_cluster" and done["provider"] == provider and done["model"] == model
    exposition = stack.scrape()
    for value in PLANTED_HEADERS.values():
        assert value not in exposition, value
    assert re.search(r'^gateway_requests_total\{[^}]*tenant="acme/team"', exposition, re.M)


# --- credentials ----------------------------------------------------------------

SECRETS = {
    "authorization": "Bearer sk-plantedBearerCredential0123456789",
    "x-api-key": "plantedApiKeyHeaderValue-42",
    "x-goog-api-key": "AIzaPlantedGoogleKey0123456789abcdef",
    "proxy-authorization": "Basic cGxhbnRlZDpwcm94eXNlY3JldA==",
}


def test_credential_headers_are_never_logged_even_at_debug(stack):
    assert stack.gateway.logs_with("started")  # the stack logs at debug
    assert any(r["level"] == "DEBUG" for r in stack.gateway.json_logs())
    for model, streamed in [(OPENAI_MODEL, False), (OPENAI_MODEL, True), (GEMINI_MODEL, False), (GEMINI_MODEL, True)]:
        answer = stream_post(stack.url, {"model": model, "messages": HI, "stream": streamed},
                             {**CALLER, **SECRETS, "x-request-id": rid("cred")})
        assert next(answer)[0] == 200
        b"".join(answer)
    # A refusal and a provider error log more than a success does.
    got = curl(stack.url, b'{"model":"' + OPENAI_MODEL.encode() + b'","messages":[{"role":"user","content":"x"}]}',
               {"content-type": "application/json", **SECRETS})
    assert got.status == 403
    stack.gemini.queue(Reply.json({"error": {"code": 401, "message": "bad key", "status": "UNAUTHENTICATED"}}, 401))
    assert curl(stack.url, json.dumps({"model": GEMINI_MODEL, "messages": HI}).encode(),
                {"content-type": "application/json", **CALLER, **SECRETS}, check=False).status == 401
    stack.settle()
    logs = gateway_text(stack)
    exposition = stack.scrape()
    spans = stack.receiver.raw()
    for name, value in SECRETS.items():
        secret = value.split(" ", 1)[-1]
        assert secret not in logs, name
        assert secret not in exposition, name
        assert secret.encode() not in spans, name


# --- personal data --------------------------------------------------------------

PLANTED_PII = {
    "email": "heavy.planted.person@example.net",
    "card": "4111 1111 1111 1111",
    "card2": "5500-0000-0000-0004",
    "key": "sk-plantedSecretKey0123456789abcd",
    "ssn": "219-09-9999",
    "reply_email": "reply.heavy.person@example.org",
    "split_email": "split.heavy.person@example.com",
    "error_email": "error.heavy.person@example.com",
}


def test_pii_heavy_traffic_leaves_no_planted_value_in_logs_metrics_or_spans(stack):
    p = PLANTED_PII
    text = f"I am {p['email']}, cards {p['card']} and {p['card2']}, key {p['key']}"
    client = stack.client(rid("pii"))
    # Requests: whole and streamed, both providers, several at once.
    errors = []

    def call(model, streamed):
        try:
            out = client.chat.completions.create(model=model, messages=[{"role": "user", "content": text}],
                                                 stream=streamed)
            if streamed:
                list(out)
        except Exception as exc:  # reported below
            errors.append(exc)

    threads = [threading.Thread(target=call, args=(m, s)) for m in (OPENAI_MODEL, GEMINI_MODEL)
               for s in (False, True) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)
    assert errors == []
    sent = [r.body for r in stack.openai.requests() + stack.gemini.requests()]
    for value in (p["email"], p["card"], p["card2"], p["key"]):
        assert not any(value.encode() in body for body in sent), value

    # Answers carrying personal data, whole and split across stream chunks.
    stack.openai.queue(Reply.json(openai_completion(OPENAI_MODEL, f"write to {p['reply_email']}")))
    answer = client.chat.completions.create(model=OPENAI_MODEL, messages=HI)
    assert p["reply_email"] not in answer.choices[0].message.content
    half = len(p["split_email"]) // 2
    stack.openai.queue(Reply.sse(openai_stream(OPENAI_MODEL, ["mail ", p["split_email"][:half],
                                                              p["split_email"][half:], " now"], True), delay=0.01))
    chunks = list(client.chat.completions.create(model=OPENAI_MODEL, messages=HI, stream=True))
    assert p["split_email"] not in "".join(c.choices[0].delta.content or "" for c in chunks if c.choices)
    stack.gemini.queue(Reply.sse(gemini_stream([f"card {p['card'][:9]}", p["card"][9:], " done"]), delay=0.01))
    list(client.chat.completions.create(model=GEMINI_MODEL, messages=HI, stream=True))
    # A provider error that quotes the caller's data, and a refusal.
    stack.gemini.queue(Reply.json({"error": {"code": 400, "message": f"bad address {p['error_email']}",
                                             "status": "INVALID_ARGUMENT"}}, 400))
    with pytest.raises(openai.BadRequestError):
        client.chat.completions.create(model=GEMINI_MODEL, messages=HI)
    stack.gemini.queue(Reply(body=f"not json {p['error_email']}".encode()))
    client.chat.completions.with_raw_response.create(model=GEMINI_MODEL, messages=HI)
    with pytest.raises(openai.PermissionDeniedError):
        client.chat.completions.create(model=OPENAI_MODEL, messages=[{"role": "user", "content": f"ssn {p['ssn']}"}])

    stack.settle()
    logs = gateway_text(stack)
    exposition = stack.scrape()
    harness.wait_for("spans exported", lambda: len(stack.receiver.spans()) > 10, timeout=20)
    spans = stack.receiver.raw()
    assert re.search(r'^gateway_pii_detections_total\{[^}]*type="email"', exposition, re.M)
    for name, value in p.items():
        assert value not in logs, name
        assert value not in exposition, name
        assert value.encode() not in spans, name
