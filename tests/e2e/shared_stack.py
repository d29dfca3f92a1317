"""A shared Envoy and gateway for the scenario, fault and security suites,
and the checks every fault case repeats: the gateway is still running and
serving, its memory stays bounded, and each upstream exchange is completed
once.

`open_stack` starts the two mock providers, an OTLP trace receiver and the
gateway managing Envoy, with a body-model-routing listener; each exchange
carries its own x-request-id so that its records are told apart in the one
gateway log.
"""
from __future__ import annotations

import contextlib
import json
import os
import shutil
import tempfile
import urllib.request
import uuid

from tests.e2e import bootstrap, harness
from tests.e2e.clients import sdk
from tests.e2e.harness import CALLER_XFCC, GEMINI_MODEL, OPENAI_MODEL
from tests.e2e.mock_providers import MockProvider
from tests.support.ports import free_port

CALLER = {"x-forwarded-client-cert": CALLER_XFCC}
HI = [{"role": "user", "content": "hi"}]


def rid(prefix: str = "f") -> str:
    return f"{prefix}-{uuid.uuid4().hex[:16]}"


def rss_kib(pid: int) -> int:
    with open(f"/proc/{pid}/status") as fh:
        for line in fh:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError(f"no VmRSS for {pid}")


def open_fds(pid: int) -> int:
    return len(os.listdir(f"/proc/{pid}/fd"))


class SharedStack:
    def __init__(self, gateway, admin, port, mocks, metrics_port, receiver, log_dir):
        self.gateway = gateway
        self.admin = admin
        self.port = port
        self.openai, self.gemini = mocks
        self.metrics_port = metrics_port
        self.receiver = receiver
        self.log_dir = log_dir

    @property
    def base_url(self) -> str:
        return f"http://127.0.0.1:{self.port}"

    @property
    def url(self) -> str:
        return self.base_url + "/v1/chat/completions"

    def client(self, request_id: str, **headers):
        return sdk(self.base_url, {**CALLER, "x-request-id": request_id, **headers})

    def records(self, request_id: str, msg: str) -> list[dict]:
        return [r for r in self.gateway.logs_with(msg) if r.get("request_id") == request_id]

    def completed(self, request_id: str, count: int = 1) -> list[dict]:
        """The "request completed" records of one exchange, once `count` are in."""
        return harness.wait_for(f"{count} 'request completed' for {request_id}",
                                lambda: (lambda rs: rs if len(rs) >= count else None)(
                                    self.records(request_id, "request completed")), timeout=10)

    def settle(self, timeout: float = 15) -> None:
        """Waits until every ext_proc stream Envoy opened has closed."""
        def settled():
            stats = self.admin.stats(r"ext_proc\..*streams_(started|closed)")
            started = {k[:-len("started")]: v for k, v in stats.items() if k.endswith("started")}
            return started and all(stats.get(p + "closed", 0) >= n for p, n in started.items())

        harness.wait_for("ext_proc streams closed", settled, timeout=timeout)

    def completed_once(self, request_id: str) -> dict:
        """The one "request completed" record of an exchange, checked to be
        alone once every ext_proc stream has closed."""
        harness.wait_for(f"'request completed' for {request_id}",
                         lambda: self.records(request_id, "request completed"), timeout=15)
        self.settle()
        records = self.records(request_id, "request completed")
        assert len(records) == 1, records
        return records[0]

    def scrape(self) -> str:
        with urllib.request.urlopen(f"http://127.0.0.1:{self.metrics_port}/metrics", timeout=5) as r:
            return r.read().decode()

    def rss_kib(self) -> int:
        return rss_kib(self.gateway.pid)

    def assert_serving(self) -> None:
        """The gateway process is alive, no stream handler has faulted, and a
        plain exchange still works."""
        assert self.gateway.poll() is None, f"gateway exited with {self.gateway.returncode}"
        assert self.gateway.logs_with("ext_proc stream panic recovered") == []
        answer = self.client(rid("alive")).chat.completions.create(model=OPENAI_MODEL, messages=HI)
        assert answer.choices[0].message.content == "Hello from the mock."


# A model whose route retries a failed attempt once (Envoy's retry policy),
# served by the first mock: `retry_routes` and `retry_backend` add it to a
# stack.
RETRY_MODEL = "gpt-4o-retry"


def retry_routes(backends):
    routes = [bootstrap.Route("x-inference-model", b.model, b.cluster, retries=1 if b.model == RETRY_MODEL else 0)
              for b in backends]
    return routes + [bootstrap.Route("x-inference-specialization", b.specialization, b.cluster)
                     for b in backends if b.specialization]


def retry_backend(mocks):
    return [bootstrap.Backend("openai_retry", mocks[0].port, "openai", RETRY_MODEL)]


@contextlib.contextmanager
def open_stack(request, name: str, pii: str | None = None, extra_backends=(), envoy_log_level: str = "info",
               log_level: str = "debug", routes=None, buffer_limit: int | None = None, limits: str | None = None,
               gateway_args=(), log_name: str = "gateway"):
    """Yields a SharedStack for a test module; logs stay in
    tests/e2e/logs/<name>/ when a test of the module failed.

    `extra_backends` is a list of backends, or a function of the two mock
    providers that returns one; `routes`, when given, is a function of all
    the backends that returns the listener's routes (the bootstrap's own
    routes otherwise). `limits` puts a limits text on the listener beside
    the PII policy; `gateway_args` are more gateway options; `log_name`
    names the gateway's log files, so that several stacks can share one log
    folder (the folder is then emptied by the first only)."""
    log_dir = os.path.join(os.path.dirname(os.path.abspath(__file__)), "logs", name)
    failed_before = request.session.testsfailed
    if log_name == "gateway":
        shutil.rmtree(log_dir, ignore_errors=True)
    os.makedirs(log_dir, exist_ok=True)
    sockets = tempfile.mkdtemp(prefix="gwflt-", dir="/tmp")
    cleanups = []
    try:
        mocks = MockProvider("openai").start(), MockProvider("gemini").start()
        cleanups += [m.stop for m in mocks]
        from tests.e2e.otlp_receiver import Receiver
        receiver = Receiver()
        cleanups.append(receiver.stop)
        backends = [
            bootstrap.Backend("openai_gpt_4o_mini", mocks[0].port, "openai", OPENAI_MODEL, specialization="general"),
            bootstrap.Backend("gemini_gemini_2_0_flash", mocks[1].port, "gemini", GEMINI_MODEL, specialization="fast"),
            *(extra_backends(mocks) if callable(extra_backends) else extra_backends),
        ]
        sock = os.path.join(sockets, "gateway.sock")
        admin_path = os.path.join(sockets, "envoy-admin.sock")
        policy = None
        if limits is not None:
            policy = {"body_model_routing": True, "limits": limits, **({"pii": pii} if pii is not None else {})}
        config = bootstrap.write(os.path.join(
            log_dir, "envoy-bootstrap.json" if log_name == "gateway" else f"{log_name}-envoy-bootstrap.json"), bootstrap.render(
            socket_path=sock, admin_path=admin_path, backends=backends, routes=routes(backends) if routes else None,
            pii=pii, body_model_routing=True, policy=policy, buffer_limit=buffer_limit))
        metrics_port = free_port()
        observability = json.dumps({
            "Metrics": {"Prometheus": {"Port": metrics_port}},
            "Tracing": {"Enabled": True, "OTLP": {"Endpoint": receiver.endpoint, "Insecure": True}, "SampleRatio": 1},
        })
        env = dict(os.environ)
        env.setdefault("ASAN_OPTIONS", "detect_leaks=0")
        gateway = harness.Process(log_name, [
            harness.gateway_binary(), "-uds-path", sock, "-log-level", log_level, "-observability-json", observability,
            *gateway_args, "-envoy-config", config, "-envoy-bin", harness.envoy_binary(), "-envoy-log-level", envoy_log_level,
            "--", *harness.ENVOY_FLAGS,
        ], log_dir, env=env)
        cleanups.append(gateway.stop)
        admin = harness.Admin(admin_path)
        harness.wait_for("envoy ready", admin.ready, timeout=60, proc=gateway.proc)
        harness.wait_for("gateway started", lambda: gateway.logs_with("started"), proc=gateway.proc)
        yield SharedStack(gateway, admin, admin.listener_port(), mocks, metrics_port, receiver, log_dir)
    finally:
        for fn in reversed(cleanups):
            try:
                fn()
            except Exception:  # keep tearing down the rest
                pass
        shutil.rmtree(sockets, ignore_errors=True)
        if request.session.testsfailed > failed_before:
            for fname in sorted(os.listdir(log_dir)):
                with open(os.path.join(log_dir, fname), "rb") as fh:
                    tail = fh.read()[-3000:].decode(errors="replace")
                print(f"----- {fname} (last 3000 bytes; full file in {log_dir}) -----\n{tail}")
        elif not os.environ.get("E2E_KEEP_LOGS") and log_name == "gateway":
            shutil.rmtree(log_dir, ignore_errors=True)

