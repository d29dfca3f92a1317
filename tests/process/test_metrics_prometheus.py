"""The admin endpoint scraped by a real Prometheus server: the gateway's
series arrive with the expected names and labels, and promtool accepts the
text exposition."""
import json
import os
import shutil
import subprocess
import tempfile
import time
import urllib.parse
import urllib.request

import pytest

from tests.process.metrics_scenario import Scenario
from tests.support.ports import free_port


def need(tool):
    path = shutil.which(tool)
    if path is None:
        pytest.fail(f"{tool} is not installed: run scripts/setup")
    return path


def get(url, headers=None):
    req = urllib.request.Request(url, headers=headers or {})
    with urllib.request.urlopen(req, timeout=5) as res:
        return res.status, res.headers.get("Content-Type"), res.read().decode()


class Prometheus:
    """A Prometheus server on 127.0.0.1 with its own data directory,
    scraping one target every second."""

    def __init__(self, target):
        self.dir = tempfile.mkdtemp(prefix="gw-prom-")
        config = os.path.join(self.dir, "prometheus.yml")
        with open(config, "w") as f:
            f.write("global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n  evaluation_interval: 1s\n"
                    "scrape_configs:\n  - job_name: gateway\n"
                    f"    static_configs:\n      - targets: ['{target}']\n")
        self.port = free_port()
        self.log = open(os.path.join(self.dir, "prometheus.log"), "w")
        self.proc = subprocess.Popen(
            [need("prometheus"), f"--config.file={config}", f"--storage.tsdb.path={self.dir}/data",
             f"--web.listen-address=127.0.0.1:{self.port}"],
            stdout=self.log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)

    def query(self, expr):
        url = f"http://127.0.0.1:{self.port}/api/v1/query?" + urllib.parse.urlencode({"query": expr})
        _, _, body = get(url)
        doc = json.loads(body)
        assert doc["status"] == "success", doc
        return doc["data"]["result"]

    def wait(self, expr, timeout=40):
        """The query's result once it is not empty."""
        deadline = time.monotonic() + timeout
        last = None
        while time.monotonic() < deadline:
            try:
                result = self.query(expr)
                if result:
                    return result
            except OSError as e:  # not listening yet
                last = e
            time.sleep(0.5)
        with open(os.path.join(self.dir, "prometheus.log")) as f:
            tail = f.read()[-3000:]
        raise AssertionError(f"no result for {expr} (last error {last}); prometheus log:\n{tail}")

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
        self.log.close()
        shutil.rmtree(self.dir, ignore_errors=True)


@pytest.fixture
def scraped():
    port = free_port()
    scenario = Scenario({"Metrics": {"Prometheus": {"Port": port}}})
    prom = Prometheus(f"127.0.0.1:{port}")
    try:
        yield scenario, prom, port
    finally:
        prom.stop()
        scenario.kill()


@pytest.fixture
def serving():
    port = free_port()
    scenario = Scenario({"Metrics": {"Prometheus": {"Port": port}}})
    try:
        yield scenario, port
    finally:
        scenario.kill()


def one(result):
    assert len(result) == 1, result
    return result[0]["metric"], float(result[0]["value"][1])


def test_prometheus_scrapes_the_gateway_series(scraped):
    scenario, prom, port = scraped
    labels, value = one(prom.wait('up{job="gateway"} == 1'))
    assert labels["instance"] == f"127.0.0.1:{port}"

    # A counter, with every attribute a label and the scope name.
    labels, value = one(prom.wait('gateway_requests_total{outcome="served"}'))
    assert value == 1
    assert {k: labels[k] for k in ("status", "provider", "model", "tenant", "otel_scope_name")} == {
        "status": "200", "provider": "openai", "model": "gpt-4o-mini", "tenant": "acme",
        "otel_scope_name": "ostrel-inference-gateway"}
    labels, _ = one(prom.query('gateway_requests_total{outcome="error"}'))
    assert labels["status"] == "429" and labels["tenant"] == "unset"

    # A histogram: cumulative buckets with the layout of seconds.
    buckets = prom.wait('gateway_stage_duration_seconds_bucket{stage="classify"}')
    by_le = {r["metric"]["le"]: float(r["value"][1]) for r in buckets}
    assert len(by_le) == 17, sorted(by_le)
    assert (by_le["0.001"], by_le["0.0025"], by_le["0.05"], by_le["+Inf"]) == (0, 1, 2, 2)
    _, count = one(prom.query('gateway_stage_duration_seconds_count{stage="classify"}'))
    assert count == 2
    tokens = prom.query('gen_ai_client_token_usage_bucket{le="+Inf"}')
    assert {r["metric"]["gen_ai_token_type"] for r in tokens} == {"input", "output"}
    assert all(r["metric"]["gen_ai_provider_name"] == "openai" for r in tokens)
    _, total = one(prom.query('gen_ai_client_token_usage_sum{gen_ai_token_type="input"}'))
    assert total == 120
    _, body = one(prom.query("gateway_request_body_bytes_sum"))
    assert body == 5000

    # Gauges: the in-flight up-down counter, the build and the policy version.
    _, inflight = one(prom.query("gateway_requests_in_flight"))
    assert inflight == 1
    labels, value = one(prom.query("gateway_build_info"))
    assert (labels["version"], labels["commit"], value) == ("1.2.3-test", "c0ffee", 1)
    labels, value = one(prom.query("gateway_policy_version_info"))
    assert (labels["hash"], labels["kind"], value) == ("sha256:0123abcd", "listener_metadata", 1)

    # The resource, and the process collector.
    labels, _ = one(prom.query("target_info"))
    assert (labels["service_name"], labels["service_version"], labels["service_commit"]) == (
        "metrics-scenario", "1.2.3-test", "c0ffee")
    for name in ("process_cpu_seconds_total", "process_start_time_seconds", "process_resident_memory_bytes",
                 "process_virtual_memory_bytes", "process_open_fds", "process_max_fds"):
        assert prom.query(name), name

    assert scenario.stop() == ""


def test_promtool_accepts_the_text_exposition(serving):
    scenario, port = serving
    status, ctype, text = get(f"http://127.0.0.1:{port}/metrics")
    assert status == 200
    assert ctype == "text/plain; version=0.0.4; charset=utf-8"
    check = subprocess.run([need("promtool"), "check", "metrics"], input=text.encode(), capture_output=True,
                           timeout=30)
    assert check.returncode == 0, check.stdout.decode() + check.stderr.decode()
    assert check.stdout.decode().strip() == "" and check.stderr.decode().strip() == "", (
        "promtool reported lint problems:\n" + check.stdout.decode() + check.stderr.decode())

    status, ctype, om = get(f"http://127.0.0.1:{port}/metrics",
                            {"Accept": "application/openmetrics-text; version=1.0.0"})
    assert ctype == "application/openmetrics-text; version=1.0.0; charset=utf-8"
    assert om.endswith("# EOF\n")
    assert "# TYPE gateway_requests counter\n" in om
    scenario.stop()


def test_probes_beside_the_scrape(serving):
    _, port = serving
    assert get(f"http://127.0.0.1:{port}/healthz")[::2] == (200, "ok\n")
    assert get(f"http://127.0.0.1:{port}/readyz")[::2] == (200, "ready\n")
    with pytest.raises(urllib.error.HTTPError) as err:
        get(f"http://127.0.0.1:{port}/healthz/")
    assert err.value.code == 404


@pytest.mark.parametrize("metrics,record", [
    ({"Enabled": False, "Prometheus": {"Port": "PORT"}}, "metrics disabled"),
    ({"Prometheus": {"Port": 0}}, "metrics enabled but no exporter configured: set Prometheus.Port or OTLP.Endpoint"),
])
def test_nothing_listens_without_the_pull_exporter(metrics, record):
    port = free_port()
    if metrics.get("Prometheus", {}).get("Port") == "PORT":
        metrics["Prometheus"]["Port"] = port
    scenario = Scenario({"Metrics": metrics})
    try:
        assert record in [r.get("msg") for r in scenario.records()]
        assert "admin endpoint listening" not in [r.get("msg") for r in scenario.records()]
        with pytest.raises(OSError):
            get(f"http://127.0.0.1:{port}/healthz")
        assert scenario.stop() == ""
    finally:
        scenario.kill()
