"""Configurations the shared scenario stack does not have, each with an
Envoy of its own: Envoy terminating mutual TLS and writing the caller's
identity itself, body-model routing switched off, and a bootstrap that
wrongly hands the downstream filter the backend attributes.
"""
from __future__ import annotations

import json
import os
import subprocess

import pytest

from tests.e2e import bootstrap, harness
from tests.e2e.clients import curl, sdk
from tests.e2e.harness import CALLER_XFCC, OPENAI_MODEL

POLICY = json.dumps({"Scope": "both", "Detectors": [{"Name": "email"}]})
CHAT = {"model": OPENAI_MODEL, "messages": [{"role": "user", "content": "hi"}]}
SPIFFE_ID = "spiffe://ostrel.test/ap/acme/ns/payments/svc/checkout"


def openssl(*args: str, cwd: str) -> None:
    done = subprocess.run(["openssl", *args], cwd=cwd, capture_output=True, timeout=60)
    assert done.returncode == 0, done.stderr.decode()


def make_certificates(folder: str) -> dict[str, str]:
    """A CA, a server certificate for 127.0.0.1 and a client certificate
    whose only identity is a SPIFFE URI SAN."""
    def ext(name: str, text: str) -> str:
        path = os.path.join(folder, name)
        with open(path, "w") as fh:
            fh.write(text)
        return path

    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
            "-subj", "/CN=ostrel test CA", "-keyout", "ca.key", "-out", "ca.pem", cwd=folder)
    for name, san, usage in [("server", "IP:127.0.0.1", "serverAuth"), ("client", "URI:" + SPIFFE_ID, "clientAuth")]:
        openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-subj", f"/CN={name}",
                "-keyout", f"{name}.key", "-out", f"{name}.csr", cwd=folder)
        conf = ext(f"{name}.ext", f"subjectAltName={san}\nextendedKeyUsage={usage}\n")
        openssl("x509", "-req", "-in", f"{name}.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
                "-days", "2", "-extfile", conf, "-out", f"{name}.pem", cwd=folder)
    return {k: os.path.join(folder, v) for k, v in {
        "ca": "ca.pem", "cert": "server.pem", "key": "server.key", "client_cert": "client.pem",
        "client_key": "client.key"}.items()}


def mtls_curl(stack, certs: dict[str, str], body: dict, headers: dict[str, str] | None = None,
              client_cert: bool = True) -> tuple[int, bytes]:
    argv = ["curl", "-sS", "--max-time", "30", "-o", "-", "-w", "\n%{http_code}", "--cacert", certs["ca"],
            "-H", "content-type: application/json", "--data-binary", json.dumps(body)]
    if client_cert:
        argv += ["--cert", certs["client_cert"], "--key", certs["client_key"]]
    for k, v in (headers or {}).items():
        argv += ["-H", f"{k}: {v}"]
    done = subprocess.run(argv + [f"https://127.0.0.1:{stack.port}/v1/chat/completions"], capture_output=True,
                          timeout=40)
    if done.returncode != 0:
        return 0, done.stderr
    payload, _, code = done.stdout.rpartition(b"\n")
    return int(code), payload


def test_envoy_terminating_mtls_supplies_the_callers_identity(gateway_stack, mocks, workspace):
    certs = make_certificates(workspace.logs)
    stack = gateway_stack(body_model_routing=True, tls=certs, forward_client_cert="SANITIZE_SET")

    status, body = mtls_curl(stack, certs, CHAT)
    assert status == 200, body
    assert json.loads(body)["choices"][0]["message"]["content"] == "Hello from the mock."
    (admitted,) = harness.wait_for("request admitted", lambda: stack.gateway.logs_with("request admitted"))
    assert admitted["spiffe_id"] == SPIFFE_ID and admitted["identity_source"] == "svid"
    assert (admitted["namespace"], admitted["service"]) == ("payments", "checkout")

    # A client cannot claim another identity: Envoy replaces the header.
    status, body = mtls_curl(stack, certs, CHAT, {"x-forwarded-client-cert": CALLER_XFCC})
    assert status == 200, body
    records = harness.wait_for("second admission", lambda: (lambda r: r if len(r) == 2 else None)(
        stack.gateway.logs_with("request admitted")))
    assert records[1]["spiffe_id"] == SPIFFE_ID

    # Without a client certificate the handshake fails before any request.
    before = len(mocks.openai.requests())
    status, _ = mtls_curl(stack, certs, CHAT, client_cert=False)
    assert status == 0
    assert len(mocks.openai.requests()) == before


def test_without_body_model_routing_a_header_must_pick_the_route(gateway_stack, mocks):
    stack = gateway_stack(body_model_routing=False)
    refused = curl(stack.url, json.dumps(CHAT).encode(),
                   {"content-type": "application/json", "x-forwarded-client-cert": CALLER_XFCC})
    assert refused.status == 400
    assert refused.body == ('{"error":{"message":"send an x-inference-specialization header \u2014 body-model '
                            'routing is not enabled on this gateway","type":"invalid_request"}}').encode()
    assert mocks.openai.requests() == []

    answer = sdk(stack.base_url, {"x-forwarded-client-cert": CALLER_XFCC, "x-inference-specialization": "general"}) \
        .chat.completions.create(model="auto", messages=CHAT["messages"])
    assert answer.choices[0].message.content == "Hello from the mock."
    (sent,) = mocks.openai.requests()
    assert sent.json()["model"] == OPENAI_MODEL


def test_downstream_filter_given_backend_attributes_still_checks_and_redacts(gateway_stack, mocks):
    """With the backend attributes on the downstream filter, Envoy hands it
    the cluster's metadata whenever the request headers pick the route; the
    gateway must still treat that stream as the client's."""
    stack = gateway_stack(pii=POLICY, body_model_routing=True, downstream_attributes=bootstrap.ALL_ATTRIBUTES)
    routed = {"content-type": "application/json", "x-inference-specialization": "general"}

    refused = curl(stack.url, json.dumps(CHAT).encode(), routed)
    assert (refused.status, refused.body) == (403, b'{"error":{"message":"missing_identity","type":"forbidden"}}')
    assert mocks.openai.requests() == []

    body = {"model": OPENAI_MODEL, "messages": [{"role": "user", "content": "I am eve@example.com"}]}
    answer = curl(stack.url, json.dumps(body).encode(),
                  {**routed, "x-forwarded-client-cert": CALLER_XFCC, "x-ai-tenant": "planted/tenant"})
    assert answer.status == 200, answer.body
    (sent,) = mocks.openai.requests()
    assert sent.json()["messages"][0]["content"] == "I am [REDACTED_EMAIL]"
    assert "planted/tenant" not in sent.headers.values()


@pytest.mark.parametrize("attributes", [bootstrap.DOWNSTREAM_ATTRIBUTES, bootstrap.ALL_ATTRIBUTES],
                         ids=["listener metadata only", "all four attributes"])
def test_each_exchange_is_completed_once_on_its_upstream_stream(gateway_stack, mocks, attributes):
    stack = gateway_stack(pii=POLICY, body_model_routing=True, downstream_attributes=attributes)
    client = sdk(stack.base_url, {"x-forwarded-client-cert": CALLER_XFCC, "x-request-id": "edge-once"})
    list(client.chat.completions.create(model=OPENAI_MODEL, messages=CHAT["messages"], stream=True))
    harness.wait_for("both ext_proc streams closed", lambda: all(
        v >= 1 for k, v in stack.admin.stats("ext_proc.*streams_closed").items()
        if k in ("http.inference.ext_proc.downstream.streams_closed",
                 "cluster.openai_gpt_4o_mini.ext_proc.upstream.streams_closed")) and len(
        stack.admin.stats("ext_proc.*streams_closed")) >= 2, timeout=10)
    records = harness.wait_for("request completed", lambda: stack.gateway.logs_with("request completed"))
    assert len(records) == 1 and records[0]["request_id"] == "edge-once"
    assert records[0]["outcome"] == "served" and "abort_reason" not in records[0]


def test_body_size_limit_is_envoys_and_the_gateway_takes_any_body_below_it(gateway_stack, mocks):
    with open(os.path.join(harness.ROOT, "deploy", "buffer-limit-bytes")) as fh:
        limit = int(fh.read().strip())
    stack = gateway_stack(pii=POLICY, body_model_routing=True, buffer_limit=limit)
    headers = {"content-type": "application/json", "x-forwarded-client-cert": CALLER_XFCC}

    def body_of(size: int) -> bytes:
        head = json.dumps({"model": OPENAI_MODEL, "messages": [{"role": "user", "content": ""}]}).encode()
        return head.replace(b'"content": ""', b'"content": "' + b"a" * (size - len(head)) + b'"')

    under = body_of(limit - 64 * 1024)
    got = curl(stack.url, under, headers, max_time=60)
    assert got.status == 200, got.body[:300]
    (sent,) = mocks.openai.requests()
    assert sent.json()["messages"][0]["content"] == "a" * (len(under) - len(body_of(0)))

    over = body_of(limit + 64 * 1024)
    got = curl(stack.url, over, headers, max_time=60, check=False)
    assert got.status == 413, (got.status, got.body[:300])
    assert len(mocks.openai.requests()) == 1
    assert stack.gateway.poll() is None
    assert not [r for r in stack.gateway.json_logs() if r.get("level") == "ERROR"]
