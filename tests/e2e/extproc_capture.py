"""A stand-in ext_proc server that records what Envoy sends.

It answers every message with a pass-through of the right kind, unless the
test gives a `respond` hook that builds the answer itself. Each stream is
recorded as a list of `ProcessingRequest` messages, so a test can check what
Envoy put on the wire (attributes, headers, body chunks) without the gateway.

Run it on its own to watch Envoy's traffic:

    .venv/bin/python tests/e2e/extproc_capture.py /tmp/capture.sock
"""
from __future__ import annotations

import os
import sys
import threading
from concurrent import futures
from typing import Callable

import grpc
from google.protobuf import json_format

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
from tests.support import extproc_pb  # noqa: E402

pb, pb_grpc = extproc_pb.load()
from gwproto.envoy.config.core.v3 import base_pb2  # noqa: E402  (importable once load() ran)
from gwproto.envoy.extensions.filters.http.ext_proc.v3 import processing_mode_pb2  # noqa: E402

# respond(stream, request) -> ProcessingResponse or None (None: pass through)
Respond = Callable[["Stream", object], object]


def passthrough(request) -> object:
    """The empty answer of the kind that matches the request."""
    kind = request.WhichOneof("request")
    if kind in ("request_headers", "response_headers"):
        return pb.ProcessingResponse(**{kind: pb.HeadersResponse()})
    if kind in ("request_body", "response_body"):
        return pb.ProcessingResponse(**{kind: pb.BodyResponse()})
    return pb.ProcessingResponse(**{kind: pb.TrailersResponse()})


def headers_of(http_headers) -> dict[str, str]:
    """Lower-cased name -> value (raw_value when set), later entries win."""
    out = {}
    for h in http_headers.headers.headers:
        out[h.key.lower()] = h.raw_value.decode() if h.raw_value else h.value
    return out


def set_header(key: str, value: str):
    """An overwriting set-header entry, the way the gateway writes them."""
    return base_pb2.HeaderValueOption(
        header=base_pb2.HeaderValue(key=key, raw_value=value.encode()),
        append_action=base_pb2.HeaderValueOption.OVERWRITE_IF_EXISTS_OR_ADD,
    )


def streamed_response_body():
    """A mode override that switches the response body to STREAMED."""
    return processing_mode_pb2.ProcessingMode(response_body_mode=processing_mode_pb2.ProcessingMode.STREAMED)


class Stream:
    """One Process call: the messages Envoy sent, in order."""

    def __init__(self) -> None:
        self.messages: list = []
        self.state: dict = {}

    def kinds(self) -> list[str]:
        return [m.WhichOneof("request") for m in self.messages]

    def first(self, kind: str):
        return next((m for m in self.messages if m.WhichOneof("request") == kind), None)

    def request_headers(self) -> dict[str, str]:
        m = self.first("request_headers")
        return headers_of(m.request_headers) if m else {}

    def attributes(self) -> dict:
        """The attributes of the first message that carried any, as JSON."""
        for m in self.messages:
            if m.attributes:
                return {k: json_format.MessageToDict(v) for k, v in m.attributes.items()}
        return {}


class _Servicer(pb_grpc.ExternalProcessorServicer):
    def __init__(self, owner: "CaptureServer") -> None:
        self.owner = owner

    def Process(self, request_iterator, context):
        stream = Stream()
        with self.owner.lock:
            self.owner.streams.append(stream)
        for request in request_iterator:
            with self.owner.lock:
                stream.messages.append(request)
            if self.owner.verbose:
                print(json_format.MessageToJson(request), flush=True)
            answer = self.owner.respond(stream, request) if self.owner.respond else None
            yield answer if answer is not None else passthrough(request)


class CaptureServer:
    """Serves ext_proc on a Unix socket and keeps every stream."""

    def __init__(self, socket_path: str, respond: Respond | None = None, verbose: bool = False) -> None:
        self.socket_path = socket_path
        self.respond = respond
        self.verbose = verbose
        self.streams: list[Stream] = []
        self.lock = threading.Lock()
        self.server = grpc.server(futures.ThreadPoolExecutor(max_workers=16))
        pb_grpc.add_ExternalProcessorServicer_to_server(_Servicer(self), self.server)
        self.server.add_insecure_port("unix:" + socket_path)

    def start(self) -> "CaptureServer":
        self.server.start()
        return self

    def stop(self) -> None:
        self.server.stop(grace=1).wait()

    def snapshot(self) -> list[Stream]:
        with self.lock:
            return list(self.streams)


if __name__ == "__main__":
    path = sys.argv[1] if len(sys.argv) > 1 else "/tmp/ostrel-capture.sock"
    server = CaptureServer(path, verbose=True).start()
    print(f"capturing ext_proc on unix:{path}", flush=True)
    server.server.wait_for_termination()
