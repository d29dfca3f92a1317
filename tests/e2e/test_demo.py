"""`make run`: the bundled bootstrap and the demo script."""
from __future__ import annotations

import os
import signal
import socket
import subprocess

import pytest

from tests.e2e import harness
from tests.e2e.clients import curl

DEPLOY = os.path.join(harness.ROOT, "deploy")
DEMO_TEMPLATE = os.path.join(DEPLOY, "envoy-demo.yaml")
RUN_DEMO = os.path.join(harness.ROOT, "scripts", "run-demo")


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def render_demo(path: str, values: dict[str, str], template: str = DEMO_TEMPLATE) -> str:
    with open(template) as fh:
        text = fh.read()
    for key, value in values.items():
        text = text.replace("{{%s}}" % key, value)
    assert "{{" not in text, "placeholder left in the demo bootstrap"
    with open(path, "w") as fh:
        fh.write(text)
    return path


@pytest.mark.parametrize("template", ["envoy-demo.yaml", "envoy-providers.yaml"])
def test_bundled_bootstraps_validate(workspace, template):
    path = render_demo(os.path.join(workspace.logs, template), {
        "LISTEN_PORT": "10000", "ADMIN_PORT": "9901", "OPENAI_PORT": "18081", "GEMINI_PORT": "18082",
        "EXT_PROC_SOCKET": workspace.socket("ext_proc.sock"),
    }, os.path.join(DEPLOY, template))
    done = subprocess.run([harness.envoy_binary(), "--mode", "validate", "-c", path, *harness.ENVOY_FLAGS],
                          capture_output=True, timeout=60)
    assert done.returncode == 0, done.stderr[-3000:]


def test_run_demo_serves_and_stops_on_ctrl_c(workspace):
    ports = {name: free_port() for name in ("LISTEN", "ADMIN", "OPENAI", "GEMINI")}
    env = dict(os.environ, DEMO_DIR=os.path.join(workspace.sockets, "demo"),
               GATEWAY_BIN=harness.gateway_binary(), ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "detect_leaks=0"),
               **{f"DEMO_{k}_PORT": str(v) for k, v in ports.items()})
    demo = harness.Process("run-demo", [RUN_DEMO], workspace.logs, env=env)
    workspace.defer(demo.stop)
    harness.wait_for("demo instructions", lambda: "Press Ctrl-C" in demo.stdout(), timeout=60, proc=demo.proc)
    out = demo.stdout()
    assert f"http://127.0.0.1:{ports['LISTEN']}/v1/chat/completions" in out
    started = {p: harness.cmdline(p) for p in harness.child_pids(demo.pid)}
    gateway_pids = [p for p, argv in started.items() if "mock_providers.py" in " ".join(argv)
                    or argv[:1] == [harness.gateway_binary()]]
    assert len(gateway_pids) == 2, started  # the mocks and the gateway

    answer = curl(f"http://127.0.0.1:{ports['LISTEN']}/v1/chat/completions",
                  b'{"model":"gpt-4o-mini","messages":[{"role":"user","content":"Hi!"}]}',
                  {"x-inference-specialization": "general", "x-service": "demo-test"})
    assert answer.status == 200 and b"Hello from the mock." in answer.body

    descendants = gateway_pids + [c for p in gateway_pids for c in harness.child_pids(p)]
    demo.signal(signal.SIGINT)
    assert demo.wait(timeout=30) == 0
    assert not [p for p in descendants if harness.pid_alive(p)]
    with open(os.path.join(env["DEMO_DIR"], "gateway.log")) as fh:
        log = fh.read()
    assert '"stopping envoy"' in log and '"envoy stopped"' not in log
