"""What the process wires at start-up: the admin endpoint and its absence,
a bad observability block stopping it before any socket, the identity
resolver following -allow-header-fallback, and the service name it reports.
"""
import importlib
import json
import os
import signal
import socket

import urllib.error
import urllib.request

import grpc
import pytest

from tests.support.ports import free_port

SERVICE = "ostrel-inference-gateway"
DEFAULT_ADMIN_PORT = 9105


def tcp_listening_ports(pid):
    """The TCP ports the process listens on, from /proc."""
    inodes = set()
    fd_dir = f"/proc/{pid}/fd"
    for fd in os.listdir(fd_dir):
        try:
            target = os.readlink(os.path.join(fd_dir, fd))
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[len("socket:["):-1])
    ports = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as fh:
                rows = fh.read().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            cols = row.split()
            if cols[3] == "0A" and cols[9] in inodes:  # LISTEN
                ports.add(int(cols[1].rsplit(":", 1)[1], 16))
    return ports


def port_free(port):
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            return False
    return True


class Answer:
    def __init__(self, status, text):
        self.status_code = status
        self.text = text


def admin_get(port, path):
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=5) as r:
            return Answer(r.status, r.read().decode())
    except urllib.error.HTTPError as e:
        return Answer(e.code, e.read().decode())


def wait_admin(port, gw, timeout=20):
    import time
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            return admin_get(port, "/healthz")
        except OSError:
            if gw.proc.poll() is not None:
                raise AssertionError("gateway exited while waiting for its admin endpoint")
            time.sleep(0.05)
    raise AssertionError(f"no admin endpoint on port {port}")


def test_default_observability_serves_probes_and_metrics(start_gateway, tmp_dir):
    if not port_free(DEFAULT_ADMIN_PORT):
        pytest.skip(f"port {DEFAULT_ADMIN_PORT} is in use on this machine")
    gw = start_gateway(["-uds-path", os.path.join(tmp_dir, "s.sock")])
    gw.wait_for("started")
    assert wait_admin(DEFAULT_ADMIN_PORT, gw).status_code == 200
    assert admin_get(DEFAULT_ADMIN_PORT, "/readyz").status_code == 200
    metrics = admin_get(DEFAULT_ADMIN_PORT, "/metrics")
    assert metrics.status_code == 200
    assert f'service_name="{SERVICE}"' in metrics.text
    assert DEFAULT_ADMIN_PORT in tcp_listening_ports(gw.proc.pid)
    gw.signal(signal.SIGTERM)
    assert gw.wait() == 0
    assert "admin endpoint shutdown failed" not in gw.messages()
    assert "telemetry shutdown failed" not in gw.messages()


@pytest.mark.parametrize("block", [
    '{"Metrics":{"Enabled":false}}',
    '{"metrics":{"prometheus":{"port":0}}}',
], ids=["metrics off", "port 0"])
def test_no_admin_endpoint_without_a_scrape(start_gateway, tmp_dir, block):
    port = free_port()
    gw = start_gateway(["-uds-path", os.path.join(tmp_dir, "s.sock"), "-insecure-dev-tcp", "-addr",
                        f"127.0.0.1:{port}", "-observability-json", block])
    gw.wait_for("started")
    assert tcp_listening_ports(gw.proc.pid) == set()
    gw.signal(signal.SIGTERM)
    assert gw.wait() == 0
    assert not [r for r in gw.records() if r.get("level") == "ERROR"]


def test_admin_endpoint_on_the_configured_port(start_gateway, tmp_dir):
    port = free_port()
    gw = start_gateway(["-uds-path", os.path.join(tmp_dir, "s.sock"), "-observability-json",
                        json.dumps({"Metrics": {"Prometheus": {"Port": port}}})])
    gw.wait_for("started")
    assert wait_admin(port, gw).status_code == 200
    assert tcp_listening_ports(gw.proc.pid) == {port}
    text = admin_get(port, "/metrics").text
    assert f'service_name="{SERVICE}"' in text
    gw.signal(signal.SIGTERM)
    assert gw.wait() == 0


def test_busy_admin_port_does_not_stop_the_gateway(start_gateway, tmp_dir, pb):
    pb2, pb2_grpc = pb
    with socket.socket() as blocker:
        blocker.bind(("127.0.0.1", 0))
        blocker.listen()
        port = blocker.getsockname()[1]
        path = os.path.join(tmp_dir, "s.sock")
        gw = start_gateway(["-uds-path", path, "-observability-json",
                            json.dumps({"Metrics": {"Prometheus": {"Port": port}}})])
        record = gw.wait_for("admin endpoint unavailable; metrics will not be scrapable")
        assert record["level"] == "ERROR" and record["error"]
        with grpc.insecure_channel(f"unix:{path}") as channel:
            stub = pb2_grpc.ExternalProcessorStub(channel)
            answers = list(stub.Process(iter([pb2.ProcessingRequest(request_headers=pb2.HttpHeaders())]), timeout=10))
        assert len(answers) == 1
        assert gw.proc.poll() is None
        gw.signal(signal.SIGTERM)
        assert gw.wait() == 0


INVALID_BLOCKS = [
    ("not JSON", "{"),
    ("not an object", "[1]"),
    ("port out of range", '{"Metrics":{"Prometheus":{"Port":65536}}}'),
    ("tracing without a collector", '{"Tracing":{"Enabled":true}}'),
]


@pytest.mark.parametrize("block", [b for _, b in INVALID_BLOCKS], ids=[n for n, _ in INVALID_BLOCKS])
def test_invalid_observability_stops_before_any_socket(start_gateway, tmp_dir, block):
    path = os.path.join(tmp_dir, "s.sock")
    port = free_port()
    gw = start_gateway(["-uds-path", path, "-insecure-dev-tcp", "-addr", f"127.0.0.1:{port}",
                        "-observability-json", block])
    assert gw.wait() == 1
    records = gw.records()
    failed = [r for r in records if r["msg"] == "failed to parse -observability-json"]
    assert len(failed) == 1 and failed[0]["level"] == "ERROR"
    assert failed[0]["error"].startswith("invalid observability") or "Observability" in failed[0]["error"]
    assert "component" not in failed[0]
    assert [r["msg"] for r in records] == ["starting", "failed to parse -observability-json"]
    assert not os.path.exists(path)


def _headers(pb2, headers):
    core = importlib.import_module("gwproto.envoy.config.core.v3.base_pb2")
    return pb2.ProcessingRequest(request_headers=pb2.HttpHeaders(headers=core.HeaderMap(headers=[
        core.HeaderValue(key=k, raw_value=v.encode()) for k, v in headers.items()])))


@pytest.mark.parametrize("fallback", [False, True], ids=["fallback off", "fallback on"])
def test_identity_resolver_follows_the_fallback_option(start_gateway, tmp_dir, pb, fallback):
    pb2, pb2_grpc = pb
    path = os.path.join(tmp_dir, "s.sock")
    args = ["-uds-path", path, "-observability-json", '{"Metrics":{"Enabled":false}}']
    if fallback:
        args.append("-allow-header-fallback")
    gw = start_gateway(args)
    gw.wait_for("started")
    caller = {":method": "POST", ":path": "/v1/chat/completions", "x-namespace": "team", "x-service": "chat"}
    with grpc.insecure_channel(f"unix:{path}") as channel:
        stub = pb2_grpc.ExternalProcessorStub(channel)
        (answer,) = list(stub.Process(iter([_headers(pb2, caller)]), timeout=10))
    if fallback:
        assert answer.WhichOneof("response") == "request_headers"
    else:
        assert answer.WhichOneof("response") == "immediate_response"
        assert answer.immediate_response.body == b'{"error":{"message":"missing_identity","type":"forbidden"}}'
    gw.signal(signal.SIGTERM)
    assert gw.wait() == 0


class SilentCollector:
    """An OTLP metrics receiver that accepts every export and never answers
    (until stopped)."""

    def __init__(self):
        import threading
        from concurrent import futures

        from opentelemetry.proto.collector.metrics.v1 import metrics_service_pb2, metrics_service_pb2_grpc

        release = self.release = threading.Event()
        self.calls = 0
        outer = self

        class Servicer(metrics_service_pb2_grpc.MetricsServiceServicer):
            def Export(self, request, context):
                outer.calls += 1
                release.wait(60)
                return metrics_service_pb2.ExportMetricsServiceResponse()

        self.server = grpc.server(futures.ThreadPoolExecutor(max_workers=4))
        metrics_service_pb2_grpc.add_MetricsServiceServicer_to_server(Servicer(), self.server)
        self.endpoint = f"127.0.0.1:{self.server.add_insecure_port('127.0.0.1:0')}"
        self.server.start()

    def stop(self):
        self.release.set()
        self.server.stop(0)


@pytest.mark.parametrize("collector", ["refused", "silent"])
def test_shutdown_with_a_failing_collector_is_bounded_and_reported(start_gateway, tmp_dir, collector):
    silent = SilentCollector() if collector == "silent" else None
    try:
        endpoint = silent.endpoint if silent else f"127.0.0.1:{free_port()}"
        gw = start_gateway(["-uds-path", os.path.join(tmp_dir, "s.sock"), "-observability-json", json.dumps(
            {"Metrics": {"Prometheus": {"Port": 0}, "OTLP": {"Endpoint": endpoint, "Insecure": True}}})])
        gw.wait_for("started")
        gw.signal(signal.SIGTERM)
        # The final export runs inside the 5-second shutdown deadline.
        assert gw.wait(timeout=15) == 0
        (failed,) = [r for r in gw.records() if r["msg"] == "telemetry shutdown failed"]
        assert failed["level"] == "WARN" and failed["error"]
        if silent:
            assert silent.calls >= 1
    finally:
        if silent:
            silent.stop()
