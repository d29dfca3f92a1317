"""The gateway and the Envoy it manages live and die together."""
from __future__ import annotations

import os
import signal

import pytest

from tests.e2e import harness
from tests.e2e.clients import curl
from tests.e2e.harness import CALLER_XFCC, OPENAI_MODEL


def messages(gateway) -> list[str]:
    return [r.get("msg") for r in gateway.json_logs()]


def envoy_stopped_error(gateway) -> str:
    (record,) = gateway.logs_with("envoy stopped")
    assert record["level"] == "ERROR"
    return record["error"]


def test_started_record_describes_managed_envoy(gateway_stack, workspace):
    stack = gateway_stack()
    (started,) = stack.gateway.logs_with("started")
    assert started["envoy_managed"] is True
    assert started["network"] == "unix" and started["address"] == workspace.socket("gateway.sock")
    (starting,) = stack.gateway.logs_with("starting envoy")
    assert starting["bootstrap"] == stack.bootstrap_path and starting["binary"] == harness.envoy_binary()
    # The positional arguments after "--" reach Envoy unchanged.
    with open(f"/proc/{stack.envoy_pid()}/cmdline", "rb") as fh:
        argv = fh.read().split(b"\0")[:-1]
    assert [a.decode() for a in argv[1:]] == [
        "-c", stack.bootstrap_path, "--log-level", "info", *harness.ENVOY_FLAGS
    ]


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT], ids=["SIGTERM", "SIGINT"])
def test_signal_stops_envoy_and_exits_zero(gateway_stack, sig):
    stack = gateway_stack(body_model_routing=True)
    assert curl(stack.url, b'{"model":"%s","messages":[]}' % OPENAI_MODEL.encode(),
                {"x-forwarded-client-cert": CALLER_XFCC, "x-inference-model": OPENAI_MODEL}).status == 200
    envoy_pid = stack.envoy_pid()

    stack.gateway.signal(sig)
    assert stack.gateway.wait(timeout=30) == 0
    assert not harness.pid_alive(envoy_pid)
    seen = messages(stack.gateway)
    assert "stopping envoy" in seen and "shutting down" in seen
    assert "envoy stopped" not in seen
    # Envoy stopped on SIGTERM, well before the gateway's 10-second SIGKILL.
    assert "caught ENVOY_SIGTERM" in stack.gateway.stderr() + stack.gateway.stdout()


@pytest.mark.parametrize(
    "sig, error_prefix",
    [(signal.SIGKILL, "envoy exited: "), (signal.SIGTERM, "envoy exited unexpectedly")],
    ids=["killed", "clean-exit"],
)
def test_envoy_ending_on_its_own_stops_gateway_with_status_one(gateway_stack, sig, error_prefix):
    stack = gateway_stack()
    os.kill(stack.envoy_pid(), sig)
    assert stack.gateway.wait(timeout=30) == 1
    assert envoy_stopped_error(stack.gateway).startswith(error_prefix)
    assert "stopping envoy" not in messages(stack.gateway)


def test_missing_envoy_binary_fails_start(gateway_stack, workspace):
    missing = os.path.join(workspace.sockets, "no-such-envoy")
    stack = gateway_stack(envoy_bin=missing, wait=False)
    assert stack.gateway.wait(timeout=30) == 1
    seen = messages(stack.gateway)
    assert seen.index("starting envoy") < seen.index("envoy stopped")
    assert envoy_stopped_error(stack.gateway).startswith("start envoy: ")
    assert not os.path.exists(workspace.socket("envoy-admin.sock"))
