#!/usr/bin/env python3
"""Splits a processor's perf profile into the parts of the per-message path.

Each sample goes to the first part whose marker appears anywhere in its
stack (so the order below matters: the exchange inside a read step counts
as the exchange, not as the read step), and the shares are turned into
microseconds per exchange with the CPU seconds per 1,000 exchanges the load
run measured for the same process.

  perf record -F 499 -g --call-graph dwarf,16384 -p <pid> -o perf.data -- sleep 12
  perf script -i perf.data -F comm,tid,ip,sym --no-inline > perf.txt
  bench/load/profile_breakdown.py perf.txt 0.400
"""
import argparse
import collections
import re
import sys

PARTS = (
    ("exchange", "Exchange::Handle"),
    ("parse ProcessingRequest", "GenericDeserialize"),
    ("serialize ProcessingResponse", "GenericSerialize"),
    ("parse ProcessingRequest (from the received bytes)", "ParseFromArray"),
    ("serialize ProcessingResponse (into the answer string)", "SerializeToString"),
    ("send (StartWrite, written inline)", "CallOpSendMessage"),
    ("rest of the read step (guards, Finish, stream end)", "OnReadDone"),
    ("write completion", "OnWriteDone"),
    ("asking for the next call (our own threads)", "StreamServer::Call::Ask"),
    ("rest of the step on our own threads (guards, Finish, teardown)", "StreamServer::Call::Proceed"),
    ("stream set-up (CreateReactor)", "CreateReactor"),
    ("stream teardown (OnDone)", "OnDone"),
    ("gRPC polling (HTTP/2 reads, wake-ups)", "grpc_pollset_work"),
    ("gRPC executor threads", "Executor::ThreadMain"),
    ("our HTTP/2: writes (frames from nghttp2, send)", "Connection::writeOut"),
    ("our HTTP/2: reads and the rest of the step (frames, assembly, guards, Finish)", "nghttp2_session_mem_recv"),
    ("our HTTP/2: the loop (epoll, timers, accepting)", "H2Server::Loop::Run"),
)


def samples(path):
    """Yields each sample's stack, leaf first."""
    stack = []
    with open(path, errors="replace") as f:
        for line in f:
            if not line.strip():
                if stack:
                    yield stack
                stack = []
            elif line[0] in " \t":
                parts = line.split(None, 1)
                stack.append(re.sub(r"\+0x[0-9a-f]+$", "", parts[1].strip()) if len(parts) > 1 else "?")
            else:
                stack = []
    if stack:
        yield stack


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("script", help="output of perf script -F comm,tid,ip,sym --no-inline")
    p.add_argument("cpu_s_per_1k", type=float, help="the process's CPU seconds per 1,000 exchanges")
    args = p.parse_args()
    counts = collections.Counter()
    total = 0
    for stack in samples(args.script):
        total += 1
        for name, marker in PARTS:
            if any(marker in frame for frame in stack):
                counts[name] += 1
                break
        else:
            counts["other"] += 1
    if total == 0:
        print("no samples", file=sys.stderr)
        return 1
    print(f"{total} samples")
    print("| part | share | µs per exchange |")
    print("|---|---|---|")
    for name, n in counts.most_common():
        print(f"| {name} | {100 * n / total:.1f}% | {1000 * args.cpu_s_per_1k * n / total:.1f} |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
