"""`make run`: the bundled bootstrap and the demo script."""
from __future__ import annotations

import json
import os
import re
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
        "ANTHROPIC_PORT": "18083", "AZURE_PORT": "18084",
        "EXT_PROC_SOCKET": workspace.socket("ext_proc.sock"),
    }, os.path.join(DEPLOY, template))
    done = subprocess.run([harness.envoy_binary(), "--mode", "validate", "-c", path, *harness.ENVOY_FLAGS],
                          capture_output=True, timeout=60)
    assert done.returncode == 0, done.stderr[-3000:]


def test_run_demo_serves_and_stops_on_ctrl_c(workspace):
    ports = {name: free_port() for name in ("LISTEN", "ADMIN", "OPENAI", "GEMINI", "ANTHROPIC", "AZURE", "METRICS",
                                                "PROMETHEUS")}
    env = dict(os.environ, DEMO_DIR=os.path.join(workspace.sockets, "demo"),
               GATEWAY_BIN=harness.gateway_binary(), ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "detect_leaks=0"),
               **{f"DEMO_{k}_PORT": str(v) for k, v in ports.items()})
    # Ctrl-C as a terminal delivers it: a shell cannot trap a signal that was
    # ignored when it started, as SIGINT is for anything run in the
    # background of a script (a CI runner's, for one).
    demo = harness.Process("run-demo", [RUN_DEMO], workspace.logs, env=env,
                           preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    workspace.defer(demo.stop)
    harness.wait_for("demo instructions", lambda: "Press Ctrl-C" in demo.stdout(), timeout=60, proc=demo.proc)
    out = demo.stdout()
    url = f"http://127.0.0.1:{ports['LISTEN']}/v1/chat/completions"
    assert url in out
    prom = f"http://127.0.0.1:{ports['PROMETHEUS']}"
    assert f"{prom}/graph?g0.expr=" in out and "gen_ai_client_token_usage" in out and "gateway_requests_total" in out
    assert f"{prom}/alerts" in out
    started = {p: harness.cmdline(p) for p in harness.child_pids(demo.pid)}
    children = [p for p, argv in started.items() if "mock_providers.py" in " ".join(argv)
                or argv[:1] == [harness.gateway_binary()] or "prometheus" in " ".join(argv[:1])]
    assert len(children) == 3, started  # the mocks, Prometheus and the gateway

    xfcc = re.search(r"XFCC='([^']+)'", out).group(1)
    answer = curl(url, b'{"model":"gpt-4o-mini","messages":[{"role":"user","content":"Hi, I am jane@example.com"}]}',
                  {"x-forwarded-client-cert": xfcc})
    assert answer.status == 200
    assert json.loads(answer.body)["choices"][0]["message"]["content"] == "You said: Hi, I am [REDACTED_EMAIL]"
    # The small budget runs out: three requests a minute, the fourth is refused.
    tight = re.search(r'"x-forwarded-client-cert: (URI=spiffe://[^"]+/ns/tight/[^"]+)"', out).group(1)
    hi = b'{"model":"gpt-4o-mini","messages":[{"role":"user","content":"Hi!"}]}'
    statuses = [curl(url, hi, {"x-forwarded-client-cert": tight}) for _ in range(4)]
    assert [a.status for a in statuses] == [200, 200, 200, 429], [(a.status, a.body) for a in statuses]
    assert int(statuses[-1].headers["retry-after"]) >= 1
    assert statuses[-1].headers["x-ratelimit-remaining-requests"] == "0"
    assert json.loads(statuses[-1].body)["error"]["code"] == "rate_limit_exceeded"
    refused = curl(url, b'{"model":"gemini-2.0-flash","messages":[{"role":"user","content":"Hi!"}]}')
    assert (refused.status, refused.body) == (403, b'{"error":{"message":"missing_identity","type":"forbidden"}}')
    chat = subprocess.run([os.path.join(harness.ROOT, ".venv", "bin", "python"),
                           os.path.join(env["DEMO_DIR"], "chat.py"), "gemini-2.0-flash", "stream"],
                          env=dict(os.environ, OPENAI_BASE_URL=f"http://127.0.0.1:{ports['LISTEN']}/v1",
                                   OPENAI_API_KEY="unused", XFCC=xfcc), capture_output=True, timeout=30)
    assert chat.returncode == 0 and chat.stdout.decode().strip() == "You said: Hi!", chat.stderr[-2000:]
    for stream in ((), ("stream",)):
        chat = subprocess.run([os.path.join(harness.ROOT, ".venv", "bin", "python"),
                               os.path.join(env["DEMO_DIR"], "chat.py"), "claude-sonnet-4-5", *stream],
                              env=dict(os.environ, OPENAI_BASE_URL=f"http://127.0.0.1:{ports['LISTEN']}/v1",
                                       OPENAI_API_KEY="unused", XFCC=xfcc), capture_output=True, timeout=30)
        assert chat.returncode == 0 and chat.stdout.decode().strip() == "You said: Hi!", chat.stderr[-2000:]
    ready = curl(f"{prom}/-/ready")
    assert ready.status == 200
    harness.wait_for("prometheus scraped the gateway", lambda: b'"value":[' in curl(
        f"{prom}/api/v1/query?query=up%7Bjob%3D%22ostrel-inference-gateway%22%7D%3D%3D1").body, timeout=20)
    rules = json.loads(curl(f"{prom}/api/v1/rules").body)["data"]["groups"]
    assert sorted(g["name"] for g in rules) == ["ostrel-inference-gateway.alerts", "ostrel-inference-gateway.records"]
    assert all(r["health"] != "err" for g in rules for r in g["rules"]), rules

    descendants = children + [c for p in children for c in harness.child_pids(p)]
    demo.signal(signal.SIGINT)
    try:
        status = demo.wait(timeout=30)
    except subprocess.TimeoutExpired:
        # Say which child is still up and how far the gateway got.
        alive = {p: started.get(p, harness.cmdline(p)) for p in descendants if harness.pid_alive(p)}
        with open(os.path.join(env["DEMO_DIR"], "gateway.log"), errors="replace") as fh:
            tail = fh.read()[-4000:]
        pytest.fail(f"run-demo did not stop within 30 s; still running: {alive}\ngateway.log ends:\n{tail}")
    assert status == 0
    assert not [p for p in descendants if harness.pid_alive(p)]
    with open(os.path.join(env["DEMO_DIR"], "gateway.log")) as fh:
        log = fh.read()
    assert '"stopping envoy"' in log and '"envoy stopped"' not in log
