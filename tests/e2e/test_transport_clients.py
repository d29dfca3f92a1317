"""The gateway's ext_proc server against both of Envoy's gRPC clients.

Envoy reaches ext_proc through its own gRPC client (envoy_grpc, what deploy/
and the other tests use) or through the Google gRPC library (google_grpc).
Each transport of the gateway (-transport h2, our own HTTP/2 server, and
-transport grpc, gRPC's runtime) must serve both: a whole and a streamed
chat exchange pass through both filters and come back in the canonical
form.
"""
from __future__ import annotations

import json

import pytest

from tests.e2e import bootstrap
from tests.e2e.clients import curl
from tests.e2e.harness import CALLER_XFCC, OPENAI_MODEL
from tests.e2e.mock_providers import Reply, openai_stream


def google_grpc(config: dict, socket_path: str) -> dict:
    """Switches every ext_proc filter of the bootstrap to the Google gRPC
    client on the same socket."""
    text = json.dumps(config)
    envoy_grpc = json.dumps({"envoy_grpc": {"cluster_name": bootstrap.EXT_PROC_CLUSTER}})[1:-1]
    google = json.dumps({"google_grpc": {"target_uri": "unix:" + socket_path, "stat_prefix": "ext_proc"}})[1:-1]
    assert envoy_grpc in text
    return json.loads(text.replace(envoy_grpc, google))


@pytest.mark.parametrize("client", ["envoy_grpc", "google_grpc"])
@pytest.mark.parametrize("transport", ["h2", "grpc"])
def test_both_envoy_clients_on_both_transports(gateway_stack, mocks, monkeypatch, transport, client):
    if client == "google_grpc":
        render = bootstrap.render
        monkeypatch.setattr(bootstrap, "render", lambda **kw: google_grpc(render(**kw), kw["socket_path"]))
    stack = gateway_stack(gateway_args=("-transport", transport), body_model_routing=True)
    headers = {"x-forwarded-client-cert": CALLER_XFCC, "content-type": "application/json"}

    whole = curl(stack.url, json.dumps({"model": OPENAI_MODEL, "messages": [{"role": "user", "content": "hi"}]})
                 .encode(), headers)
    assert whole.status == 200, whole.body
    assert json.loads(whole.body)["choices"], whole.body

    mocks.openai.queue(Reply.sse(openai_stream(OPENAI_MODEL, ["Hel", "lo ", "there"], include_usage=True)))
    streamed = curl(stack.url, json.dumps({"model": OPENAI_MODEL, "stream": True,
                                           "messages": [{"role": "user", "content": "hi"}]}).encode(), headers)
    assert streamed.status == 200, streamed.body
    text = streamed.body.decode()
    assert "Hel" in text and "there" in text and text.rstrip().endswith("data: [DONE]"), text

    stats = stack.admin.stats("ext_proc")
    assert not any(v for k, v in stats.items() if k.endswith(("stream_errors", "failure_mode_allowed"))), stats
