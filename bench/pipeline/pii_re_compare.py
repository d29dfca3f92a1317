#!/usr/bin/env python3
"""PII engine `Apply` against Python's `re`, on the same texts, in one run.

Python's `re` module is what a scripted redaction step would use, so its
throughput is the figure users compare the engine with. The Python side
implements the four built-in detectors the same way the engine does: the
same patterns (as bytes, so \\b and \\d are ASCII as in the engine), applied
in configuration order, each over the output of the one before, each match
replaced by "[REDACTED_<NAME>]", card numbers only when they pass the Luhn
check. Before timing, its output is checked against the engine's output for
every text, so both sides do the same work.

Both sides are timed in CPU time: Google Benchmark's rates are bytes per
CPU second, and Python's runs are timed with the process's CPU clock, so a
busy machine does not slow one side's figure more than the other's. Each
side's figure is the median of five measurements.

Usage: pii_re_compare.py [path/to/bench_pii]   (default: build-bench/bench/pipeline/bench_pii)
"""

import json
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

DETECTORS = [
    ("ssn", rb"\b\d{3}-\d{2}-\d{4}\b"),
    ("credit_card", rb"\b\d(?:[ -]?\d){12,18}\b"),
    ("api_key", rb"\b(?:sk-[A-Za-z0-9_-]{16,}|AKIA[0-9A-Z]{16})\b"),
    ("email", rb"\b[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,}\b"),
]


def luhn_valid(text: bytes) -> bool:
    digits = [c - 48 for c in text if 48 <= c <= 57]
    if len(digits) < 13 or len(digits) > 19:
        return False
    total = 0
    for i, d in enumerate(reversed(digits)):
        if i % 2 == 1:
            d *= 2
            if d > 9:
                d -= 9
        total += d
    return total % 10 == 0


def make_apply():
    compiled = []
    for name, pattern in DETECTORS:
        placeholder = b"[REDACTED_" + name.upper().encode() + b"]"
        validate = luhn_valid if name == "credit_card" else None
        compiled.append((re.compile(pattern), placeholder, validate))

    def apply(text: bytes) -> bytes:
        for regex, placeholder, validate in compiled:
            if validate is None:
                text = regex.sub(placeholder, text)
            else:
                text = regex.sub(lambda m, p=placeholder, v=validate: p if v(m.group(0)) else m.group(0), text)
        return text

    return apply


REPETITIONS = 5


def throughput(apply, text: bytes, min_seconds: float = 0.3) -> float:
    """Bytes per CPU second over repeated runs lasting at least min_seconds of CPU time."""
    runs = 0
    start = time.process_time()
    elapsed = 0.0
    while elapsed < min_seconds:
        apply(text)
        runs += 1
        elapsed = time.process_time() - start
    return runs * len(text) / elapsed


def main() -> int:
    bench = sys.argv[1] if len(sys.argv) > 1 else "build-bench/bench/pipeline/bench_pii"
    if not os.access(bench, os.X_OK):
        print(f"pii_re_compare: {bench} not found; build it with `make bench` first", file=sys.stderr)
        return 2
    apply = make_apply()
    with tempfile.TemporaryDirectory() as tmp:
        names = subprocess.run([bench, f"--write-texts={tmp}"], check=True, capture_output=True,
                               text=True).stdout.split()
        texts = {}
        for name in names:
            with open(os.path.join(tmp, name + ".txt"), "rb") as f:
                text = f.read()
            with open(os.path.join(tmp, name + ".out"), "rb") as f:
                engine_out = f.read()
            if apply(text) != engine_out:
                print(f"pii_re_compare: Python output differs from the engine's on {name}", file=sys.stderr)
                return 1
            texts[name.replace("-", "/")] = text

    run = subprocess.run([bench, "--benchmark_filter=BM_Apply", "--benchmark_format=json",
                          f"--benchmark_repetitions={REPETITIONS}", "--benchmark_report_aggregates_only=true"],
                         check=True, capture_output=True, text=True)
    engine = {b["label"]: b["bytes_per_second"] for b in json.loads(run.stdout)["benchmarks"]
              if b.get("aggregate_name") == "median"}

    print(f"{'text':<12} {'Apply MB/s':>12} {'Python re MB/s':>16} {'ratio':>8}")
    for label, text in texts.items():
        python = statistics.median(throughput(apply, text) for _ in range(REPETITIONS))
        ours = engine[label]
        print(f"{label:<12} {ours / 1e6:>12.1f} {python / 1e6:>16.1f} {ours / python:>7.1f}x")
    return 0


if __name__ == "__main__":
    sys.exit(main())
