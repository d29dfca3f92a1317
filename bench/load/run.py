"""The load harness: chat traffic through a real Envoy, with and without an
ext_proc processor behind it, all in one run so the figures compare as
ratios.

Setups, each behind its own fresh Envoy (same bootstrap apart from the
processor):

  none          Envoy without ext_proc filters
  nullproc-go   both ext_proc filters, the Go null processor (grpc-go)
  nullproc-cpp  both ext_proc filters, our C++ null processor
  gateway       both ext_proc filters, the gateway binary

Phases per setup:

  whole   closed loop of non-streamed exchanges (2 KiB request body; the
          answer comes from an upstream Envoy's direct_response)
  stream  closed loop of streamed exchanges (200 deltas from the streaming
          upstream)
  hold    a number of ext_proc streams held open at once by the streaming
          upstream, to read memory and threads per open stream

Readings come from /proc (CPU seconds, VmRSS, VmHWM, Threads) and Envoy's
admin endpoint. Everything listens on 127.0.0.1 or on Unix sockets; every
process is started and stopped here by its pid, and every wait is bounded.

  .venv/bin/python bench/load/run.py --build build-bench-load [options]
"""
from __future__ import annotations

import argparse
import copy
import json
import os
import shlex
import resource
import shutil
import subprocess
import sys
import tempfile
import threading
import time
from dataclasses import dataclass, field
from typing import Any

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
if ROOT not in sys.path:
    sys.path.insert(0, ROOT)

from tests.e2e import bootstrap, harness  # noqa: E402

CLK_TCK = os.sysconf("SC_CLK_TCK")
PAGE_KIB = os.sysconf("SC_PAGE_SIZE") // 1024

SETUPS = ("none", "nullproc-go", "nullproc-cpp", "gateway")

# The listener's policy for the gateway: the four built-in detectors on
# requests and responses, and body-model routing (the same as the demo).
PII_POLICY = json.dumps({
    "Scope": "both",
    "DefaultAction": "placeholder",
    "Mask": {"Char": "*", "KeepLast": 4},
    "Detectors": [{"Name": "email"}, {"Name": "api_key"}, {"Name": "credit_card", "Action": "mask"},
                  {"Name": "ssn", "Action": "block"}],
}, separators=(",", ":"))

OPENAI_WHOLE = json.dumps({
    "id": "chatcmpl-bench", "object": "chat.completion", "created": 1700000000, "model": "gpt-4o-mini",
    "choices": [{"index": 0, "message": {"role": "assistant", "content": "The report is on track. " * 8},
                 "finish_reason": "stop"}],
    "usage": {"prompt_tokens": 512, "completion_tokens": 48, "total_tokens": 560},
}, separators=(",", ":"))
GEMINI_WHOLE = json.dumps({
    "candidates": [{"content": {"parts": [{"text": "The report is on track. " * 8}], "role": "model"},
                    "finishReason": "STOP", "index": 0}],
    "usageMetadata": {"promptTokenCount": 512, "candidatesTokenCount": 48, "totalTokenCount": 560},
    "modelVersion": "gemini-2.0-flash",
}, separators=(",", ":"))

# Circuit-breaker limits high enough that the harness's own upstream
# clusters never shed load; Envoy's default is 1,024 of each per cluster.
OPEN_CIRCUIT = {"thresholds": [{"max_connections": 1000000, "max_pending_requests": 1000000,
                                "max_requests": 1000000, "max_retries": 1000}]}


def ext_proc_cluster_profile(name: str) -> dict[str, Any]:
    """Settings applied to the ext_proc cluster on top of what deploy/ has.

    deploy: unchanged (HTTP/2 with Envoy's defaults, default circuit
            breakers).
    tuned:  circuit breakers raised so that ext_proc streams are not
            refused past max_requests/max_pending_requests (1,024 each by
            default), and an explicit max_concurrent_streams on Envoy's
            side. Flow-control windows stay at Envoy's defaults.
    """
    if name == "deploy":
        return {}
    if name == "tuned":
        return {
            "circuit_breakers": OPEN_CIRCUIT,
            "http2": {"max_concurrent_streams": 100000},
        }
    raise ValueError(f"unknown ext_proc cluster profile {name!r}")


@dataclass
class Ports:
    whole: int = 0
    stream: int = 0


def backends(ports: Ports) -> list[bootstrap.Backend]:
    return [
        bootstrap.Backend("openai_whole", ports.whole, adapter="openai", model="gpt-4o-mini"),
        bootstrap.Backend("gemini_whole", ports.whole, adapter="gemini", model="gemini-2.0-flash"),
        bootstrap.Backend("openai_stream", ports.stream, adapter="openai", model="gpt-4o-mini"),
        bootstrap.Backend("gemini_stream", ports.stream, adapter="gemini", model="gemini-2.0-flash"),
    ]


def _route(model: str, answer: str | None, cluster: str) -> dict[str, Any]:
    headers = [{"name": "x-inference-model", "string_match": {"exact": model}}]
    if answer:
        headers.append({"name": "x-bench-answer", "string_match": {"exact": answer}})
    return {"match": {"prefix": "/", "headers": headers}, "route": {"cluster": cluster, "timeout": "120s"}}


def envoy_under_test(setup: str, ports: Ports, socket_path: str, admin_path: str, profile: str,
                     stream_upstream_mode: str) -> dict[str, Any]:
    """The Envoy in front of the processor: the e2e bootstrap (same filters,
    attributes, buffer limits and timeouts) with the harness's routes.

    `stream_upstream_mode` is the upstream filter's response body mode on
    the streaming clusters. STREAMED (the default here) hands every delta to
    the processor at once, which is what the gateway asks for with its mode
    override on event streams; a null processor never overrides, so with
    BUFFERED (as deploy/ has it) Envoy would buffer the whole stream in
    front of it and it would see a handful of messages per exchange instead
    of hundreds, and the comparison would be meaningless."""
    with_ext_proc = setup != "none"
    config = bootstrap.render(
        socket_path=socket_path, admin_path=admin_path, backends=backends(ports), routes=[],
        pii=PII_POLICY, body_model_routing=True,
        downstream_filter=with_ext_proc, upstream_filter=with_ext_proc,
        buffer_limit=8 * 1024 * 1024,
    )
    hcm = config["static_resources"]["listeners"][0]["filter_chains"][0]["filters"][0]["typed_config"]
    hcm["route_config"]["virtual_hosts"][0]["routes"] = [
        _route("gpt-4o-mini", "whole", "openai_whole"),
        _route("gemini-2.0-flash", "whole", "gemini_whole"),
        _route("gpt-4o-mini", None, "openai_stream"),
        _route("gemini-2.0-flash", None, "gemini_stream"),
    ]
    for cluster in config["static_resources"]["clusters"]:
        if cluster["name"] == bootstrap.EXT_PROC_CLUSTER:
            tuning = ext_proc_cluster_profile(profile)
            if "circuit_breakers" in tuning:
                cluster["circuit_breakers"] = tuning["circuit_breakers"]
            if "http2" in tuning:
                opts = cluster["typed_extension_protocol_options"][bootstrap.HTTP_OPTIONS_KEY]
                opts["explicit_http_config"]["http2_protocol_options"].update(tuning["http2"])
        else:
            cluster["circuit_breakers"] = OPEN_CIRCUIT
            filters = cluster["typed_extension_protocol_options"][bootstrap.HTTP_OPTIONS_KEY].get("http_filters")
            if filters and cluster["name"].endswith("_stream"):
                ext_proc = copy.deepcopy(filters[0])  # render shares one filter dict between clusters
                ext_proc["typed_config"]["processing_mode"]["response_body_mode"] = stream_upstream_mode
                filters[0] = ext_proc
    return config


def upstream_envoy(admin_path: str) -> dict[str, Any]:
    """The whole-answer upstream: an Envoy answering every chat request
    with a fixed body from direct_response (Gemini's on Gemini paths)."""
    def answer(body: str) -> dict[str, Any]:
        return {"direct_response": {"status": 200, "body": {"inline_string": body}},
                "response_headers_to_add": [{"header": {"key": "content-type", "value": "application/json"}}]}

    return {
        "admin": {"address": {"pipe": {"path": admin_path}}},
        "static_resources": {"listeners": [{
            "name": "inference",
            "address": {"socket_address": {"address": "127.0.0.1", "port_value": 0}},
            "filter_chains": [{"filters": [{
                "name": "envoy.filters.network.http_connection_manager",
                "typed_config": {
                    "@type": "type.googleapis.com/envoy.extensions.filters.network."
                             "http_connection_manager.v3.HttpConnectionManager",
                    "stat_prefix": "upstream",
                    "route_config": {"virtual_hosts": [{"name": "all", "domains": ["*"], "routes": [
                        {"match": {"prefix": "/v1beta/"}, **answer(GEMINI_WHOLE)},
                        {"match": {"prefix": "/"}, **answer(OPENAI_WHOLE)},
                    ]}]},
                    "http_filters": [{"name": "envoy.filters.http.router", "typed_config": {
                        "@type": "type.googleapis.com/envoy.extensions.filters.http.router.v3.Router"}}],
                },
            }]}],
        }]},
    }


# --- /proc readings ---------------------------------------------------------

def cpu_seconds(pid: int) -> float:
    with open(f"/proc/{pid}/stat") as fh:
        fields = fh.read().rsplit(")", 1)[1].split()
    # utime and stime are fields 14 and 15 of the whole line; after the
    # command name they are the 12th and 13th.
    return (int(fields[11]) + int(fields[12])) / CLK_TCK


def status(pid: int) -> dict[str, int]:
    """VmRSS and VmHWM in KiB, and Threads."""
    out = {}
    with open(f"/proc/{pid}/status") as fh:
        for line in fh:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "VmHWM", "Threads"):
                out[key] = int(value.split()[0])
    return out


class Sampler:
    """Polls threads and RSS of some processes in the background and keeps
    the maxima."""

    def __init__(self, pids: dict[str, int], interval: float = 0.1) -> None:
        self.pids = pids
        self.max_threads: dict[str, int] = {k: 0 for k in pids}
        self.max_rss: dict[str, int] = {k: 0 for k in pids}
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, args=(interval,), daemon=True)
        self._thread.start()

    def _run(self, interval: float) -> None:
        while not self._stop.is_set():
            for name, pid in self.pids.items():
                try:
                    s = status(pid)
                except OSError:
                    continue
                self.max_threads[name] = max(self.max_threads[name], s["Threads"])
                self.max_rss[name] = max(self.max_rss[name], s["VmRSS"])
            self._stop.wait(interval)

    def stop(self) -> None:
        self._stop.set()
        self._thread.join()


def cpu_all(pids: dict[str, int]) -> dict[str, float]:
    out = {}
    for name, pid in pids.items():
        try:
            out[name] = cpu_seconds(pid)
        except OSError:
            out[name] = float("nan")
    return out


# --- the run ----------------------------------------------------------------

EXT_PROC_STATS = r"ext_proc|ostrel_ext_proc\.(upstream_cx|upstream_rq|circuit_breakers)"


def ext_proc_counters(admin: harness.Admin) -> dict[str, int]:
    try:
        return admin.stats(EXT_PROC_STATS)
    except Exception:  # an Envoy that is going away; the figure is then absent
        return {}


def stat_sum(stats: dict[str, int], suffix: str) -> int:
    return sum(v for k, v in stats.items() if k.endswith(suffix))


@dataclass
class Stack:
    setup: str
    envoy: harness.Process
    admin: harness.Admin
    port: int
    processor: harness.Process | None
    pids: dict[str, int] = field(default_factory=dict)


class Run:
    def __init__(self, args: argparse.Namespace) -> None:
        self.args = args
        self.build = os.path.abspath(args.build)
        self.out_dir = os.path.abspath(args.out)
        os.makedirs(self.out_dir, exist_ok=True)
        self.sockets = tempfile.mkdtemp(prefix="gwload-", dir="/tmp")
        self.envoy_bin = harness.envoy_binary()
        self.loadgen = os.path.join(self.build, "bench-load", "loadgen")
        self.binaries = {
            "nullproc-go": os.path.join(self.build, "bench-load", "nullproc-go"),
            "nullproc-cpp": os.path.join(self.build, "bench", "nullproc", "nullproc"),
            "gateway": os.path.join(self.build, "src", "cmd", "ostrel-inference-gateway"),
        }
        for extra in args.binary:
            name, _, command = extra.partition("=")
            self.binaries[name] = command
        self.procs: list[harness.Process] = []

    def start(self, name: str, argv: list[str]) -> harness.Process:
        proc = harness.Process(name, argv, self.out_dir)
        self.procs.append(proc)
        return proc

    def stop(self, proc: harness.Process | None) -> None:
        if proc is not None:
            proc.stop(grace=10)

    def start_envoy(self, name: str, config: dict[str, Any], admin_path: str, concurrency: int):
        path = bootstrap.write(os.path.join(self.out_dir, f"{name}.json"), config)
        proc = self.start(name, [self.envoy_bin, "-c", path, "--disable-hot-restart", "--concurrency",
                                 str(concurrency), "--log-level", "warning"])
        admin = harness.Admin(admin_path)
        harness.wait_for(f"{name} ready", admin.ready, timeout=60, proc=proc.proc)
        return proc, admin, admin.listener_port()

    def start_upstreams(self) -> Ports:
        ports = Ports()
        admin_path = os.path.join(self.sockets, "upstream-admin.sock")
        self.upstream_envoy, _, ports.whole = self.start_envoy(
            "upstream-envoy", upstream_envoy(admin_path), admin_path, concurrency=1)
        self.sse = self.start("upstream-sse", [self.loadgen, "upstream", "-deltas", str(self.args.deltas),
                                               "-interval", self.args.delta_interval])

        def sse_port():
            text = self.sse.stdout()
            return int(text.split()[1]) if text.startswith("listening ") else 0

        ports.stream = harness.wait_for("streaming upstream", sse_port, timeout=20, proc=self.sse.proc)
        return ports

    def start_stack(self, setup: str, ports: Ports) -> Stack:
        sock = os.path.join(self.sockets, "ext_proc.sock")
        processor = None
        if setup != "none":
            argv = shlex.split(self.binaries[setup]) + ["-uds-path", sock]
            if setup.startswith("nullproc") and self.args.server_max_streams:
                argv += ["-max-concurrent-streams", str(self.args.server_max_streams)]
            processor = self.start(setup, argv)
            harness.wait_for(f"{setup} socket", lambda: os.path.exists(sock), timeout=30, proc=processor.proc)
        admin_path = os.path.join(self.sockets, f"envoy-{setup}-admin.sock")
        config = envoy_under_test(setup, ports, sock, admin_path, self.args.ext_proc_profile,
                                  self.args.stream_upstream_mode)
        envoy, admin, port = self.start_envoy(f"envoy-{setup}", config, admin_path, self.args.envoy_concurrency)
        stack = Stack(setup, envoy, admin, port, processor)
        stack.pids = {"envoy": envoy.pid, "upstream_envoy": self.upstream_envoy.pid, "upstream_sse": self.sse.pid}
        if processor is not None:
            stack.pids["processor"] = processor.pid
        return stack

    def client_argv(self, stack: Stack, mode: str) -> list[str]:
        argv = [self.loadgen, "client", "-url", f"http://127.0.0.1:{stack.port}/v1/chat/completions",
                "-mode", mode, "-body-bytes", str(self.args.body_bytes),
                "-gemini-share", str(self.args.gemini_share), "-xfcc", harness.CALLER_XFCC]
        if mode == "hold":
            argv += ["-streams", str(self.args.hold_streams // 2), "-ramp", str(self.args.hold_ramp),
                     "-open-wait", f"{self.args.hold_open_wait}s"]
        else:
            conc = self.args.whole_concurrency if mode == "whole" else self.args.stream_concurrency
            argv += ["-concurrency", str(conc), "-warmup", f"{self.args.warmup}s", "-duration",
                     f"{self.args.duration}s"]
            if mode == "whole" and self.args.whole_rate:
                argv += ["-rate", str(self.args.whole_rate)]
        return argv

    def load_phase(self, stack: Stack, mode: str) -> dict[str, Any]:
        client = subprocess.Popen(self.client_argv(stack, mode), stdout=subprocess.PIPE, stdin=subprocess.DEVNULL,
                                  stderr=open(os.path.join(self.out_dir, f"client-{stack.setup}-{mode}.log"), "wb"),
                                  text=True)
        pids = dict(stack.pids, client=client.pid)
        before: dict[str, float] = {}
        after: dict[str, float] = {}
        stats_before: dict[str, int] = {}
        stats_after: dict[str, int] = {}
        result: dict[str, Any] = {}
        deadline = time.monotonic() + self.args.warmup + self.args.duration + 120
        try:
            for line in client.stdout:
                event = json.loads(line)
                if event["event"] == "start":
                    before = cpu_all(pids)
                    stats_before = ext_proc_counters(stack.admin)
                elif event["event"] == "end":
                    after = cpu_all(pids)
                    stats_after = ext_proc_counters(stack.admin)
                elif event["event"] == "result":
                    result = event
                if time.monotonic() > deadline:
                    break
            client.wait(timeout=max(1, deadline - time.monotonic()))
        finally:
            if client.poll() is None:
                client.kill()
                client.wait()
        n = result.get("exchanges", 0)
        per_k = {name: round((after[name] - before[name]) * 1000 / n, 3) if n else None for name in after}
        result["cpu_s_per_1k"] = per_k
        msgs = stat_sum(stats_after, "stream_msgs_sent") - stat_sum(stats_before, "stream_msgs_sent")
        result["processor_us_per_msg"] = (
            round((after["processor"] - before["processor"]) * 1e6 / msgs, 2) if msgs and "processor" in after else None)
        result["ext_proc_msgs_per_exchange"] = (
            round(msgs / n, 1)
            if n and stack.setup != "none" else None)
        return result

    def hold_phase(self, stack: Stack) -> dict[str, Any]:
        rss_before = status(stack.processor.pid)["VmRSS"] if stack.processor else 0
        client = subprocess.Popen(self.client_argv(stack, "hold"), stdout=subprocess.PIPE, stdin=subprocess.PIPE,
                                  stderr=open(os.path.join(self.out_dir, f"client-{stack.setup}-hold.log"), "wb"),
                                  text=True)
        result: dict[str, Any] = {"rss_before_kib": rss_before}
        try:
            for line in client.stdout:
                event = json.loads(line)
                if event["event"] == "open":
                    time.sleep(1)  # let the last streams settle in both processes
                    result["opened_exchanges"] = event["opened"]
                    result["open_s"] = round(event["open_s"], 2)
                    if stack.processor:
                        s = status(stack.processor.pid)
                        result["rss_open_kib"] = s["VmRSS"]
                        result["threads_open"] = s["Threads"]
                    counters = ext_proc_counters(stack.admin)
                    result["envoy"] = {
                        k: stat_sum(counters, "ostrel_ext_proc." + k)
                        for k in ("upstream_cx_active", "upstream_cx_total", "upstream_rq_active",
                                  "upstream_rq_pending_active", "upstream_rq_pending_overflow",
                                  "upstream_cx_overflow", "upstream_rq_pending_total",
                                  "circuit_breakers.default.rq_open", "circuit_breakers.default.rq_pending_open")
                    }
                    result["envoy"]["streams_failed"] = stat_sum(counters, "streams_failed")
                    self.release_upstream()
                    client.stdin.write("go\n")
                    client.stdin.flush()
                elif event["event"] == "result":
                    result.update({k: event[k] for k in ("exchanges", "errors", "error_kinds", "ttfb")})
            client.wait(timeout=180)
        finally:
            if client.poll() is None:
                client.kill()
                client.wait()
        if stack.processor:
            # What the processor still holds once every stream has closed
            # and it has had time to give freed memory back.
            time.sleep(self.args.after_wait)
            result["rss_after_kib"] = status(stack.processor.pid)["VmRSS"]
        # The streams Envoy holds open to the processor. The client's count
        # of exchanges with a first byte falls short of it when the
        # processor holds the first delta back (the gateway's redaction
        # window does, on one provider's streams).
        streams = result.get("envoy", {}).get("upstream_rq_active") or 2 * result.get("opened_exchanges", 0)
        result["open_streams"] = streams
        if stack.processor and streams and "rss_open_kib" in result:
            result["kib_per_open_stream"] = round((result["rss_open_kib"] - rss_before) / streams, 2)
        return result

    def release_upstream(self) -> None:
        import http.client

        port = int(self.sse.stdout().split()[1])
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        try:
            conn.request("POST", "/release")
            conn.getresponse().read()
        finally:
            conn.close()

    def run_setup(self, setup: str, ports: Ports) -> dict[str, Any]:
        stack = self.start_stack(setup, ports)
        sampler = Sampler({"processor": stack.processor.pid} if stack.processor else {})
        out: dict[str, Any] = {}
        try:
            for phase in self.args.phases:
                if phase == "hold":
                    if stack.processor is None:
                        continue
                    out["hold"] = self.hold_phase(stack)
                else:
                    out[phase] = self.load_phase(stack, phase)
                print(f"  {setup} {phase}: {json.dumps(out.get(phase))}", flush=True)
                time.sleep(self.args.settle)
            if stack.processor:
                s = status(stack.processor.pid)
                out["processor"] = {"peak_rss_kib": s["VmHWM"], "max_threads": sampler.max_threads["processor"],
                                    "threads_end": s["Threads"]}
            dead = [p.name for p in (stack.envoy, stack.processor) if p is not None and p.poll() is not None]
            if dead:
                out["exited"] = dead
        finally:
            sampler.stop()
            self.stop(stack.envoy)
            self.stop(stack.processor)
        return out

    def run(self) -> dict[str, Any]:
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
        results: dict[str, Any] = {"config": {k: v for k, v in vars(self.args).items()}, "setups": {}}
        try:
            ports = self.start_upstreams()
            for setup in self.args.setups:
                print(f"setup {setup}", flush=True)
                results["setups"][setup] = self.run_setup(setup, ports)
        finally:
            for proc in reversed(self.procs):
                self.stop(proc)
            shutil.rmtree(self.sockets, ignore_errors=True)
        return results


# --- report -----------------------------------------------------------------

def _fmt(v: Any, digits: int = 2) -> str:
    if v is None:
        return "-"
    if isinstance(v, float):
        return f"{v:.{digits}f}"
    return str(v)


def _ratio(a: Any, b: Any) -> str:
    if not isinstance(a, (int, float)) or not isinstance(b, (int, float)) or not b:
        return "-"
    return f"{a / b:.2f}x"


def report(results: dict[str, Any]) -> str:
    setups = results["setups"]
    base = "nullproc-go" if "nullproc-go" in setups else None
    lines = []

    def get(setup: str, *path: str) -> Any:
        v: Any = setups.get(setup, {})
        for p in path:
            v = v.get(p) if isinstance(v, dict) else None
        return v

    for phase in ("whole", "stream"):
        if not any(phase in s for s in setups.values()):
            continue
        rate = results["config"].get("whole_rate") if phase == "whole" else 0
        lines.append(f"### {phase} (concurrency {results['config'][phase + '_concurrency']}"
                     + (f", {rate:g} exchanges/s offered" if rate else "") + ")\n")
        head = ("| setup | exchanges/s | p50 ms | p99 ms |" + (" TTFB p50 | TTFB p99 |" if phase == "stream" else "")
                + " processor CPU s/1k | vs Go null | processor µs/msg | Envoy CPU s/1k | client CPU s/1k | msgs/exchange |"
                " errors |")
        lines += [head, "|" + "---|" * (head.count("|") - 1)]
        for name in setups:
            if phase not in setups[name]:
                continue
            r = setups[name][phase]
            row = [name, _fmt(r.get("rps"), 0), _fmt(get(name, phase, "latency", "p50_ms")),
                   _fmt(get(name, phase, "latency", "p99_ms"))]
            if phase == "stream":
                row += [_fmt(get(name, phase, "ttfb", "p50_ms")), _fmt(get(name, phase, "ttfb", "p99_ms"))]
            cpu = get(name, phase, "cpu_s_per_1k", "processor")
            row += [_fmt(cpu, 3), _ratio(cpu, get(base, phase, "cpu_s_per_1k", "processor")) if base else "-",
                    _fmt(r.get("processor_us_per_msg"), 1),
                    _fmt(get(name, phase, "cpu_s_per_1k", "envoy"), 3),
                    _fmt(get(name, phase, "cpu_s_per_1k", "client"), 3),
                    _fmt(r.get("ext_proc_msgs_per_exchange"), 1), _fmt(r.get("errors"))]
            lines.append("| " + " | ".join(row) + " |")
        lines.append("")

    if any("hold" in s for s in setups.values()):
        lines.append(f"### hold ({results['config']['hold_streams']} ext_proc streams requested)\n")
        head = ("| setup | exchanges with a first byte | ext_proc streams open | RSS before MiB | RSS open MiB | RSS after MiB | KiB per open stream | vs Go null |"
                " threads open | Envoy ext_proc cx | rq active | rq pending | ext_proc streams failed | errors |")
        lines += [head, "|" + "---|" * (head.count("|") - 1)]
        for name in setups:
            h = setups[name].get("hold")
            if not h:
                continue
            per = h.get("kib_per_open_stream")
            lines.append("| " + " | ".join([
                name, _fmt(h.get("opened_exchanges")), _fmt(h.get("open_streams")),
                _fmt(h.get("rss_before_kib", 0) / 1024, 1),
                _fmt(h.get("rss_open_kib", 0) / 1024, 1), _fmt(h.get("rss_after_kib", 0) / 1024, 1), _fmt(per),
                _ratio(per, get(base, "hold", "kib_per_open_stream")) if base else "-",
                _fmt(h.get("threads_open")), _fmt(get(name, "hold", "envoy", "upstream_cx_active")),
                _fmt(get(name, "hold", "envoy", "upstream_rq_active")),
                _fmt(get(name, "hold", "envoy", "upstream_rq_pending_active")),
                _fmt(get(name, "hold", "envoy", "streams_failed")), _fmt(h.get("errors")),
            ]) + " |")
        lines.append("")

    lines.append("### processor over the whole run\n")
    lines += ["| setup | peak RSS MiB | max threads |", "|---|---|---|"]
    for name in setups:
        p = setups[name].get("processor")
        if p:
            lines.append(f"| {name} | {p['peak_rss_kib'] / 1024:.1f} | {p['max_threads']} |")
    return "\n".join(lines) + "\n"


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", required=True, help="build tree with the gateway, nullproc and bench-load/ binaries")
    p.add_argument("--out", default=None, help="folder for logs, bootstraps and results (default BUILD/bench-load/run)")
    p.add_argument("--setups", default=",".join(SETUPS), help="comma-separated subset of " + ", ".join(SETUPS))
    p.add_argument("--phases", default="whole,stream,hold", help="comma-separated subset of whole, stream, hold")
    p.add_argument("--duration", type=float, default=8, help="measured seconds per load phase")
    p.add_argument("--warmup", type=float, default=2, help="unmeasured seconds before each window")
    p.add_argument("--settle", type=float, default=1, help="pause between phases")
    p.add_argument("--whole-concurrency", type=int, default=64)
    p.add_argument("--stream-concurrency", type=int, default=16)
    p.add_argument("--whole-rate", type=float, default=0,
                   help="whole exchanges started per second, at most --whole-concurrency at once (0: closed loop)")
    p.add_argument("--body-bytes", type=int, default=2048)
    p.add_argument("--gemini-share", type=float, default=0.5, help="share of exchanges for the Gemini cluster")
    p.add_argument("--deltas", type=int, default=200, help="deltas per streamed answer")
    p.add_argument("--delta-interval", default="2ms", help="pause between deltas (Go duration)")
    p.add_argument("--hold-streams", type=int, default=2000,
                   help="ext_proc streams to hold open (two per exchange: downstream and upstream filter)")
    p.add_argument("--hold-ramp", type=int, default=1000, help="held exchanges opened per second")
    p.add_argument("--hold-open-wait", type=float, default=20,
                   help="seconds to wait for every held exchange's first byte before reading memory")
    p.add_argument("--envoy-concurrency", type=int, default=2, help="worker threads of the Envoy under test")
    p.add_argument("--ext-proc-profile", default="deploy", choices=("deploy", "tuned"),
                   help="ext_proc cluster settings: as in deploy/, or with the recommended tuning")
    p.add_argument("--stream-upstream-mode", default="STREAMED", choices=("STREAMED", "BUFFERED"),
                   help="upstream filter's response body mode on the streaming clusters")
    p.add_argument("--server-max-streams", type=int, default=0,
                   help="HTTP/2 max concurrent streams announced by the null processors (0: their default)")
    p.add_argument("--json", default=None, help="also write the raw results here")
    p.add_argument("--after-wait", type=float, default=8.0,
                   help="seconds after the hold phase's streams close before the processor's RSS is read again")
    p.add_argument("--binary", action="append", default=[], metavar="NAME=COMMAND",
                   help="an extra setup NAME (or a replacement binary for one) run as COMMAND -uds-path SOCKET, "
                        "e.g. 'nullproc-cpp-callback=build/bench/nullproc/nullproc -server callback'; repeatable")
    args = p.parse_args()
    args.setups = [s for s in args.setups.split(",") if s]
    args.phases = [s for s in args.phases.split(",") if s]
    extra = {b.partition("=")[0] for b in args.binary}
    for s in args.setups:
        if s not in SETUPS and s not in extra:
            p.error(f"unknown setup {s!r}")
    if args.out is None:
        args.out = os.path.join(args.build, "bench-load", "run")

    results = Run(args).run()
    text = report(results)
    path = args.json or os.path.join(args.out, "results.json")
    with open(path, "w") as fh:
        json.dump(results, fh, indent=1)
    with open(os.path.join(args.out, "results.md"), "w") as fh:
        fh.write(text)
    print()
    print(text)
    print(f"raw results: {path}")
    failed = [name for name, r in results["setups"].items()
              if r.get("exited") or any(isinstance(v, dict) and v.get("errors") for v in r.values())]
    if failed:
        print(f"errors or exited processes in: {', '.join(failed)}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
