"""The first token under response redaction: how long a client waits for the
first content byte of a streamed answer when the gateway redacts responses,
against the same run with request-only redaction.

Two stacks run side by side, each a gateway managing its own Envoy (the
end-to-end bootstrap), both in front of one mock OpenAI provider that
streams every answer as 4-8-byte deltas a fixed interval apart (20 ms by
default), the way models write:

  request-only    the four built-in detectors on requests only
  response        the same detectors on requests and responses
  response-custom the same plus one custom pattern, on requests and
                  responses (with a custom pattern a streamed text is held
                  behind the hold-back window, 64 bytes); left out with
                  --no-custom

Requests go one at a time, alternating between the stacks, so the two see
the same machine load. For each request the client notes the time from
sending it to the first SSE event that carries content, reads the rest of
the answer, and checks that the text it received is the answer the
provider sent (the answer holds no personal data, so redaction must leave
it as it is). Output: p50, p90 and max per stack and the p50 difference;
`--json` writes the samples too. The exit status is 1 when any exchange
failed or gave a different text.

  GATEWAY_BIN=build-rel/src/cmd/ostrel-inference-gateway \\
    .venv/bin/python bench/load/first_token.py --requests 50

Everything listens on 127.0.0.1 or on Unix sockets; every process is started
and stopped here by its pid, and every wait is bounded.
"""
from __future__ import annotations

import argparse
import http.client
import json
import os
import random
import shutil
import statistics
import sys
import tempfile
import time
from dataclasses import dataclass, field

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
if ROOT not in sys.path:
    sys.path.insert(0, ROOT)

from tests.e2e import bootstrap, harness  # noqa: E402
from tests.e2e.mock_providers import MockProvider, Reply, openai_stream  # noqa: E402

BUILTINS = [{"Name": "email"}, {"Name": "api_key"}, {"Name": "credit_card"}, {"Name": "ssn"}]
CUSTOM = {"Name": "order_id", "Regex": "ORD-[0-9]{6,12}"}

# An ordinary answer: prose, numbers that are no personal data, punctuation.
ANSWER = ("Sure, here is the summary you asked for. Revenue rose by 4.2 percent in the third quarter, "
          "driven by the northern region; costs stayed flat at 1,250 units. The team expects a similar "
          "result next quarter.")


@dataclass
class Stack:
    """One gateway with the Envoy it manages."""

    name: str
    scope: str
    detectors: list[dict]
    gateway: harness.Process | None = None
    port: int = 0
    samples: list[float] = field(default_factory=list)  # seconds to the first content byte
    failures: list[str] = field(default_factory=list)


def split_answer(text: str, rng: random.Random) -> list[str]:
    """The answer as deltas of 4 to 8 bytes (the answer is ASCII)."""
    pieces = []
    at = 0
    while at < len(text):
        size = rng.randint(4, 8)
        pieces.append(text[at:at + size])
        at += size
    return pieces


def start_stack(stack: Stack, provider_port: int, work: str, log_dir: str, log_level: str) -> None:
    sock = os.path.join(work, f"{stack.name}.sock")
    admin_path = os.path.join(work, f"{stack.name}-admin.sock")
    pii = json.dumps({"Scope": stack.scope, "DefaultAction": "placeholder", "Detectors": stack.detectors},
                     separators=(",", ":"))
    backends = [bootstrap.Backend("openai_gpt_4o_mini", provider_port, "openai", harness.OPENAI_MODEL)]
    config = bootstrap.write(os.path.join(log_dir, f"{stack.name}-envoy.json"), bootstrap.render(
        socket_path=sock, admin_path=admin_path, backends=backends, pii=pii, body_model_routing=True))
    env = dict(os.environ)
    env.setdefault("ASAN_OPTIONS", "detect_leaks=0")
    stack.gateway = harness.Process(stack.name, [
        harness.gateway_binary(), "-uds-path", sock, "-log-level", log_level, "-envoy-config", config,
        "-envoy-bin", harness.envoy_binary(), "-envoy-log-level", "warning", "--", *harness.ENVOY_FLAGS,
    ], log_dir, env=env)
    admin = harness.Admin(admin_path)
    harness.wait_for(f"{stack.name}: envoy ready", admin.ready, timeout=60, proc=stack.gateway.proc)
    harness.wait_for(f"{stack.name}: gateway started", lambda: stack.gateway.logs_with("started"),
                     proc=stack.gateway.proc)
    stack.port = admin.listener_port()


def content_of(event: bytes) -> str:
    """The content text of one SSE event of the canonical stream, or ""."""
    for line in event.split(b"\n"):
        if not line.startswith(b"data:"):
            continue
        payload = line[5:].strip()
        if payload == b"[DONE]":
            return ""
        try:
            chunk = json.loads(payload)
        except ValueError:
            return ""
        text = ""
        for choice in chunk.get("choices") or []:
            delta = choice.get("delta") or {}
            if isinstance(delta.get("content"), str):
                text += delta["content"]
        return text
    return ""


def one_exchange(stack: Stack, timeout: float) -> tuple[float | None, str]:
    """Sends one streamed request; returns the seconds to the first content
    byte (None if none came) and the whole text received."""
    body = json.dumps({"model": harness.OPENAI_MODEL, "stream": True,
                       "messages": [{"role": "user", "content": "Summarise the quarter."}]}).encode()
    conn = http.client.HTTPConnection("127.0.0.1", stack.port, timeout=timeout)
    first = None
    text = ""
    try:
        start = time.perf_counter()
        conn.request("POST", "/v1/chat/completions", body, {
            "content-type": "application/json", "x-forwarded-client-cert": harness.CALLER_XFCC})
        resp = conn.getresponse()
        if resp.status != 200:
            raise RuntimeError(f"status {resp.status}: {resp.read()[:200]!r}")
        pending = b""
        while True:
            data = resp.read1(65536)
            if not data:
                break
            pending += data
            while b"\n\n" in pending:
                event, pending = pending.split(b"\n\n", 1)
                piece = content_of(event)
                if piece and first is None:
                    first = time.perf_counter() - start
                text += piece
    finally:
        conn.close()
    return first, text


def percentile(samples: list[float], q: float) -> float:
    ordered = sorted(samples)
    return ordered[min(len(ordered) - 1, max(0, round(q * (len(ordered) - 1))))]


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--requests", type=int, default=50, help="requests per stack")
    parser.add_argument("--warmup", type=int, default=3, help="requests per stack before measuring")
    parser.add_argument("--delta-interval", type=float, default=0.020, help="seconds between deltas")
    parser.add_argument("--seed", type=int, default=25, help="how the answer is split into deltas")
    parser.add_argument("--timeout", type=float, default=30.0, help="seconds one exchange may take")
    parser.add_argument("--log-level", default="info", help="the gateways' log level")
    parser.add_argument("--no-custom", action="store_true", help="leave out the response-custom stack")
    parser.add_argument("--json", help="write the samples and the summary to this file")
    parser.add_argument("--keep-logs", help="copy the processes' logs to this folder")
    args = parser.parse_args()

    pieces = split_answer(ANSWER, random.Random(args.seed))
    stacks = [Stack("request-only", "request", BUILTINS), Stack("response", "both", BUILTINS)]
    if not args.no_custom:
        stacks.append(Stack("response-custom", "both", BUILTINS + [CUSTOM]))
    work = tempfile.mkdtemp(prefix="gwft-", dir="/tmp")
    provider = MockProvider("openai").start()
    ok = True
    try:
        for stack in stacks:
            start_stack(stack, provider.port, work, work, args.log_level)
        total = args.warmup + args.requests
        for i in range(total):
            # Alternate, and rotate which stack goes first every round, so
            # none always follows another.
            order = stacks[i % len(stacks):] + stacks[:i % len(stacks)]
            for stack in order:
                provider.queue(Reply.sse(openai_stream(harness.OPENAI_MODEL, pieces, include_usage=False),
                                         delay=args.delta_interval))
                try:
                    first, text = one_exchange(stack, args.timeout)
                except Exception as exc:  # an exchange that failed is reported, not fatal
                    stack.failures.append(f"request {i}: {exc}")
                    continue
                if first is None or text != ANSWER:
                    stack.failures.append(f"request {i}: received {text!r}")
                    continue
                if i >= args.warmup:
                    stack.samples.append(first)
        for stack in stacks:
            if stack.gateway.poll() is not None:
                stack.failures.append(f"gateway exited with {stack.gateway.returncode}")
    finally:
        for stack in stacks:
            if stack.gateway is not None:
                stack.gateway.stop()
        provider.stop()
        if args.keep_logs:
            shutil.copytree(work, args.keep_logs, dirs_exist_ok=True, ignore=shutil.ignore_patterns("*.sock"))
        shutil.rmtree(work, ignore_errors=True)

    summary = {"deltas": len(pieces), "answer_bytes": len(ANSWER), "delta_interval_ms": args.delta_interval * 1000,
               "stacks": {}}
    print(f"answer: {len(ANSWER)} bytes in {len(pieces)} deltas of 4-8 bytes, {args.delta_interval * 1000:.0f} ms "
          f"apart; {args.requests} requests per stack, alternating")
    print(f"{'stack':<16} {'p50 ms':>8} {'p90 ms':>8} {'max ms':>8} {'errors':>7}")
    for stack in stacks:
        if stack.failures:
            ok = False
            for failure in stack.failures[:5]:
                print(f"  {stack.name}: {failure}", file=sys.stderr)
        row = {"errors": len(stack.failures), "samples_ms": [round(s * 1000, 3) for s in stack.samples]}
        if stack.samples:
            row.update(p50_ms=percentile(stack.samples, 0.5) * 1000, p90_ms=percentile(stack.samples, 0.9) * 1000,
                       max_ms=max(stack.samples) * 1000, mean_ms=statistics.fmean(stack.samples) * 1000)
            print(f"{stack.name:<16} {row['p50_ms']:8.1f} {row['p90_ms']:8.1f} {row['max_ms']:8.1f} "
                  f"{len(stack.failures):7d}")
        else:
            print(f"{stack.name:<16} {'-':>8} {'-':>8} {'-':>8} {len(stack.failures):7d}")
        summary["stacks"][stack.name] = row
    if stacks[0].samples and stacks[1].samples:
        diff = (percentile(stacks[1].samples, 0.5) - percentile(stacks[0].samples, 0.5)) * 1000
        summary["p50_difference_ms"] = diff
        print(f"response redaction adds {diff:.1f} ms at p50 (target: at most 25)")
    if args.json:
        with open(args.json, "w") as fh:
            json.dump(summary, fh, indent=1)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
