"""Chat traffic through the real Envoy with both ext_proc filters on the
gateway. Requests carry what a mesh caller would send (a forwarded client
certificate and the model, in the body and in x-inference-model), so that
the same requests stay valid as the gateway's processing grows.
"""
from __future__ import annotations

import json
from concurrent.futures import ThreadPoolExecutor

from tests.e2e import harness
from tests.e2e.clients import curl, sdk
from tests.e2e.harness import CALLER_XFCC, OPENAI_MODEL
from tests.e2e.mock_providers import STREAM_PIECES, Reply, openai_completion, openai_stream, sse_frame

CALLER = {"x-forwarded-client-cert": CALLER_XFCC, "x-inference-model": OPENAI_MODEL}
MESSAGES = [{"role": "system", "content": "Be brief."}, {"role": "user", "content": "Say hello, caf\u00e9 \U0001F600"}]
UPSTREAM_STATS = "cluster.openai_gpt_4o_mini.ext_proc.upstream."
DOWNSTREAM_STATS = "http.inference.ext_proc.downstream."


def wait_streams_closed(stack, count: int) -> dict[str, int]:
    def closed():
        s = stack.admin.stats("ext_proc")
        ok = s.get(DOWNSTREAM_STATS + "streams_closed", 0) >= count and s.get(UPSTREAM_STATS + "streams_closed", 0) >= count
        return s if ok else None

    return harness.wait_for("ext_proc streams closed", closed, timeout=10)


def no_error_records(gateway) -> None:
    errors = [r for r in gateway.json_logs() if r.get("level") == "ERROR"]
    assert not errors, errors


def test_sdk_chat_completion_round_trip(gateway_stack, mocks):
    stack = gateway_stack(body_model_routing=True)
    client = sdk(stack.base_url, CALLER)
    answer = client.chat.completions.create(model=OPENAI_MODEL, messages=MESSAGES, temperature=0.2)

    assert answer.choices[0].message.content == "Hello from the mock."
    assert answer.model == OPENAI_MODEL
    assert (answer.usage.prompt_tokens, answer.usage.completion_tokens) == (9, 5)
    (got,) = mocks.openai.requests()
    assert got.method == "POST" and got.path == "/v1/chat/completions"
    sent = got.json()
    assert sent["model"] == OPENAI_MODEL and sent["messages"] == MESSAGES and sent["temperature"] == 0.2
    # The caller's own credential stays behind; no key is configured here.
    assert "authorization" not in got.headers
    no_error_records(stack.gateway)


def test_sdk_stream_round_trip(gateway_stack, mocks):
    stack = gateway_stack(body_model_routing=True)
    client = sdk(stack.base_url, CALLER)
    chunks = list(client.chat.completions.create(
        model=OPENAI_MODEL, messages=MESSAGES, stream=True, stream_options={"include_usage": True}
    ))

    text = "".join(c.choices[0].delta.content or "" for c in chunks if c.choices)
    assert text == "".join(STREAM_PIECES)
    assert [c.choices[0].finish_reason for c in chunks if c.choices][-1] == "stop"
    assert chunks[-1].usage is not None and chunks[-1].usage.completion_tokens == len(STREAM_PIECES)
    sent = mocks.openai.requests()[0].json()
    assert sent["stream"] is True and sent["stream_options"]["include_usage"] is True
    no_error_records(stack.gateway)


def test_curl_bodies_pass_byte_for_byte(gateway_stack, mocks):
    """With the pass-through dispatcher nothing changes on the way: the
    provider gets the client's bytes and the client the provider's."""
    stack = gateway_stack(body_model_routing=True)
    body = json.dumps({"model": OPENAI_MODEL, "messages": MESSAGES}, ensure_ascii=False).encode()
    headers = {**CALLER, "content-type": "application/json"}

    whole = curl(stack.url, body, headers)
    assert whole.status == 200
    assert whole.body == json.dumps(openai_completion(OPENAI_MODEL)).encode()

    frames = [sse_frame({"n": i, "text": "\u00e9\u00e8" * i}) for i in range(5)] + [b"data: [DONE]\n\n"]
    mocks.openai.queue(Reply.sse(frames, delay=0.02))
    streamed = curl(stack.url, body, headers)
    assert streamed.status == 200 and streamed.headers["content-type"] == "text/event-stream"
    assert streamed.body == b"".join(frames)

    assert [r.body for r in mocks.openai.requests()] == [body, body]
    # The caller's identity header is not for the provider.
    assert "x-forwarded-client-cert" not in mocks.openai.requests()[0].headers


def test_both_filters_open_streams_on_the_gateway(gateway_stack, mocks):
    stack = gateway_stack(body_model_routing=True)
    for _ in range(3):
        assert curl(stack.url, b'{"model":"%s","messages":[]}' % OPENAI_MODEL.encode(), CALLER).status == 200
    stats = wait_streams_closed(stack, 3)
    for prefix in (DOWNSTREAM_STATS, UPSTREAM_STATS):
        assert stats[prefix + "streams_started"] == 3
        assert stats[prefix + "streams_failed"] == 0
        # request headers, request body, response headers, response body
        assert stats[prefix + "stream_msgs_received"] == 12
    # Six gRPC streams, all answered on the gateway's socket.
    grpc = stack.admin.stats(r"cluster\.ostrel_ext_proc\.upstream_rq_")
    assert grpc["cluster.ostrel_ext_proc.upstream_rq_total"] == 6
    assert grpc.get("cluster.ostrel_ext_proc.upstream_rq_200", 0) == 6


def test_concurrent_exchanges_keep_their_own_bodies(gateway_stack, mocks):
    """Many exchanges at once, whole and streamed: each client gets the
    answer to its own request, and every stream on both filters closes
    cleanly."""
    stack = gateway_stack(body_model_routing=True)
    count = 24

    def one(i: int):
        stream = i % 2 == 1
        body = json.dumps({"model": OPENAI_MODEL, "stream": stream,
                           "messages": [{"role": "user", "content": f"request {i}"}]}).encode()
        return i, stream, curl(stack.url, body, CALLER)

    with ThreadPoolExecutor(max_workers=8) as pool:
        results = list(pool.map(one, range(count)))
    for i, stream, got in results:
        assert got.status == 200, (i, got)
        if stream:
            assert got.body == b"".join(openai_stream(OPENAI_MODEL, STREAM_PIECES, False))
        else:
            assert json.loads(got.body)["choices"][0]["message"]["content"] == "Hello from the mock."
    contents = sorted(r.json()["messages"][0]["content"] for r in mocks.openai.requests())
    assert contents == sorted(f"request {i}" for i in range(count))
    stats = wait_streams_closed(stack, count)
    for prefix in (DOWNSTREAM_STATS, UPSTREAM_STATS):
        assert stats[prefix + "streams_started"] == count and stats[prefix + "streams_failed"] == 0


def test_bodies_over_one_mebibyte_pass_with_raised_buffer_limits(gateway_stack, mocks):
    """Long conversations exceed Envoy's default 1 MiB buffer; with the limit
    raised, a 3 MB request and a 3 MB answer cross both filters intact."""
    stack = gateway_stack(body_model_routing=True, buffer_limit=8 << 20)
    long_text = "lorem ipsum \u00e9 " * 170_000
    body = json.dumps({"model": OPENAI_MODEL, "messages": [{"role": "user", "content": long_text}]}).encode()
    answer = openai_completion(OPENAI_MODEL, text=long_text)
    mocks.openai.queue(Reply.json(answer))

    got = curl(stack.url, body, {**CALLER, "content-type": "application/json"})
    assert got.status == 200 and json.loads(got.body) == answer
    assert mocks.openai.requests()[0].json()["messages"][0]["content"] == long_text
    assert len(body) > 3_000_000


def test_provider_errors_and_broken_streams_leave_gateway_serving(gateway_stack, mocks):
    stack = gateway_stack(body_model_routing=True)
    error = {"error": {"message": "slow down", "type": "rate_limit_error", "code": "rate_limit_exceeded"}}
    mocks.openai.queue(
        Reply.json(error, status=429),
        Reply.sse(openai_stream(OPENAI_MODEL, ["a", "b"], False)[:2], abort=True),
    )
    body = b'{"model":"%s","messages":[],"stream":true}' % OPENAI_MODEL.encode()

    limited = curl(stack.url, body, CALLER)
    assert limited.status == 429 and json.loads(limited.body) == error

    broken = curl(stack.url, body, CALLER, check=False)
    assert broken.status != 200 or b"[DONE]" not in broken.body

    healthy = curl(stack.url, body, CALLER)
    assert healthy.status == 200 and healthy.body.endswith(b"data: [DONE]\n\n")
    assert stack.gateway.poll() is None
    stats = wait_streams_closed(stack, 3)
    assert stats[DOWNSTREAM_STATS + "streams_failed"] == 0
