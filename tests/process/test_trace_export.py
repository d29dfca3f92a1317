"""Spans on the wire: the trace pipeline (set-up, batch processor, OTLP/gRPC
exporter) against a collector built here on the published OTLP modules.

The scenario program (tests/unit/telemetry/trace_export_scenario.cc) drives
one chat request's span work through the real pipeline, shuts it down and
prints the ids it used; the receiver below decodes what arrived."""
import json
import os
import signal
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


# --- the gateway itself: tracing configured by -observability-json --------

CALLER = {":method": "POST", ":path": "/v1/chat/completions", "x-namespace": "team", "x-service": "chat",
          "x-inference-specialization": "general"}
CHAT = b'{"model":"auto","messages":[{"role":"user","content":"hi"}]}'


def _core():
    import importlib
    return importlib.import_module("gwproto.envoy.config.core.v3.base_pb2")


def _request_headers(pb2, headers, cluster_metadata=None):
    from google.protobuf import struct_pb2
    core = _core()
    req = pb2.ProcessingRequest(request_headers=pb2.HttpHeaders(headers=core.HeaderMap(headers=[
        core.HeaderValue(key=k, raw_value=v.encode()) for k, v in headers.items()])))
    if cluster_metadata is not None:
        attrs = struct_pb2.Struct()
        # The upstream filter sees the selected host too (Envoy writes
        # "NULL" for a host without metadata): that marks the stream upstream.
        attrs.update({"xds.cluster_name": "openai_gpt_4o_mini", "xds.upstream_host_metadata": "NULL",
                      "xds.cluster_metadata": {"filter_metadata": {"ostrel.inference": cluster_metadata}}})
        req.attributes["envoy.filters.http.ext_proc"].CopyFrom(attrs)
    return req


def _exchange(stub, messages):
    return list(stub.Process(iter(messages), timeout=15))


def _set_headers(answer):
    out = {}
    for option in answer.request_body.response.header_mutation.set_headers:
        h = option.header
        out[h.key] = h.raw_value.decode() if h.raw_value else h.value
    return out


def _traced_gateway(start_gateway, tmp_dir, endpoint, ratio):
    path = os.path.join(tmp_dir, "gw.sock")
    block = json.dumps({"Metrics": {"Enabled": False},
                        "Tracing": {"Enabled": True, "OTLP": {"Endpoint": endpoint, "Insecure": True},
                                    "SampleRatio": ratio}})
    gw = start_gateway(["-uds-path", path, "-allow-header-fallback", "-log-level", "DEBUG",
                        "-observability-json", block])
    gw.wait_for("started")
    return gw, path


@pytest.mark.parametrize("ratio, inbound, traced", [
    (0, None, False),
    (0, SAMPLED, True),
    (0, UNSAMPLED, False),
    (1, UNSAMPLED, False),
    (1, None, True),
], ids=["ratio 0, no parent", "ratio 0, sampled parent", "ratio 0, unsampled parent",
        "ratio 1, unsampled parent", "ratio 1, no parent"])
def test_gateway_samples_by_the_inbound_parent_and_carries_the_decision_upstream(
        start_gateway, tmp_dir, pb, collector, ratio, inbound, traced):
    pb2, pb2_grpc = pb
    gw, path = _traced_gateway(start_gateway, tmp_dir, collector.endpoint, ratio)
    enabled = gw.wait_for("tracing enabled")
    assert (enabled["endpoint"], enabled["sample_ratio"], enabled["capture_content"]) == (
        collector.endpoint, ratio, False)

    headers = dict(CALLER, **({"traceparent": inbound} if inbound else {}))
    with grpc.insecure_channel(f"unix:{path}") as channel:
        stub = pb2_grpc.ExternalProcessorStub(channel)
        down = _exchange(stub, [_request_headers(pb2, headers),
                                pb2.ProcessingRequest(request_body=pb2.HttpBody(body=CHAT, end_of_stream=True))])
        assert [a.WhichOneof("response") for a in down] == ["request_headers", "request_body"]
        stamped = _set_headers(down[1])
        # The upstream filter's stream sees the stamped headers, as Envoy
        # forwards them to the provider cluster.
        up_headers = {k: v for k, v in stamped.items() if k in ("traceparent", "tracestate", "x-ai-traceparent")}
        up_headers.update({":method": "POST", ":path": "/v1/chat/completions",
                           "x-ai-request-id": stamped.get("x-ai-request-id", "")})
        _exchange(stub, [_request_headers(pb2, up_headers, {"adapter": "openai", "model": "gpt-4o-mini"})])

    # The stamped context: the downstream span's, with the sampling decision.
    parent = stamped["traceparent"]
    assert stamped["x-ai-traceparent"] == parent
    version, trace_hex, span_hex, flags = parent.split("-")
    assert (version, flags) == ("00", "01" if traced else "00")
    if inbound:
        assert trace_hex == INBOUND_TRACE
    admitted = [r for r in gw.records() if r.get("msg") == "request admitted"]
    assert admitted and admitted[0]["trace_id"] == trace_hex

    gw.signal(signal.SIGTERM)
    assert gw.wait() == 0  # the provider's shutdown flushes the span queue
    spans = collector.spans()
    if not traced:
        assert spans == []
        return
    named = {}
    for _, _, span in spans:
        named.setdefault(span.name, []).append(span)
    assert {"extproc.downstream", "identity.resolve", "extproc.upstream"} <= set(named), sorted(named)
    (down_span,) = named["extproc.downstream"]
    (up_span,) = named["extproc.upstream"]
    assert down_span.trace_id.hex() == trace_hex
    assert down_span.parent_span_id.hex() == (INBOUND_SPAN if inbound else "")
    # Same trace through the stamped traceparent: continued, not linked.
    assert up_span.trace_id.hex() == trace_hex
    assert up_span.parent_span_id.hex() == span_hex
    assert not up_span.links
    assert all(s.trace_id.hex() == trace_hex for _, _, s in spans)
    a = attrs(down_span.attributes)
    assert (a["phase"], a["mesh.bind_group"], a["mesh.extproc.processor"]) == (
        "downstream", 2101, "ostrel-inference-gateway")
    assert "invalid_inbound_traceparent" not in a


def test_gateway_links_an_upstream_stream_in_another_trace(start_gateway, tmp_dir, pb, collector):
    """When Envoy starts a new trace for the provider request, only
    x-ai-traceparent ties the two streams: the upstream span is linked."""
    pb2, pb2_grpc = pb
    gw, path = _traced_gateway(start_gateway, tmp_dir, collector.endpoint, 1)
    other = "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01"
    stamped = f"00-{INBOUND_TRACE}-{INBOUND_SPAN}-01"
    with grpc.insecure_channel(f"unix:{path}") as channel:
        stub = pb2_grpc.ExternalProcessorStub(channel)
        for traceparent in (other, "00-zz"):
            _exchange(stub, [_request_headers(pb2, {":method": "POST", ":path": "/v1/chat/completions",
                                                    "traceparent": traceparent, "x-ai-traceparent": stamped},
                                              {"adapter": "openai", "model": "gpt-4o-mini"})])
    gw.signal(signal.SIGTERM)
    assert gw.wait() == 0
    ups = [s for _, _, s in collector.spans() if s.name == "extproc.upstream"]
    assert len(ups) == 2
    by_trace = {s.trace_id.hex(): s for s in ups}
    continued = by_trace.pop("0af7651916cd43dd8448eb211c80319c")
    ((_, fresh),) = by_trace.items()
    for span in (continued, fresh):
        assert [(l.trace_id.hex(), l.span_id.hex(), attrs(l.attributes)) for l in span.links] == [
            (INBOUND_TRACE, INBOUND_SPAN, {"phase": "downstream"})]
    assert "invalid_inbound_traceparent" not in attrs(continued.attributes)
    # A malformed traceparent starts a new root and is marked.
    assert fresh.parent_span_id == b""
    assert attrs(fresh.attributes)["invalid_inbound_traceparent"] is True
