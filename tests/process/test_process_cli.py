"""The gateway as a process: options, listener choice, serving and shutdown."""
import os
import signal
import socket
import stat
import threading
import time

import importlib

import grpc
import pytest

from tests.support.ports import free_port

HINT = ("set -uds-path (ostrel connect envoy -gateway inference passes it); pass -insecure-dev-tcp to run an "
        "unauthenticated TCP listener for local dev")
TCP_WARNING = "ext_proc listening on an UNAUTHENTICATED TCP socket — dev only, never production"


# An admitted caller whose route a header picks, as Envoy's downstream filter
# would send it.
CALLER = {":method": "POST", ":path": "/v1/chat/completions",
          "x-forwarded-client-cert": "URI=spiffe://ostrel.test/ns/team/svc/chat", "x-inference-specialization": "general"}
CHAT = b'{"model":"m","messages":[{"role":"user","content":"hi"}]}'


def caller_headers(pb2, headers=None):
    core = importlib.import_module("gwproto.envoy.config.core.v3.base_pb2")
    return pb2.HttpHeaders(headers=core.HeaderMap(headers=[
        core.HeaderValue(key=k, raw_value=v.encode()) for k, v in (headers or CALLER).items()]))


def all_kinds(pb2):
    return [
        pb2.ProcessingRequest(request_headers=caller_headers(pb2)),
        pb2.ProcessingRequest(request_body=pb2.HttpBody(body=CHAT, end_of_stream=True)),
        pb2.ProcessingRequest(response_headers=pb2.HttpHeaders()),
        pb2.ProcessingRequest(response_body=pb2.HttpBody(body=b"data: {}\n\n", end_of_stream=True)),
        pb2.ProcessingRequest(request_trailers=pb2.HttpTrailers()),
        pb2.ProcessingRequest(response_trailers=pb2.HttpTrailers()),
        pb2.ProcessingRequest(),
    ]


EXPECTED_KINDS = ["request_headers", "request_body", "response_headers", "response_body", None, None, None]


def test_no_options_refuses_to_start(start_gateway):
    gw = start_gateway([])
    assert gw.wait() == 1
    records = gw.records()
    assert [r["msg"] for r in records] == ["starting", "no ext_proc UDS configured"]
    assert records[1]["level"] == "ERROR"
    assert records[1]["hint"] == HINT


def test_addr_without_insecure_flag_still_refuses(start_gateway):
    gw = start_gateway(["-addr", f"127.0.0.1:{free_port()}"])
    assert gw.wait() == 1
    assert gw.messages()[-1] == "no ext_proc UDS configured"


@pytest.mark.parametrize("args,rc,needle", [
    (["-h"], 0, "Usage of"),
    (["--help"], 0, "-uds-path string"),
    (["-no-such-option"], 2, "flag provided but not defined: -no-such-option"),
    (["-insecure-dev-tcp=sometimes"], 2, "invalid boolean value"),
    (["-uds-path"], 2, "flag needs an argument: -uds-path"),
])
def test_help_and_bad_options(start_gateway, args, rc, needle):
    gw = start_gateway(args)
    assert gw.wait() == rc
    err = gw.stderr()
    assert needle in err
    assert "-envoy-log-level string" in err  # the usage follows
    assert gw.lines == []  # nothing logged on standard output


def test_dev_tcp_listener_warns_and_serves(start_gateway, pb):
    pb2, pb2_grpc = pb
    port = free_port()
    gw = start_gateway(["-insecure-dev-tcp", "-addr", f"127.0.0.1:{port}", "-log-level", "DEBUG"])
    started = gw.wait_for("started")
    assert started["network"] == "tcp"
    assert started["address"] == f"127.0.0.1:{port}"
    assert started["envoy_managed"] is False
    warning = [r for r in gw.records() if r["msg"] == TCP_WARNING]
    assert len(warning) == 1 and warning[0]["level"] == "WARN"
    assert warning[0]["address"] == f"127.0.0.1:{port}"

    with grpc.insecure_channel(f"127.0.0.1:{port}") as channel:
        stub = pb2_grpc.ExternalProcessorStub(channel)
        answers = [r.WhichOneof("response") for r in stub.Process(iter(all_kinds(pb2)), timeout=10)]
    assert answers == EXPECTED_KINDS
    gw.signal(signal.SIGTERM)
    assert gw.wait() == 0
    passthrough = [r for r in gw.records() if r["msg"] == "unhandled processing request type, passing through"]
    assert len(passthrough) == 3
    assert all(r["level"] == "DEBUG" and r["component"] == "extproc" for r in passthrough)


def ignore_stop_signals():
    # What a background job of a script, or nohup-like launchers, hand on.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGTERM, signal.SIG_IGN)


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
def test_stop_signals_work_even_when_started_ignored(start_gateway, tmp_dir, sig):
    path = os.path.join(tmp_dir, "ext_proc.sock")
    gw = start_gateway(["-uds-path", path], preexec_fn=ignore_stop_signals)
    gw.wait_for("started")
    gw.signal(sig)
    assert gw.wait(timeout=20) == 0
    assert "shutting down" in gw.messages()


def test_unix_socket_wins_over_tcp(start_gateway, tmp_dir, pb):
    pb2, pb2_grpc = pb
    path = os.path.join(tmp_dir, "ext_proc.sock")
    port = free_port()
    os.umask(0o022)
    gw = start_gateway(["-uds-path", path, "-insecure-dev-tcp", "-addr", f"127.0.0.1:{port}"])
    started = gw.wait_for("started")
    assert started == {**started, "network": "unix", "address": path, "envoy_managed": False}
    assert TCP_WARNING not in gw.messages()
    mode = os.lstat(path).st_mode
    assert stat.S_ISSOCK(mode) and stat.S_IMODE(mode) == 0o700
    with socket.socket() as s:  # nothing on the TCP address
        assert s.connect_ex(("127.0.0.1", port)) != 0

    # Several concurrent streams, each sending every kind of message.
    results = {}

    def client(i):
        with grpc.insecure_channel(f"unix:{path}") as channel:
            stub = pb2_grpc.ExternalProcessorStub(channel)
            results[i] = [r.WhichOneof("response") for r in stub.Process(iter(all_kinds(pb2)), timeout=10)]

    threads = [threading.Thread(target=client, args=(i,)) for i in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == {i: EXPECTED_KINDS for i in range(6)}
    gw.signal(signal.SIGTERM)
    assert gw.wait() == 0
    assert not os.path.exists(path)


def test_stale_socket_is_replaced_but_a_file_is_refused(start_gateway, tmp_dir):
    path = os.path.join(tmp_dir, "stale.sock")
    s = socket.socket(socket.AF_UNIX)
    s.bind(path)
    s.close()  # a socket file left behind, as by a killed earlier run
    gw = start_gateway(["-uds-path", path])
    gw.wait_for("started")
    gw.signal(signal.SIGTERM)
    assert gw.wait() == 0

    regular = os.path.join(tmp_dir, "regular")
    with open(regular, "w") as f:
        f.write("data")
    gw = start_gateway(["-uds-path", regular])
    assert gw.wait() == 1
    failed = [r for r in gw.records() if r["msg"] == "failed to listen"][0]
    assert failed["socket"] == regular and failed["addr"] == "127.0.0.1:9000"
    assert failed["error"] == f'refusing to remove "{regular}": not a socket'
    with open(regular) as f:
        assert f.read() == "data"


class OpenStream:
    """A Process stream that the test feeds message by message."""

    def __init__(self, stub, pb2):
        import queue
        self._queue = queue.Queue()
        self._pb2 = pb2
        self.responses = stub.Process(iter(self._queue.get, None), timeout=60)

    def send(self, req):
        self._queue.put(req)
        return next(self.responses).WhichOneof("response")

    def close(self):
        self._queue.put(None)
        return list(self.responses)


def test_sigterm_lets_open_streams_finish(start_gateway, tmp_dir, pb):
    pb2, pb2_grpc = pb
    path = os.path.join(tmp_dir, "ext_proc.sock")
    gw = start_gateway(["-uds-path", path])
    gw.wait_for("started")
    with grpc.insecure_channel(f"unix:{path}") as channel:
        stream = OpenStream(pb2_grpc.ExternalProcessorStub(channel), pb2)
        assert stream.send(pb2.ProcessingRequest(request_headers=caller_headers(pb2))) == "request_headers"
        gw.signal(signal.SIGTERM)
        gw.wait_for("shutting down")
        time.sleep(0.3)
        # A second signal during the stop is absorbed.
        gw.signal(signal.SIGTERM)
        gw.signal(signal.SIGINT)
        time.sleep(0.3)
        assert gw.proc.poll() is None, "the gateway must wait for the open stream"
        assert not os.path.exists(path), "the listener closes first"
        assert stream.send(pb2.ProcessingRequest(request_body=pb2.HttpBody(body=CHAT, end_of_stream=True))) == \
            "request_body"
        assert stream.close() == []
    assert gw.wait() == 0


def test_envoy_runner_without_socket_warns(start_gateway, tmp_dir):
    fake = os.path.join(tmp_dir, "fake-envoy")
    with open(fake, "w") as f:
        f.write("#!/bin/sh\nexec sleep 30\n")
    os.chmod(fake, 0o755)
    gw = start_gateway(["-insecure-dev-tcp", "-addr", f"127.0.0.1:{free_port()}", "-envoy-config", "/dev/null",
                        "-envoy-bin", fake])
    started = gw.wait_for("started")
    assert started["envoy_managed"] is True
    assert ("managing Envoy but no ext_proc socket: set -uds-path (ostrel connect envoy -gateway inference passes "
            "it)") in gw.messages()
    gw.wait_for("starting envoy")
    gw.signal(signal.SIGINT)
    assert gw.wait() == 0
    assert "stopping envoy" in gw.messages()


@pytest.mark.parametrize("script,error", [
    ("exit 0", "envoy exited unexpectedly"),
    ("exit 4", "envoy exited: exit status 4"),
])
def test_envoy_exit_stops_the_gateway(start_gateway, tmp_dir, script, error):
    fake = os.path.join(tmp_dir, "fake-envoy")
    with open(fake, "w") as f:
        f.write(f"#!/bin/sh\nsleep 0.5\n{script}\n")
    os.chmod(fake, 0o755)
    gw = start_gateway(["-uds-path", os.path.join(tmp_dir, "s.sock"), "-envoy-config", "/dev/null",
                        "-envoy-bin", fake])
    assert gw.wait() == 1
    stopped = [r for r in gw.records() if r["msg"] == "envoy stopped"]
    assert len(stopped) == 1 and stopped[0]["error"] == error
    assert "component" not in stopped[0]
    assert "shutting down" in gw.messages()
