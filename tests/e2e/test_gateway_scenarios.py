"""The whole gateway through the real Envoy, with the official openai SDK as
the client: identity, routing, both providers whole and streamed, PII in
both directions, retries, a client that leaves mid-stream, and what reaches
the providers.

One Envoy and one gateway serve the whole module (starting them is the
slow part). Each exchange carries its own x-request-id, so its records in
the shared gateway log are told apart by `request_id`.
"""
from __future__ import annotations

import json
import os
import re
import shutil
import tempfile
import uuid

import urllib.parse
import urllib.request

import openai
import pytest

from tests.e2e import harness
from tests.e2e.clients import curl, sdk, stream_post
from tests.e2e.shared_stack import CALLER, RETRY_MODEL, open_stack, retry_backend, retry_routes
from tests.e2e.harness import GEMINI_MODEL, OPENAI_MODEL
from tests.e2e.mock_providers import STREAM_PIECES, MockProvider, Reply, gemini_response, openai_stream, sse_frame
from tests.support.ports import free_port


# Response redaction covers both directions; ssn blocks, email and
# credit_card are replaced by placeholders.
POLICY = json.dumps({
    "Scope": "both",
    "Detectors": [{"Name": "email"}, {"Name": "ssn", "Action": "block"}, {"Name": "credit_card"}],
    "StreamHoldbackBytes": 64,
})
TENANT = "acme/team"


@pytest.fixture(scope="module")
def stack(request):
    with open_stack(request, "test_gateway_scenarios", pii=POLICY, routes=retry_routes,
                    extra_backends=retry_backend) as s:
        yield s


def rid() -> str:
    return "e2e-" + uuid.uuid4().hex[:16]


def new_requests(mock, before: int):
    return mock.requests()[before:]


# --- identity -----------------------------------------------------------------

IDENTITY_CASES = [
    ("no certificate header", {}, 403, b'{"error":{"message":"missing_identity","type":"forbidden"}}'),
    ("SPIFFE URI without a service", {"x-forwarded-client-cert": "URI=spiffe://ostrel.test/ap/acme/ns/team"}, 403,
     b'{"error":{"message":"invalid_identity","type":"forbidden"}}'),
    ("development headers without the fallback", {"x-namespace": "team", "x-service": "chat"}, 403,
     b'{"error":{"message":"missing_identity","type":"forbidden"}}'),
]


@pytest.mark.parametrize("name,headers,status,body", IDENTITY_CASES, ids=[c[0] for c in IDENTITY_CASES])
def test_callers_without_an_acceptable_identity_are_refused(stack, name, headers, status, body):
    before = len(stack.openai.requests())
    got = curl(stack.url, json.dumps({"model": OPENAI_MODEL, "messages": [{"role": "user", "content": "hi"}]}).encode(),
               {"content-type": "application/json", **headers})
    assert (got.status, got.body) == (status, body)
    assert got.headers["content-type"] == "application/json"
    assert new_requests(stack.openai, before) == []


def test_spiffe_caller_is_admitted_and_stamped(stack):
    request_id = rid()
    before = len(stack.openai.requests())
    answer = stack.client(request_id).chat.completions.create(
        model=OPENAI_MODEL, messages=[{"role": "user", "content": "hi"}])
    assert answer.choices[0].message.content == "Hello from the mock."
    (sent,) = new_requests(stack.openai, before)
    assert sent.headers["x-request-id"] == request_id
    (admitted,) = harness.wait_for("request admitted", lambda: stack.records(request_id, "request admitted"))
    assert admitted.get("identity_source") == "svid"


# --- routing ------------------------------------------------------------------

def test_body_model_selects_the_provider_cluster(stack):
    for model, mock, path in [
        (OPENAI_MODEL, "openai", "/v1/chat/completions"),
        (GEMINI_MODEL, "gemini", f"/v1beta/models/{GEMINI_MODEL}:generateContent"),
    ]:
        target = getattr(stack, mock)
        before = len(target.requests())
        answer = stack.client(rid()).chat.completions.create(model=model, messages=[{"role": "user", "content": "hi"}])
        assert answer.choices[0].message.content == "Hello from the mock.", model
        (sent,) = new_requests(target, before)
        assert sent.path == path, model


def test_specialization_header_routes_a_placeholder_model(stack):
    before = len(stack.gemini.requests())
    answer = stack.client(rid(), **{"x-inference-specialization": "fast"}).chat.completions.create(
        model="auto", messages=[{"role": "user", "content": "hi"}])
    assert answer.choices[0].message.content == "Hello from the mock."
    (sent,) = new_requests(stack.gemini, before)
    assert sent.path == f"/v1beta/models/{GEMINI_MODEL}:generateContent"


REFUSALS = [
    ("missing model", b'{"messages":[{"role":"user","content":"hi"}]}', 400,
     b'{"error":{"message":"missing required field \\"model\\"","type":"invalid_request"}}'),
    ("not a chat request", b'{"model":', 400, b'{"error":{"message":"invalid request body","type":"invalid_request"}}'),
    ("placeholder model without a specialization", b'{"model":"auto","messages":[{"role":"user","content":"hi"}]}',
     400, b'{"error":{"message":"specify a concrete model in the request body, or send an '
          b'x-inference-specialization header","type":"invalid_request"}}'),
]


@pytest.mark.parametrize("name,body,status,want", REFUSALS, ids=[c[0] for c in REFUSALS])
def test_requests_the_gateway_cannot_route_are_refused(stack, name, body, status, want):
    before = len(stack.openai.requests()) + len(stack.gemini.requests())
    got = curl(stack.url, body, {"content-type": "application/json", **CALLER})
    assert (got.status, got.body) == (status, want)
    assert len(stack.openai.requests()) + len(stack.gemini.requests()) == before


# --- OpenAI -------------------------------------------------------------------

def test_openai_whole_answer_is_metered_once(stack):
    request_id = rid()
    answer = stack.client(request_id).chat.completions.create(
        model=OPENAI_MODEL, messages=[{"role": "user", "content": "hi"}])
    assert (answer.usage.prompt_tokens, answer.usage.completion_tokens) == (9, 5)
    (done,) = stack.completed(request_id)
    assert done["outcome"] == "served" and done["status"] == 200 and done["streamed"] is False
    assert (done["prompt_tokens"], done["completion_tokens"], done["total_tokens"]) == (9, 5, 14)
    assert done["provider"] == "openai" and done["model"] == OPENAI_MODEL


@pytest.mark.parametrize("include_usage", [False, True])
def test_openai_stream_forces_usage_and_shows_it_only_when_asked(stack, include_usage):
    request_id = rid()
    before = len(stack.openai.requests())
    extra = {"stream_options": {"include_usage": True}} if include_usage else {}
    chunks = list(stack.client(request_id).chat.completions.create(
        model=OPENAI_MODEL, messages=[{"role": "user", "content": "hi"}], stream=True, **extra))
    assert "".join(c.choices[0].delta.content or "" for c in chunks if c.choices) == "".join(STREAM_PIECES)
    usage_chunks = [c for c in chunks if c.usage is not None]
    if include_usage:
        assert len(usage_chunks) == 1 and usage_chunks[0].usage.completion_tokens == len(STREAM_PIECES)
    else:
        assert usage_chunks == []
    (sent,) = new_requests(stack.openai, before)
    assert sent.json()["stream_options"]["include_usage"] is True
    (done,) = stack.completed(request_id)
    assert done["streamed"] is True and done["outcome"] == "served" and "abort_reason" not in done
    assert (done["prompt_tokens"], done["completion_tokens"]) == (9, len(STREAM_PIECES))


# --- Gemini -------------------------------------------------------------------

def test_gemini_whole_answer_through_the_sdk(stack):
    request_id = rid()
    before = len(stack.gemini.requests())
    answer = stack.client(request_id).chat.completions.create(
        model=GEMINI_MODEL, messages=[{"role": "system", "content": "Be brief."}, {"role": "user", "content": "hi"}])
    assert answer.object == "chat.completion"
    assert answer.choices[0].message.content == "Hello from the mock."
    assert answer.choices[0].finish_reason == "stop"
    assert (answer.usage.prompt_tokens, answer.usage.completion_tokens) == (9, 5)
    (sent,) = new_requests(stack.gemini, before)
    assert sent.path == f"/v1beta/models/{GEMINI_MODEL}:generateContent"
    body = sent.json()
    assert body["contents"][-1]["parts"][0]["text"] == "hi"
    assert "messages" not in body and "model" not in body
    (done,) = stack.completed(request_id)
    assert done["provider"] == "gemini" and (done["prompt_tokens"], done["completion_tokens"]) == (9, 5)


def test_gemini_stream_arrives_as_canonical_chunks(stack):
    request_id = rid()
    before = len(stack.gemini.requests())
    answer = stream_post(stack.url, {"model": GEMINI_MODEL, "stream": True, "messages": [{"role": "user", "content": "hi"}]},
                         {**CALLER, "x-request-id": request_id})
    status, content_type = next(answer)
    assert status == 200 and content_type.startswith("text/event-stream")
    raw = b"".join(answer)
    frames = [f for f in raw.split(b"\n\n") if f.strip()]
    assert frames[-1] == b"data: [DONE]"
    chunks = [json.loads(f[len(b"data: "):]) for f in frames[:-1]]
    assert all(c["object"] == "chat.completion.chunk" for c in chunks)
    text = "".join(ch["delta"].get("content") or "" for c in chunks for ch in c["choices"])
    assert text == "".join(STREAM_PIECES)
    (sent,) = new_requests(stack.gemini, before)
    assert sent.path == f"/v1beta/models/{GEMINI_MODEL}:streamGenerateContent?alt=sse"

    # The same stream through the SDK.
    chunks = list(stack.client(rid()).chat.completions.create(
        model=GEMINI_MODEL, messages=[{"role": "user", "content": "hi"}], stream=True))
    assert "".join(c.choices[0].delta.content or "" for c in chunks if c.choices) == "".join(STREAM_PIECES)
    assert [c.choices[0].finish_reason for c in chunks if c.choices][-1] == "stop"
    (done,) = stack.completed(request_id)
    assert done["streamed"] is True and done["outcome"] == "served"


GEMINI_ERRORS = [
    (400, "INVALID_ARGUMENT", openai.BadRequestError),
    (429, "RESOURCE_EXHAUSTED", openai.RateLimitError),
    (503, "UNAVAILABLE", openai.InternalServerError),
]


@pytest.mark.parametrize("status,gstatus,exc", GEMINI_ERRORS, ids=[str(c[0]) for c in GEMINI_ERRORS])
def test_gemini_errors_reach_the_client_normalised(stack, status, gstatus, exc):
    stack.gemini.queue(Reply.json({"error": {"code": status, "message": "provider says no", "status": gstatus}}, status))
    with pytest.raises(exc) as raised:
        stack.client(rid()).chat.completions.create(model=GEMINI_MODEL, messages=[{"role": "user", "content": "hi"}])
    assert raised.value.status_code == status
    body = raised.value.response.json()
    assert set(body) == {"error"} and body["error"]["message"] == "provider says no"
    assert isinstance(body["error"].get("type"), str) and body["error"]["type"]


# --- PII ----------------------------------------------------------------------

def test_request_personal_data_is_redacted_before_the_provider(stack):
    before = len(stack.openai.requests())
    stack.client(rid()).chat.completions.create(
        model=OPENAI_MODEL, messages=[{"role": "user", "content": "mail jane.doe@example.com today"}])
    (sent,) = new_requests(stack.openai, before)
    assert sent.json()["messages"][0]["content"] == "mail [REDACTED_EMAIL] today"
    assert b"jane.doe@example.com" not in sent.body


def test_request_with_blocked_data_is_refused(stack):
    before = len(stack.openai.requests())
    with pytest.raises(openai.PermissionDeniedError) as raised:
        stack.client(rid()).chat.completions.create(
            model=OPENAI_MODEL, messages=[{"role": "user", "content": "my ssn is 123-45-6789"}])
    assert raised.value.response.content == \
        b'{"error":{"message":"request blocked by content policy","type":"pii_blocked"}}'
    assert new_requests(stack.openai, before) == []


def test_whole_response_is_redacted(stack):
    stack.openai.queue(Reply.json({
        "id": "c1", "object": "chat.completion", "created": 1, "model": OPENAI_MODEL,
        "choices": [{"index": 0, "message": {"role": "assistant", "content": "write to bob@example.org"},
                     "finish_reason": "stop"}],
        "usage": {"prompt_tokens": 3, "completion_tokens": 4, "total_tokens": 7}}))
    answer = stack.client(rid()).chat.completions.create(model=OPENAI_MODEL, messages=[{"role": "user", "content": "x"}])
    assert answer.choices[0].message.content == "write to [REDACTED_EMAIL]"


def test_streamed_response_redacts_a_match_split_across_chunks(stack):
    pieces = ["Reach me at ali", "ce@exam", "ple.com ", "any time."]
    stack.openai.queue(Reply.sse(openai_stream(OPENAI_MODEL, pieces, include_usage=True), delay=0.01))
    chunks = list(stack.client(rid()).chat.completions.create(
        model=OPENAI_MODEL, messages=[{"role": "user", "content": "x"}], stream=True))
    text = "".join(c.choices[0].delta.content or "" for c in chunks if c.choices)
    assert text == "Reach me at [REDACTED_EMAIL] any time."


def test_streamed_choice_with_blocked_data_ends_in_content_filter(stack):
    pieces = ["The number is 078-", "05-1120 and more"]
    stack.openai.queue(Reply.sse(openai_stream(OPENAI_MODEL, pieces, include_usage=True), delay=0.01))
    chunks = list(stack.client(rid()).chat.completions.create(
        model=OPENAI_MODEL, messages=[{"role": "user", "content": "x"}], stream=True))
    text = "".join(c.choices[0].delta.content or "" for c in chunks if c.choices)
    assert "078-05-1120" not in text and "05-1120" not in text
    finishes = [c.choices[0].finish_reason for c in chunks if c.choices and c.choices[0].finish_reason]
    assert finishes == ["content_filter"]


# --- retries ------------------------------------------------------------------

def test_envoy_retry_of_a_503_is_logged_with_its_attempt(stack):
    request_id = rid()
    before = len(stack.openai.requests())
    stack.openai.queue(Reply.json({"error": {"message": "try again", "type": "server_error"}}, 503))
    answer = stack.client(request_id).chat.completions.create(
        model=RETRY_MODEL, messages=[{"role": "user", "content": "hi"}])
    assert answer.choices[0].message.content == "Hello from the mock."
    assert len(new_requests(stack.openai, before)) == 2
    records = stack.completed(request_id, 2)
    assert sorted((r["status"], r.get("attempt")) for r in records) == [(200, 2), (503, 1)]
    assert sorted(r["outcome"] for r in records) == ["error", "served"]
    # The second attempt is the one retry counted.
    assert re.search(r'^gateway_retries_total\{[^}]*outcome="served"[^}]*\} 1$', stack.scrape(), re.M)


# --- a client that leaves ----------------------------------------------------

def test_client_leaving_after_the_usage_chunk_is_still_metered(stack):
    import threading
    request_id = rid()
    gate = threading.Event()
    frames = openai_stream(OPENAI_MODEL, ["one ", "two ", "three"], include_usage=True)
    # Everything up to and including the usage chunk, then hold [DONE].
    stack.openai.queue(Reply.sse(frames, gate=gate, gate_after=len(frames) - 1, gate_timeout=10))
    answer = stream_post(stack.url, {"model": OPENAI_MODEL, "stream": True, "stream_options": {"include_usage": True},
                                     "messages": [{"role": "user", "content": "hi"}]},
                         {**CALLER, "x-request-id": request_id})
    assert next(answer)[0] == 200
    seen = b""
    for part in answer:
        seen += part
        if b'"completion_tokens":3' in seen:
            break
    answer.close()
    # The client is gone; let the provider finish its side.
    gate.set()
    (done,) = stack.completed(request_id)
    assert done["abort_reason"] == "client_disconnect"
    assert (done["prompt_tokens"], done["completion_tokens"]) == (9, 3)
    stack.settle()
    assert len(stack.records(request_id, "request completed")) == 1


# --- what reaches a provider --------------------------------------------------

def test_client_routing_and_correlation_headers_never_reach_a_provider(stack):
    planted = {
        "x-ai-request-id": "planted-id", "x-ai-tenant": "planted/tenant", "x-ai-requested-model": "planted-model",
        "x-ai-traceparent": "00-11111111111111111111111111111111-2222222222222222-01",
        "x-inference-cluster": "planted_cluster", "x-inference-model": GEMINI_MODEL,
    }
    before = len(stack.openai.requests()), len(stack.gemini.requests())
    request_id = rid()
    stack.client(request_id, **planted).chat.completions.create(
        model=OPENAI_MODEL, messages=[{"role": "user", "content": "hi"}])
    sent = new_requests(stack.openai, before[0]) + new_requests(stack.gemini, before[1])
    assert len(sent) == 1 and sent[0].path == "/v1/chat/completions"
    ours = {name: value for name, value in sent[0].headers.items() if name.startswith(("x-ai-", "x-inference-"))}
    for name, value in ours.items():
        assert value not in planted.values(), (name, value)
    # None of the gateway's own headers goes on once read; the request id
    # travels as x-request-id.
    assert ours == {}
    assert sent[0].headers["x-request-id"] == request_id


# --- the whole picture: metrics, traces, and no personal data anywhere --------

SCENARIO_XFCC = "URI=spiffe://ostrel.test/ap/obs/ns/scenario/svc/chat-client"
SCENARIO_TENANT = "obs/scenario"
# Personal data planted in the scenario's requests and answers.
PLANTED = ["planted.person@example.net", "4111 1111 1111 1111", "219-09-9999", "reply.person@example.org"]


class Prometheus:
    """A real Prometheus scraping the gateway's admin endpoint every second."""

    def __init__(self, target_port: int, log_dir: str) -> None:
        self.dir = tempfile.mkdtemp(prefix="gwprom-", dir="/tmp")
        self.port = free_port()
        config = os.path.join(self.dir, "prometheus.yml")
        with open(config, "w") as fh:
            fh.write("global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                     "scrape_configs:\n  - job_name: gateway\n"
                     f"    static_configs:\n      - targets: ['127.0.0.1:{target_port}']\n")
        self.proc = harness.Process("prometheus", [
            shutil.which("prometheus") or "/usr/bin/prometheus", f"--config.file={config}",
            f"--storage.tsdb.path={os.path.join(self.dir, 'data')}", f"--web.listen-address=127.0.0.1:{self.port}",
            "--log.level=warn",
        ], log_dir)

    def query(self, expr: str) -> list[dict]:
        url = f"http://127.0.0.1:{self.port}/api/v1/query?" + urllib.parse.urlencode({"query": expr})
        with urllib.request.urlopen(url, timeout=5) as r:
            body = json.loads(r.read())
        assert body["status"] == "success", body
        return body["data"]["result"]

    def wait(self, expr: str, check, timeout: float = 30.0) -> list[dict]:
        """Polls `expr` until `check(result)` holds."""
        return harness.wait_for(f"prometheus: {expr}", lambda: (lambda res: res if check(res) else None)(
            self.query(expr)), timeout=timeout, interval=0.5, proc=self.proc.proc)

    def stop(self) -> None:
        self.proc.stop()
        shutil.rmtree(self.dir, ignore_errors=True)


def by(results: list[dict], label: str) -> dict[str, float]:
    return {r["metric"].get(label, ""): float(r["value"][1]) for r in results}


def test_scenario_metrics_traces_and_no_personal_data(stack):
    if not shutil.which("prometheus") and not os.access("/usr/bin/prometheus", os.X_OK):
        pytest.fail("prometheus is not installed (scripts/setup installs it)")
    prom = Prometheus(stack.metrics_port, stack.log_dir)
    try:
        client = sdk(stack.base_url, {"x-forwarded-client-cert": SCENARIO_XFCC})
        hi = [{"role": "user", "content": "hi"}]
        # OpenAI and Gemini, whole and streamed: 4 x (9 input, 5 output).
        client.chat.completions.create(model=OPENAI_MODEL, messages=hi)
        list(client.chat.completions.create(model=OPENAI_MODEL, messages=hi, stream=True))
        client.chat.completions.create(model=GEMINI_MODEL, messages=hi)
        traced_id = rid()
        chunks = list(client.chat.completions.create(model=GEMINI_MODEL, messages=hi, stream=True,
                                                     extra_headers={"x-request-id": traced_id}))
        assert "".join(c.choices[0].delta.content or "" for c in chunks if c.choices) == "".join(STREAM_PIECES)
        # Personal data both ways: redacted request, redacted answer (9, 5 again).
        stack.gemini.queue(Reply.json(gemini_response(f"Write to {PLANTED[3]}.")))
        answer = client.chat.completions.create(model=GEMINI_MODEL, messages=[
            {"role": "user", "content": f"I am {PLANTED[0]}, card {PLANTED[1]}"}])
        assert answer.choices[0].message.content == "Write to [REDACTED_EMAIL]."
        # A refusal: blocked personal data.
        with pytest.raises(openai.PermissionDeniedError):
            client.chat.completions.create(model=OPENAI_MODEL, messages=[
                {"role": "user", "content": f"ssn {PLANTED[2]}"}])

        tenant = f'tenant="{SCENARIO_TENANT}"'
        tokens = prom.wait(f"sum by (gen_ai_token_type) (gen_ai_client_token_usage_sum{{{tenant}}})",
                           lambda res: by(res, "gen_ai_token_type") == {"input": 45.0, "output": 25.0})
        assert by(tokens, "gen_ai_token_type") == {"input": 45.0, "output": 25.0}
        prom.wait(f"sum by (gen_ai_provider_name) (gen_ai_client_token_usage_count{{{tenant},gen_ai_token_type=\"input\"}})",
                  lambda res: by(res, "gen_ai_provider_name") == {"openai": 2.0, "gemini": 3.0})
        prom.wait(f"sum by (outcome) (gateway_requests_total{{{tenant}}})",
                  lambda res: by(res, "outcome") == {"served": 5.0, "denied": 1.0})
        detections = prom.wait("sum by (type, action) (gateway_pii_detections_total)",
                               lambda res: len(res) >= 3)
        kinds = {(r["metric"]["type"], r["metric"]["action"]) for r in detections}
        assert {("email", "redact"), ("credit_card", "redact"), ("ssn", "block")} <= kinds
        stages = by(prom.wait("count by (stage) (gateway_stage_duration_seconds_count)",
                              lambda res: len(res) >= 7), "stage")
        assert {"identity", "classify", "pii_request", "transform", "provider_call", "response",
                "pii_response"} <= set(stages)
        import hashlib
        policy_hash = hashlib.sha256(POLICY.encode()).hexdigest()
        version = prom.wait("gateway_policy_version_info", lambda res: len(res) == 1)
        assert version[0]["metric"]["hash"] == policy_hash

        # Traces: the two stream spans of one exchange share a trace, the
        # upstream one under the downstream one, and the provider call
        # carries the usage.
        from tests.e2e.otlp_receiver import attributes

        def exchange_spans():
            spans = [s for s in stack.receiver.spans() if attributes(s).get("request_id") == traced_id]
            names = {s.name for s in spans}
            return spans if {"extproc.downstream", "extproc.upstream"} <= names else None

        spans = harness.wait_for("the traced exchange's stream spans", exchange_spans, timeout=20)
        down = next(s for s in spans if s.name == "extproc.downstream")
        up = next(s for s in spans if s.name == "extproc.upstream")
        assert up.trace_id == down.trace_id
        assert up.parent_span_id == down.span_id or any(l.span_id == down.span_id for l in up.links)
        calls = harness.wait_for("provider call span", lambda: [
            s for s in stack.receiver.spans() if s.trace_id == up.trace_id and s.name.startswith("chat ")], timeout=20)
        usage = attributes(calls[0])
        assert (usage["gen_ai.usage.input_tokens"], usage["gen_ai.usage.output_tokens"]) == (9, 5)

        # None of the planted data anywhere: logs, metrics, spans.
        with urllib.request.urlopen(f"http://127.0.0.1:{stack.metrics_port}/metrics", timeout=5) as r:
            exposition = r.read().decode()
        logs = stack.gateway.stdout() + stack.gateway.stderr()
        spans_raw = stack.receiver.raw()
        for planted in PLANTED:
            assert planted not in logs, planted
            assert planted not in exposition, planted
            assert planted.encode() not in spans_raw, planted
    finally:
        prom.stop()
