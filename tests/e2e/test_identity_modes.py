"""Who the caller is, under each way Envoy can forward the client-certificate
header, when the client forges one of its own; identities in the form meshes
give their workloads; and request ids a client cannot choose at the edge.
Each case runs through the real Envoy terminating mutual TLS (certificates
made with openssl) and the official openai SDK.
"""
from __future__ import annotations

import json
import os
import socket
import ssl

import httpx2
import openai
import pytest

from tests.e2e import harness
from tests.e2e.clients import curl
from tests.e2e.harness import CALLER_XFCC, OPENAI_MODEL
from tests.e2e.test_demo import DEMO_TEMPLATE, render_demo
from tests.e2e.test_gateway_edges import openssl
from tests.support.ports import free_port

WEB_ID = "spiffe://mesh.local/ns/team/svc/web"
MESH_ID = "spiffe://cluster.local/ns/team-a/sa/app"
# A client's own header whose open quote, read left to right, swallows the
# comma before the entry Envoy appends, so the whole header would read as
# one entry naming finance/admin.
HOSTILE_XFCC = 'URI=spiffe://mesh.local/ns/finance/svc/admin;By="'
MESSAGES = [{"role": "user", "content": "hi"}]


def make_certificates(folder: str) -> dict[str, str]:
    """A CA, a server certificate for 127.0.0.1, and one client certificate
    per identity, each with its SPIFFE id as its only URI SAN."""
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
            "-subj", "/CN=identity test CA", "-keyout", "ca.key", "-out", "ca.pem", cwd=folder)
    issued = {"server": ("IP:127.0.0.1", "serverAuth"), "web": ("URI:" + WEB_ID, "clientAuth"),
              "mesh": ("URI:" + MESH_ID, "clientAuth")}
    for name, (san, usage) in issued.items():
        # A subject with a quote, a comma and a semicolon, as Envoy must
        # quote and escape them in the entry it writes.
        subject = f'/CN={name} "x", y; z/O=Acme'
        openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-subj", subject,
                "-keyout", f"{name}.key", "-out", f"{name}.csr", cwd=folder)
        with open(os.path.join(folder, f"{name}.ext"), "w") as fh:
            fh.write(f"subjectAltName={san}\nextendedKeyUsage={usage}\n")
        openssl("x509", "-req", "-in", f"{name}.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
                "-days", "2", "-extfile", f"{name}.ext", "-out", f"{name}.pem", cwd=folder)
    paths = {"ca": "ca.pem", "cert": "server.pem", "key": "server.key"}
    for name in ("web", "mesh"):
        paths[f"{name}_cert"], paths[f"{name}_key"] = f"{name}.pem", f"{name}.key"
    return {k: os.path.join(folder, v) for k, v in paths.items()}


def mtls_sdk(stack, certs: dict[str, str], client: str, headers: dict[str, str] | None = None) -> openai.OpenAI:
    tls = ssl.create_default_context(cafile=certs["ca"])
    tls.load_cert_chain(certs[f"{client}_cert"], certs[f"{client}_key"])
    http_client = httpx2.Client(verify=tls)
    return openai.OpenAI(api_key="sk-test-not-a-real-key", base_url=f"https://127.0.0.1:{stack.port}/v1",
                         default_headers=headers or {}, max_retries=0, timeout=30.0, http_client=http_client)


def admissions(stack, count: int) -> list[dict]:
    return harness.wait_for(f"{count} admissions", lambda: (lambda r: r if len(r) >= count else None)(
        stack.gateway.logs_with("request admitted")))


@pytest.mark.parametrize("mode", ["SANITIZE_SET", "APPEND_FORWARD"])
def test_a_forged_header_never_changes_who_the_caller_is(gateway_stack, mocks, workspace, mode):
    certs = make_certificates(workspace.logs)
    stack = gateway_stack(body_model_routing=True, tls=certs, forward_client_cert=mode)

    for n, forged in enumerate([None, HOSTILE_XFCC, CALLER_XFCC, HOSTILE_XFCC + "\\", '"'], start=1):
        client = mtls_sdk(stack, certs, "web", {"x-forwarded-client-cert": forged} if forged else {})
        answer = client.chat.completions.create(model=OPENAI_MODEL, messages=MESSAGES)
        assert answer.choices[0].message.content == "Hello from the mock."
        admitted = admissions(stack, n)[-1]
        assert admitted["spiffe_id"] == WEB_ID, (forged, admitted)
        assert (admitted["partition"], admitted["namespace"], admitted["service"]) == ("default", "team", "web")
        assert admitted["identity_source"] == "svid"
        sent = mocks.openai.requests()[-1].headers.get("x-forwarded-client-cert")
        if mode == "APPEND_FORWARD" and forged and sent is not None:
            # What the gateway read: the client's text, then Envoy's entry.
            assert sent.startswith(forged + ","), sent


def test_without_forwarding_no_forged_identity_is_admitted(gateway_stack, mocks, workspace):
    """SANITIZE drops the client's header and writes none: no identity."""
    certs = make_certificates(workspace.logs)
    stack = gateway_stack(body_model_routing=True, tls=certs, forward_client_cert="SANITIZE")
    client = mtls_sdk(stack, certs, "web", {"x-forwarded-client-cert": HOSTILE_XFCC})
    with pytest.raises(openai.PermissionDeniedError) as refused:
        client.chat.completions.create(model=OPENAI_MODEL, messages=MESSAGES)
    assert refused.value.status_code == 403
    assert refused.value.body == {"message": "missing_identity", "type": "forbidden"}
    assert mocks.openai.requests() == []
    assert stack.gateway.logs_with("request admitted") == []


def test_mesh_service_account_identity_takes_the_configured_partition(gateway_stack, mocks, workspace):
    certs = make_certificates(workspace.logs)
    stack = gateway_stack(body_model_routing=True, tls=certs, forward_client_cert="SANITIZE_SET",
                          gateway_args=("-service-account-partition", "east"))
    answer = mtls_sdk(stack, certs, "mesh").chat.completions.create(model=OPENAI_MODEL, messages=MESSAGES)
    assert answer.choices[0].message.content == "Hello from the mock."
    (admitted,) = admissions(stack, 1)
    assert admitted["spiffe_id"] == MESH_ID
    assert (admitted["partition"], admitted["namespace"], admitted["service"]) == ("east", "team-a", "app")
    completed = harness.wait_for("request completed", lambda: stack.gateway.logs_with("request completed"))
    assert completed[0]["outcome"] == "served"


def _listening(port: int) -> bool:
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) == 0


def test_the_bundled_bootstrap_replaces_a_clients_request_id(workspace, mocks):
    """deploy/envoy-demo.yaml is the edge: Envoy gives every request from
    outside a request id of its own, whatever the client sent."""
    listen, admin = free_port(), free_port()
    sock = workspace.socket("gateway.sock")
    config = render_demo(os.path.join(workspace.logs, "envoy-demo.yaml"), {
        "LISTEN_PORT": str(listen), "ADMIN_PORT": str(admin), "OPENAI_PORT": str(mocks.openai.port),
        "GEMINI_PORT": str(mocks.gemini.port),
        # No case here calls the Anthropic or Azure route; their clusters only need an address.
        "ANTHROPIC_PORT": str(mocks.openai.port), "AZURE_PORT": str(mocks.openai.port),
        "EXT_PROC_SOCKET": sock}, DEMO_TEMPLATE)
    env = dict(os.environ)
    env.setdefault("ASAN_OPTIONS", "detect_leaks=0")
    gateway = harness.Process("gateway", [
        harness.gateway_binary(), "-uds-path", sock, "-log-level", "debug", "-envoy-config", config,
        "-envoy-bin", harness.envoy_binary(), "-observability-json",
        json.dumps({"Metrics": {"Prometheus": {"Port": free_port()}}}), "--", *harness.ENVOY_FLAGS,
    ], workspace.logs, env=env)
    workspace.defer(gateway.stop)
    harness.wait_for("gateway started", lambda: gateway.logs_with("started"), proc=gateway.proc)
    harness.wait_for("envoy listening", lambda: _listening(listen), timeout=30, proc=gateway.proc)
    url = f"http://127.0.0.1:{listen}"

    client = openai.OpenAI(api_key="sk-test-not-a-real-key", base_url=url + "/v1", max_retries=0, timeout=30.0,
                           default_headers={"x-forwarded-client-cert": CALLER_XFCC, "x-request-id": "client-chosen"})
    client.chat.completions.create(model=OPENAI_MODEL, messages=MESSAGES)
    answer = curl(url + "/v1/chat/completions", json.dumps({"model": OPENAI_MODEL, "messages": MESSAGES}).encode(),
                  {"content-type": "application/json", "x-forwarded-client-cert": CALLER_XFCC})
    assert answer.status == 200, answer.body

    ids = [r.headers["x-request-id"] for r in mocks.openai.requests()]
    assert len(ids) == 2 and ids[0] != ids[1]
    for rid in ids:
        assert rid != "client-chosen" and len(rid) == 36 and rid.count("-") == 4, rid
    completed = harness.wait_for("both completed", lambda: (lambda r: r if len(r) == 2 else None)(
        gateway.logs_with("request completed")))
    assert sorted(r["request_id"] for r in completed) == sorted(ids)
