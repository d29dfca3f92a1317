"""What the gateway relies on Envoy to do, checked against the real Envoy.

These tests put the recording ext_proc server (extproc_capture.py) where the
gateway would be, so they show Envoy's side of the contract on its own: the
shape of the attributes on each filter, the headers each filter sees, route
re-selection after clear_route_cache, the STREAMED mode override, immediate
responses and body replacement. A new Envoy that behaves differently fails
here first. docs/envoy-notes.md explains the findings.
"""
from __future__ import annotations

import http.client
import json
import subprocess
import threading

import pytest
from google.protobuf import text_format

from tests.e2e import bootstrap
from tests.e2e import harness
from tests.e2e.clients import curl
from tests.e2e.harness import CALLER_XFCC, GEMINI_MODEL, OPENAI_MODEL
from tests.e2e.extproc_capture import base_pb2, headers_of, pb, set_header, streamed_response_body
from tests.e2e.mock_providers import Reply, openai_stream, sse_frame

ATTRIBUTES_KEY = "envoy.filters.http.ext_proc"
CHAT = json.dumps({"model": OPENAI_MODEL, "messages": [{"role": "user", "content": "hi"}]}).encode()


def is_upstream(stream) -> bool:
    """The capture server's own way to tell the filters apart: only the
    upstream filter is asked for xds.cluster_name in these bootstraps."""
    first = stream.messages[0]
    return any("xds.cluster_name" in s.fields for s in first.attributes.values())


def role_of(stream, request) -> str:
    if request.WhichOneof("request") == "request_headers":
        stream.state["role"] = "upstream" if is_upstream(stream) else "downstream"
        stream.state["headers"] = headers_of(request.request_headers)
    return stream.state["role"]


def split(streams):
    down = [s for s in streams if not is_upstream(s)]
    up = [s for s in streams if is_upstream(s)]
    return down, up


def parse_metadata(text: str):
    """Strict text-format parse into our own Metadata message."""
    md = base_pb2.Metadata()
    text_format.Parse(text, md)
    return md


def wait_streams(stack, count: int):
    return harness.wait_for(
        f"{count} ext_proc streams closed",
        lambda: (lambda s: s if len(s) >= count and all(x.messages and x.kinds()[-1].startswith("response") for x in s) else None)(
            stack.capture.snapshot()
        ),
        timeout=10,
    )


# --- attributes ----------------------------------------------------------------

def test_attributes_arrive_as_metadata_text_keyed_by_filter_name(capture_stack, mocks):
    stack = capture_stack(
        pii='{"detectors":[]}',
        body_model_routing=True,
        backends=[
            bootstrap.Backend("openai_host", mocks.openai.port, "openai", OPENAI_MODEL,
                              host_metadata={"adapter": "openai", "model": "host-model"}),
            bootstrap.Backend("gemini_plain", mocks.gemini.port, "gemini", GEMINI_MODEL),
        ],
    )
    for model in (OPENAI_MODEL, GEMINI_MODEL):
        assert curl(stack.url, CHAT, {"x-inference-model": model}).status in (200, 404)
    down, up = split(wait_streams(stack, 4))
    assert len(down) == 2 and len(up) == 2

    for stream in down + up:
        first = stream.messages[0]
        assert first.WhichOneof("request") == "request_headers"
        assert list(first.attributes.keys()) == [ATTRIBUTES_KEY]
        # Attributes come with the request headers only.
        assert all(not m.attributes for m in stream.messages[1:])
        listener = first.attributes[ATTRIBUTES_KEY].fields["xds.listener_metadata"]
        assert listener.WhichOneof("kind") == "string_value"
        policy = parse_metadata(listener.string_value).filter_metadata["ostrel.inference.policy"]
        assert policy.fields["pii"].string_value == '{"detectors":[]}'
        assert policy.fields["body_model_routing"].bool_value is True

    # The downstream filter is asked for the listener metadata only.
    for stream in down:
        assert set(stream.messages[0].attributes[ATTRIBUTES_KEY].fields) == {"xds.listener_metadata"}

    by_cluster = {s.messages[0].attributes[ATTRIBUTES_KEY].fields["xds.cluster_name"].string_value: s for s in up}
    assert set(by_cluster) == {"openai_host", "gemini_plain"}
    for cluster, adapter, model, host_model in (
        ("openai_host", "openai", OPENAI_MODEL, "host-model"),
        ("gemini_plain", "gemini", GEMINI_MODEL, None),
    ):
        fields = by_cluster[cluster].messages[0].attributes[ATTRIBUTES_KEY].fields
        ns = parse_metadata(fields["xds.cluster_metadata"].string_value).filter_metadata["ostrel.inference"]
        assert (ns.fields["adapter"].string_value, ns.fields["model"].string_value) == (adapter, model)
        host = fields["xds.upstream_host_metadata"].string_value
        if host_model is None:
            # An endpoint without metadata is reported as the text NULL, which
            # is not valid Metadata text.
            assert host == "NULL"
            with pytest.raises(text_format.ParseError):
                parse_metadata(host)
        else:
            hns = parse_metadata(host).filter_metadata["ostrel.inference"]
            assert hns.fields["model"].string_value == host_model


@pytest.mark.parametrize(
    "route_headers, sees_cluster",
    [
        ({"x-inference-model": OPENAI_MODEL}, True),
        ({"x-inference-specialization": "fast"}, True),
        ({}, False),
    ],
    ids=["client-model-header", "specialization-header", "no-routing-header"],
)
def test_downstream_filter_sees_the_cluster_once_headers_select_a_route(capture_stack, mocks, route_headers, sees_cluster):
    """Asked for the backend attributes, the downstream filter gets them as
    soon as the request headers alone select a route. That is why the
    bootstrap asks the downstream filter for xds.listener_metadata only."""
    backends = [bootstrap.Backend("openai_main", mocks.openai.port, "openai", OPENAI_MODEL, specialization="fast")]
    stack = capture_stack(backends=backends, downstream_attributes=bootstrap.ALL_ATTRIBUTES)
    curl(stack.url, CHAT, route_headers)
    streams = harness.wait_for("downstream stream", lambda: stack.capture.snapshot() or None, timeout=10)
    fields = streams[0].messages[0].attributes[ATTRIBUTES_KEY].fields
    # A listener without metadata still answers, with an empty text.
    assert fields["xds.listener_metadata"].string_value == ""
    if sees_cluster:
        assert fields["xds.cluster_name"].string_value == "openai_main"
        ns = parse_metadata(fields["xds.cluster_metadata"].string_value).filter_metadata["ostrel.inference"]
        assert ns.fields["adapter"].string_value == "openai"
        # No host is chosen before the router runs.
        assert "xds.upstream_host_metadata" not in fields
    else:
        assert not {"xds.cluster_name", "xds.cluster_metadata", "xds.upstream_host_metadata"} & set(fields)


# --- headers -------------------------------------------------------------------

@pytest.mark.parametrize(
    "client_headers, want_request_id",
    [({}, None), ({"x-request-id": "client-chosen-id"}, "client-chosen-id")],
    ids=["generated", "client-supplied"],
)
def test_request_id_and_attempt_count_on_each_filter(capture_stack, mocks, client_headers, want_request_id):
    stack = capture_stack()
    headers = {"x-inference-model": OPENAI_MODEL, "x-envoy-attempt-count": "7", **client_headers}
    assert curl(stack.url, CHAT, headers).status == 200
    (down,), (up,) = split(wait_streams(stack, 2))
    dh, uh = down.request_headers(), up.request_headers()
    assert dh["x-request-id"] == uh["x-request-id"] == mocks.openai.requests()[0].headers["x-request-id"]
    if want_request_id:
        # A client's x-request-id from a loopback peer is kept as is.
        assert dh["x-request-id"] == want_request_id
    else:
        # Envoy's own ids are UUIDs, not 32 hex digits.
        assert len(dh["x-request-id"]) == 36 and dh["x-request-id"].count("-") == 4
    # The client's forged attempt count reaches the downstream filter; the
    # router overwrites it for the upstream filter (include_request_attempt_count).
    assert dh["x-envoy-attempt-count"] == "7"
    assert uh["x-envoy-attempt-count"] == "1"
    assert "x-envoy-expected-rq-timeout-ms" in uh and "x-envoy-expected-rq-timeout-ms" not in dh
    # Values arrive in raw_value, never in value.
    for stream in (down, up):
        hs = stream.first("request_headers").request_headers.headers.headers
        assert hs and all(h.raw_value and not h.value for h in hs)


def test_each_retry_opens_its_own_upstream_stream(capture_stack, mocks):
    backends = [bootstrap.Backend("openai_retry", mocks.openai.port, "openai", OPENAI_MODEL)]
    routes = [bootstrap.Route("x-inference-model", OPENAI_MODEL, "openai_retry", retries=1)]
    stack = capture_stack(backends=backends, routes=routes)
    mocks.openai.queue(Reply.json({"error": {"message": "busy"}}, status=503))
    answer = curl(stack.url, CHAT, {"x-inference-model": OPENAI_MODEL})
    assert answer.status == 200 and len(mocks.openai.requests()) == 2
    down, up = split(wait_streams(stack, 3))
    assert len(down) == 1
    assert [s.request_headers()["x-envoy-attempt-count"] for s in up] == ["1", "2"]
    # Every attempt's stream carries the host attribute the role rule needs.
    assert all("xds.upstream_host_metadata" in s.attributes()[ATTRIBUTES_KEY] for s in up)
    # The failed attempt's stream runs through to its 503 body; the
    # downstream filter only sees the final answer.
    assert headers_of(up[0].first("response_headers").response_headers)[":status"] == "503"
    assert up[0].kinds() == ["request_headers", "request_body", "response_headers", "response_body"]
    assert headers_of(down[0].first("response_headers").response_headers)[":status"] == "200"


@pytest.mark.parametrize("mode, forwarded", [("ALWAYS_FORWARD_ONLY", True), ("SANITIZE", False)])
def test_client_cert_header_forwarding(capture_stack, mode, forwarded):
    stack = capture_stack(forward_client_cert=mode)
    curl(stack.url, CHAT, {"x-inference-model": OPENAI_MODEL, "x-forwarded-client-cert": CALLER_XFCC})
    (down,), _ = split(wait_streams(stack, 2))
    assert (down.request_headers().get("x-forwarded-client-cert") == CALLER_XFCC) is forwarded


# --- route re-selection ----------------------------------------------------------

@pytest.mark.parametrize(
    "client_model, clear, lands_on",
    [
        (None, True, "gemini"),  # no route at first; the promoted header finds one
        (OPENAI_MODEL, True, "gemini"),  # a route chosen from the client's header is replaced
        (OPENAI_MODEL, False, "openai"),  # without clearing, the first choice stays
    ],
    ids=["no-initial-route", "replaces-client-route", "no-clear-keeps-route"],
)
def test_clear_route_cache_reselects_route_by_model_header(capture_stack, mocks, client_model, clear, lands_on):
    def respond(stream, request):
        if role_of(stream, request) == "downstream" and request.WhichOneof("request") == "request_body":
            return pb.ProcessingResponse(request_body=pb.BodyResponse(response=pb.CommonResponse(
                header_mutation=pb.HeaderMutation(set_headers=[set_header("x-inference-model", GEMINI_MODEL)]),
                clear_route_cache=clear,
            )))
        return None

    stack = capture_stack(respond=respond)
    headers = {"x-inference-model": client_model} if client_model else {}
    curl(stack.url, CHAT, headers)
    target = getattr(mocks, lands_on)
    other = mocks.openai if lands_on == "gemini" else mocks.gemini
    assert len(target.requests()) == 1 and not other.requests()
    assert target.requests()[0].headers["x-inference-model"] == GEMINI_MODEL
    _, (up,) = split(wait_streams(stack, 2))
    cluster = up.messages[0].attributes[ATTRIBUTES_KEY].fields["xds.cluster_name"].string_value
    assert cluster.startswith(lands_on)


# --- request and response mutations ------------------------------------------------

def test_upstream_filter_rewrites_path_and_body(capture_stack, mocks):
    """What the gateway does for a Gemini backend: new :path, new body, new
    content-length, internal headers removed."""
    new_body = json.dumps({"contents": [{"role": "user", "parts": [{"text": "hi"}]}]}).encode()
    path = f"/v1beta/models/{GEMINI_MODEL}:streamGenerateContent?alt=sse"

    def respond(stream, request):
        if role_of(stream, request) == "upstream" and request.WhichOneof("request") == "request_body":
            return pb.ProcessingResponse(request_body=pb.BodyResponse(response=pb.CommonResponse(
                header_mutation=pb.HeaderMutation(
                    set_headers=[set_header(":path", path), set_header("content-length", str(len(new_body)))],
                    remove_headers=["x-ai-tenant"],
                ),
                body_mutation=pb.BodyMutation(body=new_body),
            )))
        return None

    stack = capture_stack(respond=respond)
    answer = curl(stack.url, CHAT, {"x-inference-model": GEMINI_MODEL, "x-ai-tenant": "acme/team"})
    assert answer.status == 200 and answer.headers["content-type"] == "text/event-stream"
    (got,) = mocks.gemini.requests()
    assert got.path == path and got.body == new_body
    assert got.headers["content-length"] == str(len(new_body)) and "x-ai-tenant" not in got.headers
    assert b'"finishReason":"STOP"' in answer.body


@pytest.mark.parametrize("drop_content_length, status", [(True, 200), (False, 500)], ids=["dropped", "kept"])
def test_whole_upstream_body_replacement_needs_content_length_removed(capture_stack, drop_content_length, status):
    """A replaced whole body of another length only reaches the client when
    the response headers answer removed content-length; otherwise Envoy
    answers 500."""
    replacement = b'{"replaced":true}'

    def respond(stream, request):
        if role_of(stream, request) != "upstream":
            return None
        kind = request.WhichOneof("request")
        if kind == "response_headers" and drop_content_length:
            return pb.ProcessingResponse(response_headers=pb.HeadersResponse(response=pb.CommonResponse(
                header_mutation=pb.HeaderMutation(remove_headers=["content-length"]))))
        if kind == "response_body":
            return pb.ProcessingResponse(response_body=pb.BodyResponse(response=pb.CommonResponse(
                body_mutation=pb.BodyMutation(body=replacement))))
        return None

    stack = capture_stack(respond=respond)
    answer = curl(stack.url, CHAT, {"x-inference-model": OPENAI_MODEL})
    assert answer.status == status
    if status == 200:
        assert answer.body == replacement


def test_provider_key_added_after_the_gateway_filter(capture_stack, mocks):
    """How a deployment adds provider API keys: an upstream header_mutation
    filter after the ext_proc filter, reading Envoy's environment. The
    provider gets the key; the gateway's stream never sees it."""
    backends = [bootstrap.Backend("openai_keyed", mocks.openai.port, "openai", OPENAI_MODEL,
                                  provider_headers={"authorization": "Bearer %ENVIRONMENT(E2E_PROVIDER_KEY)%"})]
    stack = capture_stack(backends=backends, envoy_env={"E2E_PROVIDER_KEY": "sk-e2e-secret"})
    assert curl(stack.url, CHAT, {"x-inference-model": OPENAI_MODEL}).status == 200
    assert mocks.openai.requests()[0].headers["authorization"] == "Bearer sk-e2e-secret"
    for stream in wait_streams(stack, 2):
        assert "authorization" not in stream.request_headers()


@pytest.mark.parametrize(
    "buffer_limit, request_status, response_status",
    [(None, 413, 200), (8 << 20, 200, 200)],
    ids=["default-limit", "raised-limit"],
)
def test_buffered_bodies_are_capped_by_connection_buffer_limit(capture_stack, mocks, buffer_limit,
                                                                request_status, response_status):
    """A BUFFERED request body must fit the listener's buffer limit (1 MiB
    unless raised): a larger one is refused with 413, by the buffer filter
    in front of the downstream filter. A whole answer is held to the
    per-request limit instead (256 MiB, raised so that a fast provider's
    stream never sets off Envoy's flow control), so one past the
    connection limit still reaches the client."""
    stack = capture_stack(buffer_limit=buffer_limit)
    big = json.dumps({"model": OPENAI_MODEL, "messages": [{"role": "user", "content": "x" * 1_500_000}]}).encode()
    sent = curl(stack.url, big, {"x-inference-model": OPENAI_MODEL})
    assert sent.status == request_status
    if request_status == 200:
        assert mocks.openai.requests()[-1].body == big
    answer = {"id": "x", "pad": "y" * 1_500_000}
    mocks.openai.queue(Reply.json(answer))
    got = curl(stack.url, CHAT, {"x-inference-model": OPENAI_MODEL}, check=False)
    if response_status == 200:
        assert got.status == 200 and json.loads(got.body) == answer
    else:
        assert got.status == 500 or got.status == 0


@pytest.mark.parametrize("side", ["downstream", "upstream"])
def test_immediate_response_reaches_client_unchanged(capture_stack, mocks, side):
    from gwproto.envoy.type.v3 import http_status_pb2

    body = '{"error":{"message":"missing_identity — test","type":"forbidden"}}'.encode()

    def respond(stream, request):
        if role_of(stream, request) == side and request.WhichOneof("request") == "request_headers":
            return pb.ProcessingResponse(immediate_response=pb.ImmediateResponse(
                status=http_status_pb2.HttpStatus(code=403),
                headers=pb.HeaderMutation(set_headers=[set_header("content-type", "application/json")]),
                body=body,
            ))
        return None

    stack = capture_stack(respond=respond)
    answer = curl(stack.url, CHAT, {"x-inference-model": OPENAI_MODEL})
    assert (answer.status, answer.headers["content-type"], answer.body) == (403, "application/json", body)
    assert not mocks.openai.requests()
    name = "http.inference.ext_proc.downstream" if side == "downstream" else "cluster.openai_gpt_4o_mini.ext_proc.upstream"
    assert stack.admin.stats(name + ".immediate_responses_sent")[name + ".immediate_responses_sent"] == 1


@pytest.mark.parametrize("failure, status", [("unreachable", 500), ("grpc-error", 500), ("too-slow", 504)])
def test_client_status_when_the_processor_fails(capture_stack, workspace, mocks, failure, status):
    """With failure_mode_allow false, a processor that cannot answer fails
    the request: 500 when unreachable or when its stream ends with an error,
    504 after message_timeout."""

    def respond(stream, request):
        if failure == "grpc-error":
            raise RuntimeError("processor failure")
        if failure == "too-slow":
            threading.Event().wait(1.5)
        return None

    stack = capture_stack(respond=respond, message_timeout="0.3s")
    if failure == "unreachable":
        stack.capture.stop()
    got = curl(stack.url, CHAT, {"x-inference-model": OPENAI_MODEL})
    assert (got.status, got.body) == (status, b"")
    assert not mocks.openai.requests()


# --- streaming ---------------------------------------------------------------------

def _read_first_event(resp) -> bytes:
    line = b""
    while not line.startswith(b"data:"):
        line = resp.readline()
        assert line, "stream ended before the first event"
    return line


@pytest.mark.parametrize("override", [True, False], ids=["mode-override", "buffered"])
def test_mode_override_streams_upstream_response(capture_stack, mocks, override):
    """With the STREAMED override the client reads the first event while the
    provider still holds back the rest; without it the upstream filter gets
    the whole answer in one message."""

    def respond(stream, request):
        if override and role_of(stream, request) == "upstream" and request.WhichOneof("request") == "response_headers":
            return pb.ProcessingResponse(
                response_headers=pb.HeadersResponse(response=pb.CommonResponse(
                    header_mutation=pb.HeaderMutation(remove_headers=["content-length"]))),
                mode_override=streamed_response_body(),
            )
        if override and role_of(stream, request) == "upstream" and request.WhichOneof("request") == "response_body":
            # Replace every chunk, as the gateway's stream decoder does.
            return pb.ProcessingResponse(response_body=pb.BodyResponse(response=pb.CommonResponse(
                body_mutation=pb.BodyMutation(body=request.response_body.body.replace(b"chatcmpl", b"CHUNK")))))
        return None

    stack = capture_stack(respond=respond)
    gate = threading.Event()
    frames = openai_stream(OPENAI_MODEL, ["a", "b", "c"], include_usage=True)
    reply = Reply.sse(frames, gate=gate, gate_after=1, gate_timeout=3.0 if not override else 10.0)
    mocks.openai.queue(reply)

    conn = http.client.HTTPConnection("127.0.0.1", stack.port, timeout=20)
    try:
        conn.request("POST", "/v1/chat/completions", CHAT, {"x-inference-model": OPENAI_MODEL, "content-type": "application/json"})
        resp = conn.getresponse()
        first = _read_first_event(resp)
        gate.set()
        rest = resp.read()
    finally:
        conn.close()
    assert reply.gate_timed_out is (not override)
    received = first + rest
    if override:
        assert b"CHUNK-mock-1" in first
        assert received.replace(b"\n", b"") == b"".join(frames).replace(b"chatcmpl", b"CHUNK").replace(b"\n", b"")
    _, (up,) = split(wait_streams(stack, 2))
    bodies = [m.response_body for m in up.messages if m.WhichOneof("request") == "response_body"]
    if override:
        # A message per read from the provider: the held-back first frame
        # alone, the rest however the socket delivered it (chunk boundaries
        # are not kept); only the last one ends the stream, with or without
        # data of its own.
        assert bodies[0].body == frames[0] and len(bodies) >= 2
        assert b"".join(b.body for b in bodies) == b"".join(frames)
        assert not any(b.end_of_stream for b in bodies[:-1])
        assert bodies[-1].end_of_stream
        assert bodies[-1].end_of_stream and bodies[-1].body == b""
    else:
        assert len(bodies) == 1 and bodies[0].end_of_stream and bodies[0].body == b"".join(frames)


def test_streamed_override_can_deliver_whole_answer_in_one_message(capture_stack, mocks):
    """An answer that arrives in one read comes as one message with
    end_of_stream set, even after the STREAMED override. (A chunked answer
    does the same when its last chunk and its end arrive together, which
    depends on timing.)"""

    def respond(stream, request):
        if role_of(stream, request) == "upstream" and request.WhichOneof("request") == "response_headers":
            return pb.ProcessingResponse(response_headers=pb.HeadersResponse(), mode_override=streamed_response_body())
        return None

    stack = capture_stack(respond=respond)
    frames = openai_stream(OPENAI_MODEL, ["a"], include_usage=False)
    mocks.openai.queue(Reply(headers={"content-type": "text/event-stream"}, body=b"".join(frames)))
    assert curl(stack.url, CHAT, {"x-inference-model": OPENAI_MODEL}).body == b"".join(frames)
    _, (up,) = split(wait_streams(stack, 2))
    bodies = [m.response_body for m in up.messages if m.WhichOneof("request") == "response_body"]
    assert [(b.body, b.end_of_stream) for b in bodies] == [(b"".join(frames), True)]


def test_downstream_filter_gets_streamed_chunks(capture_stack, mocks):
    def respond(stream, request):
        if role_of(stream, request) == "upstream" and request.WhichOneof("request") == "response_headers":
            return pb.ProcessingResponse(response_headers=pb.HeadersResponse(), mode_override=streamed_response_body())
        return None

    stack = capture_stack(respond=respond)
    frames = [sse_frame({"n": i}) for i in range(4)]
    mocks.openai.queue(Reply.sse(frames, delay=0.05))
    answer = curl(stack.url, CHAT, {"x-inference-model": OPENAI_MODEL})
    assert answer.body == b"".join(frames)
    (down,), _ = split(wait_streams(stack, 2))
    bodies = [m.response_body for m in down.messages if m.WhichOneof("request") == "response_body"]
    assert len(bodies) >= 2, "downstream filter got the stream in one piece"
    assert b"".join(b.body for b in bodies) == b"".join(frames)
    assert bodies[-1].end_of_stream


def test_bootstraps_validate(workspace, mocks):
    for name, kwargs in {
        "plain": {},
        "policy": {"pii": '{"detectors":[]}', "body_model_routing": True},
        "host-metadata": {"backends": [bootstrap.Backend("b", mocks.openai.port, None, None, host_metadata={"adapter": "openai"})]},
    }.items():
        kwargs.setdefault("backends", [bootstrap.Backend("b", mocks.openai.port, "openai", "m")])
        path = bootstrap.write(
            f"{workspace.logs}/{name}.json",
            bootstrap.render(socket_path=workspace.socket("s"), admin_path=workspace.socket("a"), **kwargs),
        )
        done = subprocess.run([harness.envoy_binary(), "--mode", "validate", "-c", path, *harness.ENVOY_FLAGS],
                              capture_output=True, timeout=60)
        assert done.returncode == 0, (name, done.stdout[-2000:], done.stderr[-2000:])


# --- how processing streams end -----------------------------------------------

@pytest.fixture
def stream_ends(monkeypatch):
    """How each Process call ended, as (first message, end) pairs: "half-close"
    when Envoy closed its sending side, "cancelled" when it reset the stream.
    Installed before the capture server registers its handler."""
    import grpc
    from tests.e2e import extproc_capture

    ends: list = []
    lock = threading.Lock()
    original = extproc_capture._Servicer.Process

    def process(self, request_iterator, context):
        seen: list = []
        result: dict = {}

        def requests():
            try:
                for request in request_iterator:
                    seen.append(request)
                    yield request
                result.setdefault("end", "half-close" if context.is_active() else "cancelled")
            except grpc.RpcError:
                result.setdefault("end", "cancelled")

        try:
            yield from original(self, requests(), context)
        finally:
            # The runtime closes the answer generator of a reset stream
            # without reading on: that is a cancellation too.
            with lock:
                ends.append((seen[0] if seen else None, result.get("end", "cancelled")))

    monkeypatch.setattr(extproc_capture._Servicer, "Process", process)

    def end_of(stream) -> str | None:
        with lock:
            return next((end for first, end in ends if stream.messages and first is stream.messages[0]), None)

    return end_of


def _override_upstream_stream(stream, request):
    if role_of(stream, request) == "upstream" and request.WhichOneof("request") == "response_headers":
        return pb.ProcessingResponse(
            response_headers=pb.HeadersResponse(response=pb.CommonResponse(
                header_mutation=pb.HeaderMutation(remove_headers=["content-length"]))),
            mode_override=streamed_response_body(),
        )
    return None


def _ended(stack, end_of, count: int):
    return harness.wait_for(
        f"{count} ext_proc streams ended",
        lambda: (lambda s: s if len(s) >= count and all(end_of(x) for x in s) else None)(stack.capture.snapshot()),
        timeout=10,
    )


@pytest.mark.parametrize("case", ["whole", "streamed", "client-gone-mid-stream"])
def test_how_processing_streams_end(capture_stack, mocks, stream_ends, case):
    """Only the upstream filter's streams carry xds.upstream_host_metadata,
    on every exchange (the gateway's role rule needs it). Once both
    processing streams have ended, a finished exchange has shown the
    upstream filter a last body message with end_of_stream; a client that
    went away mid-stream never does: that, not how Envoy closed the
    processing stream, tells the two apart."""
    stack = capture_stack(respond=_override_upstream_stream if case != "whole" else None)
    frames = openai_stream(OPENAI_MODEL, ["a", "b", "c"], include_usage=True)
    if case == "whole":
        mocks.openai.queue(Reply.json({"id": "x", "choices": []}))
        assert curl(stack.url, CHAT, {"x-inference-model": OPENAI_MODEL}).status == 200
    elif case == "streamed":
        mocks.openai.queue(Reply.sse(frames, delay=0.05))
        assert curl(stack.url, CHAT, {"x-inference-model": OPENAI_MODEL}).body == b"".join(frames)
    else:
        gate = threading.Event()
        reply = Reply.sse(frames, gate=gate, gate_after=1, gate_timeout=5.0)
        mocks.openai.queue(reply)
        conn = http.client.HTTPConnection("127.0.0.1", stack.port, timeout=20)
        conn.request("POST", "/v1/chat/completions", CHAT,
                     {"x-inference-model": OPENAI_MODEL, "content-type": "application/json"})
        _read_first_event(conn.getresponse())
        conn.sock.shutdown(2)
        conn.close()
        gate.set()

    (down,), (up,) = split(_ended(stack, stream_ends, 2))
    assert "xds.upstream_host_metadata" in up.attributes()[ATTRIBUTES_KEY]
    assert "xds.upstream_host_metadata" not in down.attributes().get(ATTRIBUTES_KEY, {})

    bodies = [m.response_body for m in up.messages if m.WhichOneof("request") == "response_body"]
    finished = bool(bodies) and bodies[-1].end_of_stream
    assert finished is (case != "client-gone-mid-stream")
    # How the processing streams closed is no guide: measured on Envoy 1.40,
    # each of the three cases ends its streams by a reset most of the time
    # and by a half-close now and then (docs/envoy-notes.md).
