"""-transport: which ext_proc server the gateway runs on.

Both serve a grpcio client's stream and drain on SIGTERM; on our own
HTTP/2 server (the default) gRPC's runtime never starts, so none of its
threads exist; a value that names neither is a bad option.
"""
import os
import signal

import grpc
import pytest

from tests.process.test_process_cli import CHAT, OpenStream, caller_headers

# Thread names gRPC's runtime gives its own threads (truncated to 15
# characters by the kernel).
GRPC_RUNTIME_THREADS = ("default-executo", "resolver-execut", "event_engine", "grpc_global_tim", "timer_manager")


def thread_names(pid):
    names = []
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                names.append(f.read().strip())
        except OSError:
            pass
    return names


@pytest.mark.parametrize("transport", [None, "h2", "grpc"], ids=["default", "h2", "grpc"])
def test_each_transport_serves_and_drains(start_gateway, tmp_dir, pb, transport):
    pb2, pb2_grpc = pb
    path = os.path.join(tmp_dir, "ext_proc.sock")
    gw = start_gateway(["-uds-path", path] + (["-transport", transport] if transport else []))
    gw.wait_for("started")
    with grpc.insecure_channel(f"unix:{path}") as channel:
        stream = OpenStream(pb2_grpc.ExternalProcessorStub(channel), pb2)
        assert stream.send(pb2.ProcessingRequest(request_headers=caller_headers(pb2))) == "request_headers"
        runtime = [n for n in thread_names(gw.proc.pid) if n.startswith(GRPC_RUNTIME_THREADS)]
        if transport == "grpc":
            assert runtime, "gRPC's runtime serves this transport"
        else:
            assert runtime == [], f"gRPC's runtime started: {runtime}"
        gw.signal(signal.SIGTERM)
        gw.wait_for("shutting down")
        assert stream.send(pb2.ProcessingRequest(request_body=pb2.HttpBody(body=CHAT, end_of_stream=True))) == \
            "request_body"
        assert stream.close() == []
    assert gw.wait() == 0


def test_unknown_transport_is_a_bad_option(start_gateway, tmp_dir):
    gw = start_gateway(["-uds-path", os.path.join(tmp_dir, "ext_proc.sock"), "-transport", "quic"])
    assert gw.wait() == 2
    err = gw.stderr()
    assert 'invalid value "quic" for flag -transport: want h2 or grpc' in err
    assert "-transport" in err.split("\n", 1)[1], "the usage follows the message"
    assert gw.messages() == []
