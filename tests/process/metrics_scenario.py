"""Runs tests/unit/telemetry/metrics_scenario.cc: the telemetry provider
built from an observability JSON block, one measurement of every instrument
kind recorded, the admin endpoint serving."""
import json
import os
import subprocess
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def scenario_bin():
    explicit = os.environ.get("METRICS_SCENARIO_BIN")
    if explicit:
        return explicit
    gateway = os.environ.get("GATEWAY_BIN", os.path.join(ROOT, "build", "src", "cmd", "ostrel-inference-gateway"))
    build = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(gateway))))
    return os.path.join(build, "tests", "unit", "telemetry", "telemetry_metrics_scenario")


class Scenario:
    def __init__(self, observability, env=None):
        full_env = dict(os.environ, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "detect_leaks=0"))
        full_env.update(env or {})
        self.proc = subprocess.Popen([scenario_bin(), json.dumps(observability)], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=full_env)
        self.lines = []
        self._cond = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()
        self.wait_for(lambda r: r.get("ready") is True, "ready")

    def _read(self):
        for raw in self.proc.stdout:
            with self._cond:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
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

    def wait_for(self, pred, what, timeout=20):
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for line in self.lines:
                    try:
                        if pred(json.loads(line)):
                            return
                    except ValueError:
                        pass
                left = deadline - time.monotonic()
                if left <= 0 or self.proc.poll() is not None:
                    raise AssertionError(f"scenario: no {what}; output:\n" + "\n".join(self.lines) +
                                         "\n" + self.proc.stderr.read().decode("utf-8", "replace")
                                         if self.proc.poll() is not None else "\n".join(self.lines))
                self._cond.wait(min(left, 0.2))

    def stop(self, timeout=15):
        """Shuts the scenario down and returns its shutdown error text."""
        if self.proc.poll() is None:
            self.proc.stdin.write(b"stop\n")
            self.proc.stdin.flush()
        self.proc.wait(timeout)
        time.sleep(0.05)
        for r in self.records():
            if "shutdown" in r:
                return r["shutdown"]
        raise AssertionError("scenario ended without its shutdown line:\n" + "\n".join(self.lines))

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(5)
