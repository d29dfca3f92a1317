"""Token budgets and rate limits through the real Envoy.

One gateway with its counters in the process, then two Envoy and gateway
pairs sharing one real Redis: concurrent clients of one tenant against a
small tokens-per-minute rule, another tenant beside them, the store hung
and killed mid-run under an "allow" and a "deny" rule, and the store back.
"""
from __future__ import annotations

import concurrent.futures
import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time

import openai
import pytest

from tests.e2e import harness
from tests.e2e.clients import curl, sdk
from tests.e2e.harness import OPENAI_MODEL
from tests.e2e.mock_providers import Reply, openai_stream
from tests.e2e.shared_stack import RETRY_MODEL, open_stack, retry_backend, retry_routes, rid

RATE_HEADERS = ("x-ratelimit-limit-requests", "x-ratelimit-limit-tokens", "x-ratelimit-remaining-requests",
                "x-ratelimit-remaining-tokens", "x-ratelimit-reset-requests", "x-ratelimit-reset-tokens")


def xfcc(namespace: str, service: str = "chat-client") -> dict[str, str]:
    return {"x-forwarded-client-cert":
            f"By=spiffe://ostrel.test/ns/gateway;URI=spiffe://ostrel.test/ap/acme/ns/{namespace}/svc/{service}"}


def chat_body(max_tokens: int, stream: bool = False, model: str = OPENAI_MODEL) -> bytes:
    body = {"model": model, "messages": [{"role": "user", "content": "hi"}], "max_tokens": max_tokens}
    if stream:
        body["stream"] = True
    return json.dumps(body).encode()


def usage_reply(prompt: int, completion: int) -> Reply:
    return Reply.json({"id": "chatcmpl-limits", "object": "chat.completion", "created": 1, "model": OPENAI_MODEL,
                       "choices": [{"index": 0, "message": {"role": "assistant", "content": "ok"},
                                    "finish_reason": "stop"}],
                       "usage": {"prompt_tokens": prompt, "completion_tokens": completion,
                                 "total_tokens": prompt + completion}})


def metric_sum(text: str, name: str, **labels: str) -> float:
    """The sum of the samples of `name` whose labels include `labels`."""
    total = 0.0
    for line in text.splitlines():
        if not line.startswith(name + "{") and not line.startswith(name + " "):
            continue
        head, _, value = line.rpartition(" ")
        if all(f'{k}="{v}"' in head for k, v in labels.items()):
            total += float(value)
    return total


# ---- One gateway, counters in the process ----

# "hi" is one prompt token: a request with max_tokens 99 reserves 100.
SINGLE_LIMITS = json.dumps({"Rules": [
    {"Match": {"Namespace": "small"}, "TokensPerMinute": 300, "RequestsPerMinute": 1000},
    {"Match": {"Namespace": "roomy"}, "TokensPerMinute": 1000000},
    # A day's budget barely refills while a test runs: what is left shows
    # what was charged.
    {"Match": {"Namespace": "retried"}, "TokensPerDay": 100000},
]})


@pytest.fixture(scope="module")
def single(request):
    with open_stack(request, "limits-single", limits=SINGLE_LIMITS, routes=retry_routes,
                    extra_backends=retry_backend) as stack:
        yield stack


def test_a_small_budget_runs_out_with_a_429_the_sdk_raises(single):
    caller = xfcc("small")
    statuses = []
    for _ in range(3):
        single.openai.queue(usage_reply(1, 99))
        answer = curl(single.url, chat_body(99), {**caller, "content-type": "application/json"})
        statuses.append(answer.status)
        # Admitted answers carry the gateway's headers, not the provider's.
        assert answer.headers.get("x-ratelimit-limit-tokens") == "300", answer.headers
        assert answer.headers.get("x-ratelimit-limit-requests") == "1000"
    assert statuses == [200, 200, 200]

    refused = curl(single.url, chat_body(99), {**caller, "content-type": "application/json"})
    assert refused.status == 429, refused.body
    for name in RATE_HEADERS:
        assert name in refused.headers, (name, refused.headers)
    # Less than the request's estimate is left (the budget refills as time goes by).
    assert int(refused.headers["x-ratelimit-remaining-tokens"]) < 100
    assert int(refused.headers["retry-after"]) >= 1
    error = json.loads(refused.body)["error"]
    assert error["code"] == "rate_limit_exceeded" and error["type"] == "tokens"
    assert "tokens per minute" in error["message"] and "limit 300" in error["message"]

    client = sdk(single.base_url, caller)
    with pytest.raises(openai.RateLimitError) as raised:
        client.chat.completions.create(model=OPENAI_MODEL, messages=[{"role": "user", "content": "hi"}],
                                       max_tokens=99)
    assert raised.value.response.headers.get("retry-after")

    # Another tenant draws on a budget of its own.
    other = curl(single.url, chat_body(99), {**xfcc("roomy"), "content-type": "application/json"})
    assert other.status == 200, other.body

    scrape = single.scrape()
    assert metric_sum(scrape, "gateway_limits_decisions_total", outcome="refused", kind="tokens",
                      tenant="acme/small") >= 2
    assert metric_sum(scrape, "gateway_limits_decisions_total", outcome="admitted", tenant="acme/roomy") >= 1
    assert metric_sum(scrape, "gateway_refusals_total", reason="rate_limited") >= 2


def test_a_client_copy_of_the_reservation_header_is_never_trusted(single):
    answer = curl(single.url, chat_body(10), {**xfcc("roomy"), "content-type": "application/json",
                                               "x-ai-limits-reservation": "0" * 32})
    assert answer.status == 200, answer.body
    sent = single.openai.requests()[-1]
    assert "x-ai-limits-reservation" not in sent.headers


def test_a_client_gone_before_the_usage_chunk_is_charged_an_estimate(single):
    gate = threading.Event()
    pieces = ["alpha ", "beta ", "gamma ", "delta"]
    frames = openai_stream(OPENAI_MODEL, pieces, include_usage=True)
    # Everything but the usage chunk and [DONE], then the provider holds on.
    single.openai.queue(Reply.sse(frames, gate=gate, gate_after=len(frames) - 2, gate_timeout=20))
    request_id = rid("gone")
    client = sdk(single.base_url, {**xfcc("roomy"), "x-request-id": request_id})
    stream = client.chat.completions.create(model=OPENAI_MODEL, messages=[{"role": "user", "content": "hi"}],
                                            max_tokens=50, stream=True)
    text = ""
    for chunk in stream:
        if chunk.choices and chunk.choices[0].delta.content:
            text += chunk.choices[0].delta.content
        if text == "".join(pieces):
            break
    stream.close()
    try:
        upstream = harness.wait_for("an estimated completion", lambda: [
            r for r in single.records(request_id, "request completed") if r.get("usage_estimated")], timeout=20)
    finally:
        gate.set()
    record = upstream[0]
    # One prompt token, and the 22 bytes of streamed text at four a token.
    assert record["prompt_tokens"] == 1 and record["completion_tokens"] == 6, record
    scrape = harness.wait_for("the estimate in the metrics", lambda: (lambda s: s if metric_sum(
        s, "gateway_limits_estimated_tokens_total", tenant="acme/roomy") >= 7 else None)(single.scrape()), timeout=15)
    assert metric_sum(scrape, "gen_ai_client_token_usage_count", estimated="true") >= 1


def test_a_retried_request_is_charged_once_by_its_final_answer(single):
    caller = {**xfcc("retried"), "content-type": "application/json"}
    overloaded = Reply.json({"error": {"message": "try again", "type": "server_error"}}, 503)

    def remaining() -> int:
        single.openai.queue(usage_reply(1, 0))
        probe = curl(single.url, chat_body(99), caller)
        assert probe.status == 200, probe.body
        return int(probe.headers["x-ratelimit-remaining-tokens"])

    start = remaining()
    # Both attempts fail: the client's answer is an error and costs no tokens.
    before = len(single.openai.requests())
    single.openai.queue(overloaded)
    single.openai.queue(overloaded)
    failed = curl(single.url, chat_body(99, model=RETRY_MODEL), caller)
    assert failed.status == 503, failed.body
    assert len(single.openai.requests()) - before == 2
    after_failure = remaining()
    # The probes' own 1 token each and the day's slow refill aside.
    assert start - 10 <= after_failure + 1 <= start + 10, (start, after_failure)

    # The retry succeeds: its reported usage is charged, though its upstream
    # stream never saw the reservation.
    before = len(single.openai.requests())
    single.openai.queue(overloaded)
    single.openai.queue(usage_reply(1, 4999))
    served = curl(single.url, chat_body(99, model=RETRY_MODEL), caller)
    assert served.status == 200, served.body
    assert len(single.openai.requests()) - before == 2
    sent = single.openai.requests()[-1]
    assert "x-ai-limits-reservation" not in sent.headers
    after_retry = remaining()
    assert after_failure - 5010 <= after_retry <= after_failure - 4990, (after_failure, after_retry)


# ---- Two pairs sharing one Redis ----

SHARED_LIMIT = 1000
ESTIMATE = 100  # "hi" and max_tokens 99
SHARED_LIMITS = json.dumps({"Rules": [
    {"Match": {"Namespace": "crowd"}, "TokensPerMinute": SHARED_LIMIT, "OnStoreError": "deny"},
    {"Match": {"Namespace": "bystander"}, "TokensPerMinute": 1000000},
    {"Match": {"Namespace": "lenient"}, "TokensPerMinute": 1000000, "OnStoreError": "allow"},
    {"Match": {"Namespace": "strict"}, "TokensPerMinute": 1000000, "OnStoreError": "deny"},
]})
# Long enough that a sanitizer build on a busy machine never misses it in
# the ordinary run; the hung store below shows nothing waits longer.
DEADLINE_MS = 1000


class Redis:
    """A redis-server on a Unix socket of its own, started and stopped here."""

    def __init__(self, log_dir: str) -> None:
        self.dir = tempfile.mkdtemp(prefix="gwredis-", dir="/tmp")
        self.socket = os.path.join(self.dir, "redis.sock")
        self.log_dir = log_dir
        self.proc: harness.Process | None = None

    def start(self) -> "Redis":
        self.proc = harness.Process("redis", ["redis-server", "--port", "0", "--unixsocket", self.socket,
                                              "--unixsocketperm", "700", "--save", "", "--appendonly", "no"],
                                    self.log_dir)
        harness.wait_for("redis listening", lambda: os.path.exists(self.socket), proc=self.proc.proc)
        return self

    def pause(self) -> None:
        self.proc.signal(signal.SIGSTOP)

    def kill(self) -> None:
        self.proc.signal(signal.SIGCONT)
        self.proc.signal(signal.SIGKILL)
        self.proc.wait(10)
        self.proc.stop()
        if os.path.exists(self.socket):
            os.unlink(self.socket)

    def stop(self) -> None:
        if self.proc is not None:
            self.proc.signal(signal.SIGCONT)
            self.proc.stop()
        shutil.rmtree(self.dir, ignore_errors=True)


@pytest.fixture(scope="module")
def shared(request):
    if shutil.which("redis-server") is None:
        pytest.skip("redis-server is not installed")
    log_dir = os.path.join(os.path.dirname(os.path.abspath(__file__)), "logs", "limits-redis")
    os.makedirs(log_dir, exist_ok=True)
    redis = Redis(log_dir).start()
    args = ("-limits-redis", "unix:" + redis.socket, "-limits-deadline", f"{DEADLINE_MS}ms")
    try:
        with open_stack(request, "limits-redis", limits=SHARED_LIMITS, gateway_args=args) as one, \
                open_stack(request, "limits-redis", limits=SHARED_LIMITS, gateway_args=args,
                           log_name="gateway-2") as two:
            yield redis, (one, two)
    finally:
        redis.stop()


def exchange(stack, caller: dict[str, str]) -> tuple[int, dict[str, str], float]:
    started = time.monotonic()
    answer = curl(stack.url, chat_body(ESTIMATE - 1), {**caller, "content-type": "application/json"})
    return answer.status, answer.headers, time.monotonic() - started


def test_concurrent_clients_of_two_replicas_stay_within_the_limit_plus_one_estimate(shared):
    _, stacks = shared
    for stack in stacks:
        # Every answer costs exactly what was reserved, so the budget admits
        # what it reserves.
        stack.openai.queue(*[usage_reply(1, ESTIMATE - 1) for _ in range(60)])
    caller = xfcc("crowd")
    started = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(max_workers=50) as pool:
        results = list(pool.map(lambda i: exchange(stacks[i % 2], caller), range(100)))
    elapsed = time.monotonic() - started
    admitted = [r for r in results if r[0] == 200]
    refused = [r for r in results if r[0] == 429]
    assert refused and len(admitted) + len(refused) == len(results), [r[0] for r in results]
    # GCRA refills L tokens a minute, continuously.
    refill = SHARED_LIMIT * (elapsed + 1) / 60
    assert len(admitted) * ESTIMATE <= SHARED_LIMIT + ESTIMATE + refill, (len(admitted), elapsed)
    assert len(admitted) * ESTIMATE >= SHARED_LIMIT - ESTIMATE, len(admitted)
    for status, headers, _ in refused:
        assert int(headers["retry-after"]) >= 1
        assert headers["x-ratelimit-limit-tokens"] == str(SHARED_LIMIT)
    # Another tenant is unaffected.
    status, _, _ = exchange(stacks[0], xfcc("bystander"))
    assert status == 200

    client = sdk(stacks[1].base_url, caller)
    with pytest.raises(openai.RateLimitError):
        client.chat.completions.create(model=OPENAI_MODEL, messages=[{"role": "user", "content": "hi"}],
                                       max_tokens=ESTIMATE - 1)


def test_a_store_that_hangs_or_dies_follows_the_rule_and_counting_resumes(shared):
    redis, stacks = shared
    one, two = stacks
    for stack in stacks:
        stack.openai.queue(*[usage_reply(1, ESTIMATE - 1) for _ in range(40)])

    # Late: every store call runs out its deadline; nothing waits longer.
    redis.pause()
    try:
        for stack in stacks:
            status, _, took = exchange(stack, xfcc("lenient"))
            assert status == 200
            status, headers, took_strict = exchange(stack, xfcc("strict"))
            assert status == 503 and headers.get("retry-after") == "1"
            # The whole exchange through Envoy and curl, with the deadline
            # inside it once: far below what a hung store would cost.
            assert took_strict < DEADLINE_MS / 1000 + 1.5, took_strict
    finally:
        redis.kill()

    # Down: refused connections fail at once, with the same outcomes.
    for stack in stacks:
        status, _, _ = exchange(stack, xfcc("lenient"))
        assert status == 200
        refused = curl(stack.url, chat_body(ESTIMATE - 1), {**xfcc("strict"), "content-type": "application/json"})
        assert refused.status == 503
        assert json.loads(refused.body)["error"]["type"] == "limits_unavailable"

    scrape = one.scrape()
    assert metric_sum(scrape, "gateway_limits_store_errors_total", operation="reserve", reason="timeout") >= 1
    assert metric_sum(scrape, "gateway_limits_decisions_total", outcome="unavailable") >= 1
    assert metric_sum(scrape, "gateway_limits_decisions_total", outcome="unchecked") >= 1
    assert metric_sum(scrape, "gateway_refusals_total", reason="limits_unavailable") >= 1
    warnings = [r for r in one.gateway.json_logs() if r.get("component") == "limits" and r.get("level") == "WARN"]
    # At most one warning a minute, however many calls failed.
    assert len(warnings) == 1, warnings
    assert warnings[0]["msg"] == "limits store call failed; each rule's OnStoreError decides until it answers again"

    # Back: a fresh server, fresh counters; the crowd's budget counts again.
    redis.start()
    crowd = xfcc("crowd")
    harness.wait_for("the store answering again", lambda: exchange(one, crowd)[1].get("x-ratelimit-limit-tokens"),
                     timeout=10)
    statuses = [exchange(stacks[i % 2], crowd)[0] for i in range(SHARED_LIMIT // ESTIMATE + 2)]
    assert 429 in statuses, statuses
