"""Spans on the wire: the trace pipeline (set-up, batch processor, OTLP/gRPC
exporter) against a collector built here on the published OTLP modules.

The scenario program (tests/unit/telemetry/trace_export_scenario.cc) drives
one chat request's span work through the real pipeline, shuts it down and
prints the ids it used; the receiver below decodes what arrived."""
import json
import os
import subprocess
import threading
from concurrent import futures

import grpc
import pytest
from opentelemetry.proto.collector.trace.v1 import trace_service_pb2, trace_service_pb2_grpc
from opentelemetry.proto.trace.v1 import trace_pb2

from tests.support.ports import free_port

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def scenario_bin():
    explicit = os.environ.get("TRACE_SCENARIO_BIN")
    if explicit:
        return explicit
    gateway = os.environ.get("GATEWAY_BIN", os.path.join(ROOT, "build", "src", "cmd", "ostrel-inference-gateway"))
    build = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(gateway))))
    return os.path.join(build, "tests", "unit", "telemetry", "telemetry_trace_scenario")


INBOUND_TRACE = "4bf92f3577b34da6a3ce929d0e0e4736"
INBOUND_SPAN = "00f067aa0ba902b7"
SAMPLED = f"00-{INBOUND_TRACE}-{INBOUND_SPAN}-01"
UNSAMPLED = f"00-{INBOUND_TRACE}-{INBOUND_SPAN}-00"


class Collector(trace_service_pb2_grpc.TraceServiceServicer):
    """An OTLP trace receiver on 127.0.0.1 that keeps every request. With
    `hold`, each export waits until the event is set (a collector that
    accepts the call and never answers)."""

    def __init__(self, hold=None):
        self.requests = []
        self.hold = hold
        self._lock = threading.Lock()
        self.server = grpc.server(futures.ThreadPoolExecutor(max_workers=4))
        trace_service_pb2_grpc.add_TraceServiceServicer_to_server(self, self.server)
        self.port = self.server.add_insecure_port("127.0.0.1:0")
        self.endpoint = f"127.0.0.1:{self.port}"
        self.server.start()

    def Export(self, request, context):
        if self.hold is not None:
            self.hold.wait(30)
        with self._lock:
            self.requests.append(request)
        return trace_service_pb2.ExportTraceServiceResponse()

    def spans(self):
        """(resource, scope, span) for every span received."""
        with self._lock:
            requests = list(self.requests)
        out = []
        for req in requests:
            for rs in req.resource_spans:
                for ss in rs.scope_spans:
                    for span in ss.spans:
                        out.append((rs.resource, ss.scope, span))
        return out

    def by_name(self):
        named = {}
        for _, _, span in self.spans():
            assert span.name not in named, f"span {span.name!r} arrived twice"
            named[span.name] = span
        return named

    def stop(self):
        if self.hold is not None:
            self.hold.set()
        self.server.stop(0)


@pytest.fixture
def collector():
    c = Collector()
    yield c
    c.stop()


def run_scenario(endpoint, ratio, traceparent=None, timeout=30):
    binary = scenario_bin()
    assert os.access(binary, os.X_OK), f"scenario program {binary} is missing; build telemetry_trace_scenario"
    args = [binary, endpoint, str(ratio)] + ([traceparent] if traceparent is not None else [])
    env = dict(os.environ, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "detect_leaks=0"))
    proc = subprocess.run(args, capture_output=True, timeout=timeout, env=env)
    assert proc.returncode == 0, proc.stderr.decode("utf-8", "replace")
    lines = proc.stdout.decode("utf-8", "replace").splitlines()
    records = [json.loads(line) for line in lines]
    return records[-1], records[:-1]


def attrs(items):
    """OTLP key/values as a dict of plain Python values."""
    out = {}
    for kv in items:
        v = kv.value
        kind = v.WhichOneof("value")
        if kind == "array_value":
            out[kv.key] = [x.string_value for x in v.array_value.values]
        else:
            out[kv.key] = getattr(v, kind)
    return out


def split_id(text):
    trace, span = text.split("-")
    return bytes.fromhex(trace), bytes.fromhex(span)


def test_one_request_arrives_whole(collector):
    ids, log = run_scenario(collector.endpoint, 1)
    assert ids["shutdown"] == "", "shutdown must flush what is queued within its deadline"
    enabled = [r for r in log if r["msg"] == "tracing enabled"]
    assert len(enabled) == 1
    assert enabled[0]["component"] == "observability"
    assert (enabled[0]["endpoint"], enabled[0]["sample_ratio"], enabled[0]["capture_content"]) == (
        collector.endpoint, 1, False)

    spans = collector.by_name()
    assert sorted(spans) == ["chat auto", "extproc.downstream", "extproc.upstream", "pii.request"]
    down_trace, down_span = split_id(ids["downstream"])
    up_trace, up_span = split_id(ids["upstream"])
    down, stage, up, call = (spans[n] for n in ("extproc.downstream", "pii.request", "extproc.upstream", "chat auto"))

    # Identity and parentage: the stage and the provider call are children of
    # their stream spans; the two streams are separate traces.
    assert (down.trace_id, down.span_id, down.parent_span_id) == (down_trace, down_span, b"")
    assert (stage.trace_id, stage.parent_span_id) == (down_trace, down_span)
    assert (up.trace_id, up.span_id, up.parent_span_id) == (up_trace, up_span, b"")
    assert (call.trace_id, call.parent_span_id) == (up_trace, up_span)
    assert up_trace != down_trace
    for span in (down, stage, up, call):
        assert span.flags & 0xFF == 1, span.name  # sampled
        assert 0 < span.start_time_unix_nano <= span.end_time_unix_nano, span.name

    assert [down.kind, stage.kind, up.kind, call.kind] == [
        trace_pb2.Span.SPAN_KIND_SERVER, trace_pb2.Span.SPAN_KIND_INTERNAL,
        trace_pb2.Span.SPAN_KIND_SERVER, trace_pb2.Span.SPAN_KIND_CLIENT]

    # Attributes of every value type; the invalid tenant byte arrives as U+FFFD.
    a = attrs(down.attributes)
    assert a["phase"] == "downstream"
    assert a["request_id"] == "req-1"
    assert a["provider"] == "unset"
    assert a["tenant"] == "tenant-\ufffd"
    assert a["mesh.extproc.processor"] == "trace-scenario"
    assert a["mesh.payload.kind"] == "llm"
    assert a["mesh.bind_group"] == 2101
    assert a["gen_ai.request.message_count"] == 2
    assert a["gen_ai.request.message_roles"] == "system,user"
    assert a["gen_ai.request.stream"] is True
    assert a["gen_ai.request.temperature"] == 0.5
    assert (a["outcome"], a["status"], a["http.response.status_code"]) == ("served", "200", 200)
    assert attrs(stage.attributes) == {"stage": "pii_request"}

    c = attrs(call.attributes)
    assert c["gen_ai.operation.name"] == "chat"
    assert c["gen_ai.provider.name"] == "openai"
    assert c["gen_ai.request.model"] == "auto"
    assert c["mesh.bind_group"] == 2102
    assert c["ostrel.ai.response.streaming"] is True
    assert c["ostrel.ai.usage.availability"] == "reported"
    assert c["gen_ai.response.model"] == "gpt-4o-2024-08-06"
    assert (c["gen_ai.usage.input_tokens"], c["gen_ai.usage.output_tokens"], c["gen_ai.usage.total_tokens"]) == (
        12, 30, 42)
    assert (c["gen_ai.response.id"], c["gen_ai.response.finish_reason"]) == ("chatcmpl-abc", "stop")

    # Events, links and status.
    assert [(e.name, e.time_unix_nano, len(e.attributes)) for e in call.events] == [
        ("gen_ai.first_token", 1700000000250000000, 0)]
    assert len(up.links) == 1
    link = up.links[0]
    assert (link.trace_id, link.span_id) == (down_trace, down_span)
    assert attrs(link.attributes) == {"phase": "downstream"}
    assert not down.links and not call.links
    assert stage.status.code == trace_pb2.Status.STATUS_CODE_ERROR
    assert stage.status.message == 'pii: detector "email": blocked'
    for span in (down, up, call):
        assert span.status.code == trace_pb2.Status.STATUS_CODE_UNSET, span.name

    # The resource and the instrumentation scope on every batch.
    for resource, scope, _ in collector.spans():
        r = attrs(resource.attributes)
        assert (r["service.name"], r["service.version"], r["service.commit"]) == ("trace-scenario", "1.2.3", "unset")
        assert scope.name
        assert scope.version == ""


@pytest.mark.parametrize("ratio, traceparent, want", [
    # Ratio 0: only a request whose inbound traceparent is sampled is traced;
    # the upstream stream starts a trace of its own and is dropped.
    (0, None, []),
    (0, SAMPLED, ["extproc.downstream", "pii.request"]),
    (0, UNSAMPLED, []),
    (0, "00-00000000000000000000000000000000-00f067aa0ba902b7-01", []),
    # Ratio 1: an unsampled parent still wins; everything else is traced.
    (1, UNSAMPLED, ["chat auto", "extproc.upstream"]),
    (1, SAMPLED, ["chat auto", "extproc.downstream", "extproc.upstream", "pii.request"]),
])
def test_sampling_follows_the_inbound_parent(collector, ratio, traceparent, want):
    ids, _ = run_scenario(collector.endpoint, ratio, traceparent)
    assert ids["shutdown"] == ""
    spans = collector.by_name()
    assert sorted(spans) == want
    down = spans.get("extproc.downstream")
    if down is not None and traceparent == SAMPLED:
        assert down.trace_id.hex() == INBOUND_TRACE
        assert down.parent_span_id.hex() == INBOUND_SPAN
        assert down.flags & 0x300 == 0x300  # the parent is remote
    # Sampled or not, the downstream span joins a usable inbound trace.
    if traceparent in (SAMPLED, UNSAMPLED):
        assert ids["downstream"].startswith(INBOUND_TRACE + "-")


def test_an_unreachable_collector_is_reported_and_does_not_hold_shutdown():
    endpoint = f"127.0.0.1:{free_port()}"
    ids, log = run_scenario(endpoint, 1)
    assert ids["shutdown"].startswith("otlp trace export: rpc error: code = Unavailable"), ids["shutdown"]
    errors = [r for r in log if r["msg"] == "telemetry export error"]
    assert errors and errors[0]["level"] == "WARN"
    assert errors[0]["error"].startswith("otlp trace export: rpc error: code = Unavailable")


def test_a_collector_that_never_answers_costs_at_most_the_shutdown_deadline():
    hold = threading.Event()
    hung = Collector(hold=hold)
    try:
        # The scenario gives its shutdown 5 s; the subprocess limit only
        # catches a shutdown that ignores its deadline altogether.
        ids, _ = run_scenario(hung.endpoint, 1, timeout=25)
    finally:
        hung.stop()
    # Either the processor's wait or the export call's own deadline (the
    # same instant) ends it first.
    assert ids["shutdown"] in ("telemetry: shut down span processor: deadline exceeded",
                               "otlp trace export: rpc error: code = DeadlineExceeded desc = Deadline Exceeded"), \
        ids["shutdown"]
