"""Fixtures that start the built gateway binary as a process."""
import json
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, ROOT)

from tests.support import extproc_pb  # noqa: E402

GATEWAY_BIN = os.environ.get("GATEWAY_BIN", os.path.join(ROOT, "build", "src", "cmd", "ostrel-inference-gateway"))


class Gateway:
    """A running gateway process whose JSON log lines are collected."""

    def __init__(self, args, env=None, preexec_fn=None):
        self.args = args
        self.lines = []
        self._cond = threading.Condition()
        full_env = dict(os.environ, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "detect_leaks=0"))
        full_env.update(env or {})
        self.proc = subprocess.Popen([GATEWAY_BIN] + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     stdin=subprocess.DEVNULL, env=full_env, preexec_fn=preexec_fn)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for raw in self.proc.stdout:
            text = raw.decode("utf-8", "replace").rstrip("\n")
            with self._cond:
                self.lines.append(text)
                self._cond.notify_all()

    def records(self):
        with self._cond:
            lines = list(self.lines)
        out = []
        for line in lines:
            try:
                out.append(json.loads(line))
            except ValueError:
                pass
        return out

    def messages(self):
        return [r.get("msg") for r in self.records()]

    def wait_for(self, msg, timeout=20):
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for line in self.lines:
                    try:
                        rec = json.loads(line)
                    except ValueError:
                        continue
                    if rec.get("msg") == msg:
                        return rec
                remaining = deadline - time.monotonic()
                if remaining <= 0 or self.proc.poll() is not None and not self._reader.is_alive():
                    raise AssertionError(f"no {msg!r} record; log so far:\n" + "\n".join(self.lines))
                self._cond.wait(min(remaining, 0.2))

    def wait(self, timeout=30):
        rc = self.proc.wait(timeout=timeout)
        self._reader.join(timeout=5)
        return rc

    def signal(self, sig=signal.SIGTERM):
        self.proc.send_signal(sig)

    def stderr(self):
        return self.proc.stderr.read().decode("utf-8", "replace")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=10)


@pytest.fixture
def start_gateway():
    started = []

    def start(args, env=None, preexec_fn=None):
        gw = Gateway(args, env, preexec_fn)
        started.append(gw)
        return gw

    yield start
    for gw in started:
        gw.stop()


@pytest.fixture
def tmp_dir():
    with tempfile.TemporaryDirectory(prefix="gw-process-") as d:
        yield d


@pytest.fixture(scope="session")
def pb():
    return extproc_pb.load()

