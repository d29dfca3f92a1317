"""An OTLP/gRPC trace receiver on 127.0.0.1, built on the official
opentelemetry-proto modules: it keeps every export request it is sent."""
from __future__ import annotations

import threading
from concurrent import futures

import grpc
from opentelemetry.proto.collector.trace.v1 import trace_service_pb2, trace_service_pb2_grpc


class Receiver(trace_service_pb2_grpc.TraceServiceServicer):
    def __init__(self) -> None:
        self._requests = []
        self._lock = threading.Lock()
        self._server = grpc.server(futures.ThreadPoolExecutor(max_workers=4))
        trace_service_pb2_grpc.add_TraceServiceServicer_to_server(self, self._server)
        self.port = self._server.add_insecure_port("127.0.0.1:0")
        self.endpoint = f"127.0.0.1:{self.port}"
        self._server.start()

    def Export(self, request, context):
        with self._lock:
            self._requests.append(request)
        return trace_service_pb2.ExportTraceServiceResponse()

    def spans(self) -> list:
        """Every span received so far, in arrival order."""
        with self._lock:
            requests = list(self._requests)
        return [span for req in requests for rs in req.resource_spans for ss in rs.scope_spans for span in ss.spans]

    def raw(self) -> bytes:
        """Everything received, serialised: for searching for planted text."""
        with self._lock:
            return b"".join(r.SerializeToString() for r in self._requests)

    def stop(self) -> None:
        self._server.stop(0)


def attributes(span) -> dict:
    """A span's attributes as plain Python values."""
    out = {}
    for kv in span.attributes:
        v = kv.value
        kind = v.WhichOneof("value")
        out[kv.key] = getattr(v, kind) if kind else None
    return out
