"""Metrics pushed over OTLP/gRPC to a receiver built here on the published
OTLP modules: every instrument kind arrives with its attributes, units and
the resource, on the periodic schedule and once more at shutdown."""
import os
import threading
from concurrent import futures

import grpc
import pytest
from opentelemetry.proto.collector.metrics.v1 import metrics_service_pb2, metrics_service_pb2_grpc
from opentelemetry.proto.metrics.v1 import metrics_pb2

from tests.process.metrics_scenario import Scenario

CUMULATIVE = metrics_pb2.AggregationTemporality.AGGREGATION_TEMPORALITY_CUMULATIVE


class Receiver(metrics_service_pb2_grpc.MetricsServiceServicer):
    def __init__(self):
        self.requests = []
        self.cond = threading.Condition()
        self.server = grpc.server(futures.ThreadPoolExecutor(max_workers=2))
        metrics_service_pb2_grpc.add_MetricsServiceServicer_to_server(self, self.server)
        self.port = self.server.add_insecure_port("127.0.0.1:0")
        self.endpoint = f"127.0.0.1:{self.port}"
        self.server.start()

    def Export(self, request, context):
        with self.cond:
            self.requests.append(request)
            self.cond.notify_all()
        return metrics_service_pb2.ExportMetricsServiceResponse()

    def wait(self, n, timeout=20):
        with self.cond:
            assert self.cond.wait_for(lambda: len(self.requests) >= n, timeout), (
                f"{len(self.requests)} exports arrived, wanted {n}")
            return list(self.requests)

    def stop(self):
        self.server.stop(0)


def attrs(kvs):
    out = {}
    for kv in kvs:
        assert kv.value.WhichOneof("value") == "string_value", kv
        out[kv.key] = kv.value.string_value
    return out


def by_name(request):
    assert len(request.resource_metrics) == 1
    rm = request.resource_metrics[0]
    assert len(rm.scope_metrics) == 1
    return rm.resource, rm.scope_metrics[0].scope, {m.name: m for m in rm.scope_metrics[0].metrics}


@pytest.fixture
def receiver():
    r = Receiver()
    yield r
    r.stop()


def test_every_instrument_kind_arrives(receiver):
    scenario = Scenario({"Metrics": {"Prometheus": {"Port": 0},
                                     "OTLP": {"Endpoint": receiver.endpoint, "Insecure": True}}},
                        env={"OTEL_METRIC_EXPORT_INTERVAL": "300",
                             "OTEL_RESOURCE_ATTRIBUTES": "deployment.environment=test,service.name=overridden"})
    try:
        receiver.wait(2)  # two periodic exports
        assert scenario.stop() == ""
    finally:
        scenario.kill()
    push = [r for r in scenario.records() if r.get("msg") == "otlp metrics push enabled"]
    assert len(push) == 1 and push[0]["endpoint"] == receiver.endpoint

    # The last export (at shutdown) holds everything recorded.
    resource, scope, metrics = by_name(receiver.requests[-1])
    res = attrs(resource.attributes)
    assert res["service.name"] == "metrics-scenario", "the gateway's attributes win over the environment's"
    assert (res["service.version"], res["service.commit"]) == ("1.2.3-test", "c0ffee")
    assert res["deployment.environment"] == "test"
    assert scope.name == "ostrel-inference-gateway" and scope.version == ""

    # Integer counter: a monotonic cumulative sum.
    m = metrics["gateway.requests"]
    assert m.WhichOneof("data") == "sum" and m.unit == "" and m.description
    assert m.sum.is_monotonic and m.sum.aggregation_temporality == CUMULATIVE
    points = {attrs(p.attributes)["outcome"]: p for p in m.sum.data_points}
    assert attrs(points["served"].attributes) == {"outcome": "served", "status": "200", "provider": "openai",
                                                  "model": "gpt-4o-mini", "tenant": "acme"}
    assert points["served"].as_int == 1 and points["error"].as_int == 1
    assert attrs(points["error"].attributes)["tenant"] == "unset"
    assert points["served"].start_time_unix_nano < points["served"].time_unix_nano

    # Up-down counter: a non-monotonic sum.
    m = metrics["gateway.requests.in_flight"]
    assert m.WhichOneof("data") == "sum" and not m.sum.is_monotonic
    assert [p.as_int for p in m.sum.data_points] == [1]

    # Double histogram in seconds, with min and max.
    m = metrics["gateway.stage.duration"]
    assert m.WhichOneof("data") == "histogram" and m.unit == "s"
    assert m.histogram.aggregation_temporality == CUMULATIVE
    (p,) = m.histogram.data_points
    assert attrs(p.attributes) == {"stage": "classify"}
    assert p.count == 2 and abs(p.sum - 0.042) < 1e-9
    assert (p.min, p.max) == (0.002, 0.04)
    assert list(p.explicit_bounds) == [0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5,
                                       10, 30, 60]
    assert sum(p.bucket_counts) == 2 and len(p.bucket_counts) == 17
    assert p.bucket_counts[2] == 1 and p.bucket_counts[6] == 1

    # Integer histograms in bytes and tokens, each with its own layout.
    m = metrics["gateway.request.body"]
    assert m.unit == "By" and len(m.histogram.data_points[0].explicit_bounds) == 9
    assert m.histogram.data_points[0].sum == 5000
    m = metrics["gen_ai.client.token.usage"]
    assert m.unit == "{token}"
    tokens = {attrs(p.attributes)["gen_ai.token.type"]: p for p in m.histogram.data_points}
    assert (tokens["input"].sum, tokens["output"].sum) == (120, 30)
    assert attrs(tokens["input"].attributes) == {
        "gen_ai.operation.name": "chat", "gen_ai.provider.name": "openai", "gen_ai.request.model": "gpt-4o-mini",
        "gen_ai.response.model": "gpt-4o-mini", "tenant": "acme", "gen_ai.token.type": "input"}
    assert len(tokens["input"].explicit_bounds) == 12

    # Observable gauges: the build and, once activated, the policy version.
    m = metrics["gateway.build.info"]
    assert m.WhichOneof("data") == "gauge"
    (p,) = m.gauge.data_points
    assert attrs(p.attributes) == {"version": "1.2.3-test", "commit": "c0ffee"} and p.as_int == 1
    (p,) = metrics["gateway.policy.version.info"].gauge.data_points
    assert attrs(p.attributes) == {"hash": "sha256:0123abcd", "kind": "listener_metadata"} and p.as_int == 1

    # Nothing is sent for instruments that recorded nothing.
    assert "gateway.retries" not in metrics


def test_the_last_export_happens_at_shutdown(receiver):
    # The default 60-second interval never elapses: only the shutdown exports.
    scenario = Scenario({"Metrics": {"Prometheus": {"Port": 0},
                                     "OTLP": {"Endpoint": receiver.endpoint, "Insecure": True}}})
    try:
        assert receiver.requests == []
        assert scenario.stop() == ""
    finally:
        scenario.kill()
    assert len(receiver.wait(1)) == 1
    _, _, metrics = by_name(receiver.requests[0])
    assert "gateway.requests" in metrics


def scraped_gauge(port, name):
    import re
    import urllib.request
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=5) as res:
        text = res.read().decode()
    m = re.search(rf"^{name}(?:{{[^}}]*}})? (\d+)$", text, re.M)
    assert m, f"{name} not exposed:\n{text}"
    return int(m.group(1))


def test_an_unreachable_collector_fails_only_the_shutdown():
    from tests.support.ports import free_port
    admin = free_port()
    scenario = Scenario({"Metrics": {"Prometheus": {"Port": admin},
                                     "OTLP": {"Endpoint": f"127.0.0.1:{free_port()}", "Insecure": True}}},
                        env={"OTEL_METRIC_EXPORT_INTERVAL": "200", "OTEL_METRIC_EXPORT_TIMEOUT": "500"})
    try:
        scenario.wait_for(lambda r: r.get("msg") == "telemetry export error", "export error record")
        # Every failed push is counted where the scrape and the alert rules
        # can see it, not only logged.
        assert scraped_gauge(admin, "gateway_telemetry_errors") >= 1
        err = scenario.stop()
    finally:
        scenario.kill()
    assert "otlp metric export" in err
    rec = next(r for r in scenario.records() if r.get("msg") == "telemetry export error")
    assert rec["level"] == "WARN" and "otlp metric export" in rec["error"]
