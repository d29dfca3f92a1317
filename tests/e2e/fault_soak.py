"""Soak: mixed traffic through Envoy and the gateway for a fixed time.

Clients run whole and streamed requests against both mock providers, with
personal data to redact, refusals (blocked data, no identity, an unroutable
body) and clients that leave mid-stream. Every `--interval` seconds the
gateway's resident memory and open file descriptors are sampled. After the
warm-up, memory must stay within `--rss-slack-mib` of the warm-up level and
the descriptors within `--fd-slack`; every exchange must have got an answer.

Run through scripts/soak (make soak); prints one line per sample, then a
summary in the form bench/RESULTS.md keeps.
"""
from __future__ import annotations

import argparse
import http.client
import json
import os
import random
import sys
import threading
import time
from collections import Counter
from types import SimpleNamespace

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
if ROOT not in sys.path:
    sys.path.insert(0, ROOT)

from tests.e2e import harness  # noqa: E402
from tests.e2e.shared_stack import CALLER, open_fds, open_stack, rss_kib  # noqa: E402
from tests.e2e.harness import GEMINI_MODEL, OPENAI_MODEL  # noqa: E402

POLICY = json.dumps({
    "Scope": "both",
    "Detectors": [{"Name": "email"}, {"Name": "credit_card"}, {"Name": "ssn", "Action": "block"}],
    "StreamHoldbackBytes": 64,
})


def exchange(port: int, kind: str, rng: random.Random) -> str:
    """One client exchange; returns what came back ("200", "403", "left", ...)."""
    model = rng.choice([OPENAI_MODEL, GEMINI_MODEL])
    headers = {"content-type": "application/json", **CALLER}
    content = "hi"
    streamed = kind in ("stream", "leave")
    if kind == "pii":
        content = "I am soak.person@example.net, card 4111 1111 1111 1111"
    elif kind == "blocked":
        content = "ssn 219-09-9999"
    elif kind == "anonymous":
        headers.pop("x-forwarded-client-cert")
    body = {"model": model, "messages": [{"role": "user", "content": content}], "stream": streamed}
    if kind == "unroutable":
        body = {"messages": [{"role": "user", "content": "hi"}]}
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        conn.request("POST", "/v1/chat/completions", json.dumps(body).encode(), headers)
        resp = conn.getresponse()
        if kind == "leave":
            resp.read1(1024)
            return "left"
        resp.read()
        return str(resp.status)
    except (OSError, http.client.HTTPException) as exc:
        return type(exc).__name__
    finally:
        conn.close()


KINDS = ["whole"] * 4 + ["stream"] * 4 + ["pii"] * 2 + ["blocked", "anonymous", "unroutable", "leave"]
EXPECTED = {"whole": "200", "stream": "200", "pii": "200", "blocked": "403", "anonymous": "403",
            "unroutable": "400", "leave": "left"}


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--duration", type=float, default=600, help="seconds of traffic")
    parser.add_argument("--interval", type=float, default=10, help="seconds between samples")
    parser.add_argument("--warmup", type=float, default=120, help="seconds before the baseline sample")
    parser.add_argument("--clients", type=int, default=8)
    parser.add_argument("--pause", type=float, default=0.05, help="seconds each client waits between exchanges")
    parser.add_argument("--rss-slack-mib", type=float, default=16)
    parser.add_argument("--fd-slack", type=int, default=8)
    args = parser.parse_args()

    request = SimpleNamespace(session=SimpleNamespace(testsfailed=0))
    with open_stack(request, "soak", pii=POLICY, log_level="info") as stack:
        pid = stack.gateway.pid
        stop = threading.Event()
        results: Counter = Counter()
        wrong: Counter = Counter()
        lock = threading.Lock()

        def client(seed: int) -> None:
            rng = random.Random(seed)
            while not stop.is_set():
                kind = rng.choice(KINDS)
                got = exchange(stack.port, kind, rng)
                with lock:
                    results[kind] += 1
                    if got != EXPECTED[kind]:
                        wrong[f"{kind}->{got}"] += 1
                stop.wait(args.pause)

        threads = [threading.Thread(target=client, args=(i,), daemon=True) for i in range(args.clients)]
        started = time.monotonic()
        for t in threads:
            t.start()
        samples = []
        print(f"{'t_s':>6} {'rss_mib':>9} {'fds':>5} {'exchanges':>10}", flush=True)
        while True:
            elapsed = time.monotonic() - started
            with lock:
                total = sum(results.values())
            sample = (elapsed, rss_kib(pid) / 1024, open_fds(pid), total)
            samples.append(sample)
            print(f"{sample[0]:6.0f} {sample[1]:9.1f} {sample[2]:5d} {sample[3]:10d}", flush=True)
            if elapsed >= args.duration:
                break
            for mock in (stack.openai, stack.gemini):  # the soak does not look at what they received
                with mock._lock:
                    mock.received.clear()
            with stack.receiver._lock:  # nor at the spans
                stack.receiver._requests.clear()
            time.sleep(min(args.interval, max(0.0, args.duration - elapsed)))
        stop.set()
        for t in threads:
            t.join(timeout=40)
        alive = stack.gateway.poll() is None
        if alive:
            stack.settle(timeout=60)
        completed = len(stack.gateway.logs_with("request completed"))

    after = [s for s in samples if s[0] >= args.warmup] or samples[-1:]
    base = after[0]
    rss_growth = max(s[1] for s in after) - base[1]
    fd_growth = max(s[2] for s in after) - base[2]
    total = sum(results.values())
    print("\nsummary")
    print(f"  duration {samples[-1][0]:.0f} s, {args.clients} clients, {total} exchanges "
          f"({total / samples[-1][0]:.1f}/s), {completed} 'request completed' records")
    print(f"  mix: {dict(sorted(results.items()))}")
    print(f"  rss after warm-up: {base[1]:.1f} MiB at {base[0]:.0f} s, max growth {rss_growth:.1f} MiB, "
          f"end {samples[-1][1]:.1f} MiB")
    print(f"  fds after warm-up: {base[2]} at {base[0]:.0f} s, max growth {fd_growth}, end {samples[-1][2]}")
    print(f"  unexpected answers: {dict(wrong) or 'none'}; gateway alive at the end: {alive}")
    # Every exchange, refused or served, ends in exactly one completion record.
    ok = alive and not wrong and completed == total and rss_growth <= args.rss_slack_mib and \
        fd_growth <= args.fd_slack
    print("soak: " + ("PASS" if ok else "FAIL"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
