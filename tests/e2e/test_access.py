"""What an admitted caller can reach at a provider through the real Envoy:
only chat completions, only the allowed request headers, only the model of
the route it was sent on. The mock providers record every request they
get, so "never reached" is checked where it matters.
"""
from __future__ import annotations

import json
import os
import re
import subprocess
import tempfile

import openai
import pytest

from tests.e2e import bootstrap, harness
from tests.e2e.clients import sdk
from tests.e2e.harness import OPENAI_MODEL
from tests.e2e.mock_providers import Reply
from tests.e2e.otlp_receiver import attributes
from tests.e2e.shared_stack import CALLER, HI, open_stack, rid

TENANT = "acme/team"  # what CALLER's certificate identity gives
OPENAI_KEY = "Bearer sk-operator-key-0123456789"
GEMINI_KEY = "operator-gemini-key-0123456789"
CHAT = json.dumps({"model": OPENAI_MODEL, "messages": HI}).encode()
NOT_FOUND = {"error": {"message": "unknown path: this gateway serves POST /v1/chat/completions only",
                       "type": "not_found"}}
NOT_ALLOWED = {"error": {"message": "method not allowed: this gateway serves POST /v1/chat/completions only",
                         "type": "method_not_allowed"}}
# What a provider may receive; "host" is the request's :authority.
ALLOWED = {"host", "accept", "content-length", "content-type", "traceparent", "tracestate", "user-agent",
           "x-request-id"}


def keyed_backends(mocks):
    """Provider clusters whose key Envoy adds after the gateway's filter, as
    deploy/ does; the specialization header picks them."""
    return [
        bootstrap.Backend("openai_keyed", mocks[0].port, "openai", "gpt-4o-keyed", specialization="keyed",
                          provider_headers={"authorization": OPENAI_KEY}),
        bootstrap.Backend("gemini_keyed", mocks[1].port, "gemini", "gemini-keyed", specialization="keyed-gemini",
                          provider_headers={"x-goog-api-key": GEMINI_KEY}),
        bootstrap.Backend("openai_retry", mocks[0].port, "openai", "gpt-4o-retry", specialization="retry",
                          provider_headers={"authorization": OPENAI_KEY}),
    ]


def access_routes(backends):
    """The usual routes; the retry cluster's retries a 5xx answer once."""
    return [bootstrap.Route(r.header, r.value, r.cluster, retries=1 if r.cluster == "openai_retry" else 0)
            for r in bootstrap.model_routes(backends)]


@pytest.fixture(scope="module")
def stack(request):
    with open_stack(request, "test_access", extra_backends=keyed_backends, routes=access_routes) as s:
        yield s


def provider_requests(stack) -> int:
    return len(stack.openai.requests()) + len(stack.gemini.requests())


def raw_curl(url: str, method: str, headers: dict[str, str], body: bytes | None = None):
    """curl with the method and the path exactly as given (no dot-segment
    squashing); returns (status, headers, body)."""
    with tempfile.TemporaryDirectory() as tmp:
        head, out = os.path.join(tmp, "head"), os.path.join(tmp, "body")
        argv = ["curl", "-sS", "--path-as-is", "--max-time", "20", "-X", method, "-D", head, "-o", out]
        for k, v in headers.items():
            argv += ["-H", f"{k}: {v}"]
        if body is not None:
            argv += ["--data-binary", "@-"]
        done = subprocess.run(argv + [url], input=body, capture_output=True, timeout=30)
        assert done.returncode == 0, done.stderr.decode()
        with open(head, "rb") as fh:
            lines = fh.read().decode("latin-1").strip().split("\r\n")
        with open(out, "rb") as fh:
            payload = fh.read()
    got = {k.strip().lower(): v.strip() for k, _, v in (line.partition(":") for line in lines[1:])}
    return int(lines[0].split()[1]), got, payload


# --- only chat completions ---------------------------------------------------------

# Each would carry the operator's key to the provider if it got through. A
# chat body and the specialization header go with every one, so Envoy would
# have a route for it.
UNSERVED = [
    ("GET", "/v1/files", 404),
    ("DELETE", "/v1/files/file-abc", 404),
    ("GET", "/v1/models", 404),
    ("POST", "/v1/embeddings", 404),
    ("GET", "/v1/chat/completions?limit=100", 404),
    ("POST", "/v1/chat/completions?x=1", 404),
    ("POST", "/v1/chat/completions/", 404),
    ("POST", "/v1/chat%2Fcompletions", 404),
    ("POST", "//v1/chat/completions", 404),
    ("POST", "/v1//chat/completions", 404),
    ("POST", "/v1/./chat/completions", 404),
    ("POST", "/v1/files/../chat/completions", 404),
    ("POST", "/V1/Chat/Completions", 404),
    ("GET", "/v1/chat/completions", 405),
    ("DELETE", "/v1/chat/completions", 405),
    ("PUT", "/v1/chat/completions", 405),
]


@pytest.mark.parametrize("method,path,status", UNSERVED, ids=[f"{m} {p}" for m, p, _ in UNSERVED])
def test_unserved_endpoints_are_refused_before_any_provider(stack, method, path, status):
    before = provider_requests(stack)
    request_id = rid("ep")
    body = None if method in ("GET", "DELETE") else CHAT
    got_status, headers, payload = raw_curl(
        stack.base_url + path, method,
        {**CALLER, "x-request-id": request_id, "x-inference-specialization": "keyed",
         "content-type": "application/json"}, body)
    assert got_status == status
    assert headers["content-type"] == "application/json"
    assert json.loads(payload) == (NOT_FOUND if status == 404 else NOT_ALLOWED)
    assert (headers.get("allow") == "POST") is (status == 405)
    done = stack.completed_once(request_id)
    assert (done["outcome"], done["status"], done["tenant"]) == ("denied", status, TENANT)
    assert stack.records(request_id, "request admitted") == []
    assert provider_requests(stack) == before


def test_sdk_calls_to_other_endpoints_get_the_envelope(stack):
    client = stack.client(rid("sdk"), **{"x-inference-specialization": "keyed"})
    before = provider_requests(stack)
    calls = [lambda: client.files.list(), lambda: client.files.delete("file-abc"), lambda: client.models.list(),
             lambda: client.embeddings.create(model=OPENAI_MODEL, input="hi")]
    for call in calls:
        with pytest.raises(openai.NotFoundError) as raised:
            call()
        assert raised.value.response.json() == NOT_FOUND
    assert provider_requests(stack) == before
    # The one endpoint served still is.
    assert client.chat.completions.create(model=OPENAI_MODEL, messages=HI).choices[0].message.content


# --- only allowed headers ------------------------------------------------------------

PLANTED = {
    "x-goog-user-project": "planted-goog-project",
    "x-ai-tenant": "planted/tenant", "x-ai-requested-model": "planted-model", "x-ai-request-id": "planted-id",
    "x-ai-traceparent": "00-33333333333333333333333333333333-4444444444444444-01",
    "x-inference-cluster": "planted_cluster", "x-inference-tenant": "planted-inference-tenant",
    "x-envoy-planted": "planted-envoy", "x-forwarded-for": "203.0.113.9", "cookie": "session=planted-cookie",
}
PROVIDERS = [("openai", "keyed", False), ("openai", "keyed", True), ("gemini", "keyed-gemini", False),
             ("gemini", "keyed-gemini", True)]


@pytest.mark.parametrize("provider,route,streamed", PROVIDERS,
                         ids=[f"{p} {'streamed' if s else 'whole'}" for p, _, s in PROVIDERS])
def test_only_allowed_headers_and_the_operator_key_reach_the_provider(stack, provider, route, streamed):
    mock = stack.openai if provider == "openai" else stack.gemini
    before = len(mock.requests())
    request_id = rid("hdr")
    # The SDK sends its own Authorization, and OpenAI-Organization and
    # OpenAI-Project from these settings.
    client = openai.OpenAI(api_key="sk-caller-own-key", organization="org-planted", project="proj_of_another_team",
                           base_url=stack.base_url + "/v1", max_retries=0, timeout=30.0,
                           default_headers={**CALLER, "x-request-id": request_id,
                                            "x-inference-specialization": route, **PLANTED})
    out = client.chat.completions.create(model=OPENAI_MODEL, messages=HI, stream=streamed)
    if streamed:
        list(out)
    (sent,) = mock.requests()[before:]
    key = "authorization" if provider == "openai" else "x-goog-api-key"
    assert set(sent.headers) - ALLOWED == {key}
    assert sent.headers[key] == (OPENAI_KEY if provider == "openai" else GEMINI_KEY)
    assert sent.headers["x-request-id"] == request_id
    assert sent.headers["user-agent"].startswith("OpenAI/Python")
    assert sent.headers["content-type"] == "application/json"
    assert re.fullmatch(r"00-[0-9a-f]{32}-[0-9a-f]{16}-0[01]", sent.headers["traceparent"])
    assert PLANTED["x-ai-traceparent"] != sent.headers["traceparent"]
    # The gateway still read what it needed before the headers went.
    done = stack.completed_once(request_id)
    assert (done["provider"], done["tenant"], done["outcome"]) == (provider, TENANT, "served")


def test_a_retry_sends_no_more_than_the_first_attempt(stack):
    """Envoy keeps the first attempt's header removals (and the key added
    after them) for the retry; the retry's stream must still leave only the
    allowed headers and the operator's key."""
    before = len(stack.openai.requests())
    request_id = rid("retry")
    stack.openai.queue(Reply.json({"error": {"message": "busy", "type": "server_error"}}, 503))
    client = stack.client(request_id, **{"x-inference-specialization": "retry", **PLANTED})
    assert client.chat.completions.create(model=OPENAI_MODEL, messages=HI).choices[0].message.content
    sent = stack.openai.requests()[before:]
    assert len(sent) == 2
    for attempt in sent:
        assert set(attempt.headers) - ALLOWED == {"authorization"}
        assert attempt.headers["authorization"] == OPENAI_KEY
        assert attempt.headers["x-request-id"] == request_id
        assert attempt.json()["model"] == "gpt-4o-retry"
    records = stack.completed(request_id, 2)
    assert sorted((r["status"], r.get("attempt")) for r in records) == [(200, 2), (503, 1)]


# --- the route's model -----------------------------------------------------------------

def test_provider_gets_the_routes_model_and_every_record_says_so(stack):
    before = len(stack.openai.requests())
    ids = []
    for streamed in (False, True):
        request_id = rid("model")
        ids.append(request_id)
        client = stack.client(request_id, **{"x-inference-specialization": "general"})
        out = client.chat.completions.create(model="o1-pro", messages=HI, stream=streamed)
        if streamed:
            chunks = list(out)
            assert {c.model for c in chunks} == {OPENAI_MODEL}
        else:
            assert out.model == OPENAI_MODEL
    sent = stack.openai.requests()[before:]
    assert [r.json()["model"] for r in sent] == [OPENAI_MODEL, OPENAI_MODEL]
    assert all(b"o1-pro" not in r.body for r in sent)

    for request_id in ids:
        done = stack.completed_once(request_id)
        assert (done["model"], done["tenant"], done["outcome"]) == (OPENAI_MODEL, TENANT, "served")
        assert done["total_tokens"] > 0

    def provider_spans():
        spans = [s for s in stack.receiver.spans() if s.name.startswith("chat ")
                 and attributes(s).get("gen_ai.response.model") and any(
                     x.trace_id == s.trace_id and attributes(x).get("request_id") in ids
                     for x in stack.receiver.spans())]
        return spans if len(spans) >= 2 else None

    spans = harness.wait_for("the provider-call spans", provider_spans, timeout=20)
    for span in spans:
        attrs = attributes(span)
        assert attrs["gen_ai.response.model"] == OPENAI_MODEL
        # What the caller asked for stays on record as its request.
        assert attrs["gen_ai.request.model"] == "o1-pro"
    # Token usage is metered for the served model; the caller's choice
    # shows only as "other".
    usage = [line for line in stack.scrape().splitlines() if line.startswith("gen_ai_client_token_usage_count{")]
    assert any('gen_ai_request_model="other"' in line and f'gen_ai_response_model="{OPENAI_MODEL}"' in line
               and f'tenant="{TENANT}"' in line for line in usage), usage
    assert not any("o1-pro" in line for line in usage)
