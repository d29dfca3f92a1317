"""Fixtures of the end-to-end suite.

Each test gets a short temporary folder for its Unix sockets, a log folder
under tests/e2e/logs/<test>/ (kept, and its tails printed, when the test or
its teardown fails; removed when it passes unless E2E_KEEP_LOGS is set), mock
providers, and factories that bring up either the gateway managing a real
Envoy, or a real Envoy in front of the recording ext_proc server. Everything a test starts is stopped in teardown,
whatever the test's outcome.
"""
from __future__ import annotations

import os
import re
import shutil
import sys
import tempfile
from dataclasses import dataclass, field

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
if ROOT not in sys.path:
    sys.path.insert(0, ROOT)

# The suite's modules are imported as tests.e2e.*, so that their names cannot
# clash with other suites collected in the same pytest run.
from tests.e2e import bootstrap, harness  # noqa: E402
from tests.e2e.harness import GEMINI_MODEL, OPENAI_MODEL  # noqa: E402
from tests.e2e.mock_providers import MockProvider  # noqa: E402
from tests.support.ports import free_port  # noqa: E402

LOG_ROOT = os.path.join(HERE, "logs")


@pytest.hookimpl(hookwrapper=True, tryfirst=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    rep = outcome.get_result()
    setattr(item, "rep_" + rep.when, rep)


def _failed(node) -> bool:
    return any(getattr(node, "rep_" + when, None) is not None and getattr(node, "rep_" + when).failed
               for when in ("setup", "call"))


@dataclass
class Workspace:
    sockets: str  # short path: Unix socket names are limited to 108 bytes
    logs: str
    cleanups: list = field(default_factory=list)

    def socket(self, name: str) -> str:
        return os.path.join(self.sockets, name)

    def defer(self, fn) -> None:
        self.cleanups.append(fn)


@pytest.fixture
def workspace(request):
    name = re.sub(r"[^A-Za-z0-9_.-]+", "_", request.node.nodeid.split("::", 1)[-1])[:100]
    logs = os.path.join(LOG_ROOT, name)
    shutil.rmtree(logs, ignore_errors=True)
    os.makedirs(logs)
    ws = Workspace(tempfile.mkdtemp(prefix="gwe2e-", dir="/tmp"), logs)
    yield ws
    errors = []
    for fn in reversed(ws.cleanups):
        try:
            fn()
        except Exception as exc:  # keep tearing down the rest
            errors.append(exc)
    shutil.rmtree(ws.sockets, ignore_errors=True)
    if _failed(request.node) or errors:
        for fname in sorted(os.listdir(logs)):
            with open(os.path.join(logs, fname), "rb") as fh:
                tail = fh.read()[-3000:].decode(errors="replace")
            print(f"----- {fname} (last 3000 bytes; full file in {logs}) -----\n{tail}")
    elif not os.environ.get("E2E_KEEP_LOGS"):
        shutil.rmtree(logs, ignore_errors=True)
    if errors:
        raise errors[0]


@pytest.fixture
def mocks(workspace):
    """The two mock providers, started; `mocks.openai`, `mocks.gemini`."""
    openai = MockProvider("openai").start()
    workspace.defer(openai.stop)
    gemini = MockProvider("gemini").start()
    workspace.defer(gemini.stop)

    class Mocks:
        pass

    m = Mocks()
    m.openai, m.gemini = openai, gemini
    return m


def default_backends(mocks) -> list[bootstrap.Backend]:
    """openai_gpt_4o_mini (specialization "general") and
    gemini_gemini_2_0_flash (specialization "fast")."""
    return [
        bootstrap.Backend("openai_" + OPENAI_MODEL.replace("-", "_").replace(".", "_"), mocks.openai.port, "openai",
                          OPENAI_MODEL, specialization="general"),
        bootstrap.Backend("gemini_" + GEMINI_MODEL.replace("-", "_").replace(".", "_"), mocks.gemini.port, "gemini",
                          GEMINI_MODEL, specialization="fast"),
    ]


@dataclass
class Stack:
    """A running Envoy (and possibly gateway) and where to reach them."""

    admin: harness.Admin
    port: int
    bootstrap_path: str
    backends: list
    gateway: harness.Process | None = None
    envoy: harness.Process | None = None
    capture: object = None

    @property
    def base_url(self) -> str:
        return f"http://127.0.0.1:{self.port}"

    @property
    def url(self) -> str:
        return self.base_url + "/v1/chat/completions"

    def envoy_pid(self) -> int:
        """Envoy's pid: the gateway's child, or the process we started."""
        if self.envoy is not None:
            return self.envoy.pid
        children = harness.child_pids(self.gateway.pid)
        assert len(children) == 1, f"gateway children: {children}"
        return children[0]


def _ready_stack(proc: harness.Process, admin_path: str, what: str) -> tuple[harness.Admin, int]:
    admin = harness.Admin(admin_path)
    harness.wait_for(what + " ready", admin.ready, timeout=60, proc=proc.proc)
    return admin, admin.listener_port()


@pytest.fixture
def gateway_stack(workspace, mocks):
    """Factory: starts the gateway with -uds-path and -envoy-config.

    Keyword arguments go to bootstrap.render (backends default to the two
    mock providers); `gateway_args` are extra gateway options.
    """

    def start(gateway_args: tuple[str, ...] = (), envoy_bin: str | None = None, wait: bool = True, **render_args) -> Stack:
        backends = render_args.pop("backends", None) or default_backends(mocks)
        sock = workspace.socket("gateway.sock")
        admin_path = workspace.socket("envoy-admin.sock")
        config = bootstrap.write(
            os.path.join(workspace.logs, "envoy-bootstrap.json"),
            bootstrap.render(socket_path=sock, admin_path=admin_path, backends=backends, **render_args),
        )
        if "-observability-json" not in gateway_args:
            # Every gateway gets its own admin port: several may run at once.
            gateway_args = ("-observability-json", '{"Metrics":{"Prometheus":{"Port":%d}}}' % free_port(),
                            *gateway_args)
        argv = [
            harness.gateway_binary(),
            "-uds-path", sock,
            "-log-level", "debug",
            "-envoy-config", config,
            "-envoy-bin", envoy_bin or harness.envoy_binary(),
            "-envoy-log-level", "info",
            *gateway_args,
            "--", *harness.ENVOY_FLAGS,
        ]
        env = dict(os.environ)
        # The test build carries AddressSanitizer; leak reports at exit are
        # the unit tests' business.
        env.setdefault("ASAN_OPTIONS", "detect_leaks=0")
        gateway = harness.Process("gateway", argv, workspace.logs, env=env)
        workspace.defer(gateway.stop)
        stack = Stack(harness.Admin(admin_path), 0, config, backends, gateway=gateway)
        if wait:
            stack.admin, stack.port = _ready_stack(gateway, admin_path, "gateway-managed envoy")
            harness.wait_for("gateway \"started\" record", lambda: gateway.logs_with("started"), proc=gateway.proc)
        return stack

    if not os.access(harness.gateway_binary(), os.X_OK):
        pytest.fail(f"gateway binary not found at {harness.gateway_binary()} (set GATEWAY_BIN or run make build)")
    return start


@pytest.fixture
def capture_stack(workspace, mocks):
    """Factory: a real Envoy in front of the recording ext_proc server.

    `respond` is the capture server's hook; `envoy_env` adds to Envoy's
    environment; keyword arguments go to bootstrap.render.
    """
    from tests.e2e.extproc_capture import CaptureServer

    def start(respond=None, envoy_env: dict[str, str] | None = None, **render_args) -> Stack:
        backends = render_args.pop("backends", None) or default_backends(mocks)
        sock = workspace.socket("capture.sock")
        admin_path = workspace.socket("envoy-admin.sock")
        capture = CaptureServer(sock, respond=respond).start()
        workspace.defer(capture.stop)
        config = bootstrap.write(
            os.path.join(workspace.logs, "envoy-bootstrap.json"),
            bootstrap.render(socket_path=sock, admin_path=admin_path, backends=backends, **render_args),
        )
        envoy = harness.Process(
            "envoy", [harness.envoy_binary(), "-c", config, "--log-level", "info", *harness.ENVOY_FLAGS], workspace.logs,
            env={**os.environ, **(envoy_env or {})},
        )
        workspace.defer(envoy.stop)
        admin, port = _ready_stack(envoy, admin_path, "envoy")
        return Stack(admin, port, config, backends, envoy=envoy, capture=capture)

    return start
