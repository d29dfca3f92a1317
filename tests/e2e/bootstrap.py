"""Envoy bootstrap for the end-to-end tests.

One listener on 127.0.0.1 with the downstream ext_proc filter before the
router, one cluster per provider backend carrying the upstream ext_proc
filter before the upstream codec, and the ext_proc cluster that reaches the
gateway over its Unix socket (HTTP/2). The admin endpoint listens on a Unix
socket too, so a test never has to guess a free TCP port: the listener binds
port 0 and the harness asks the admin endpoint which port it got.

The result is a plain dict; `write` stores it as JSON, which Envoy reads
natively when the file name ends in ".json".
"""
from __future__ import annotations

import json
from dataclasses import dataclass, field
from typing import Any

EXT_PROC_FILTER = "envoy.filters.http.ext_proc"
EXT_PROC_TYPE = "type.googleapis.com/envoy.extensions.filters.http.ext_proc.v3.ExternalProcessor"
HTTP_OPTIONS_KEY = "envoy.extensions.upstreams.http.v3.HttpProtocolOptions"
HTTP_OPTIONS_TYPE = "type.googleapis.com/envoy.extensions.upstreams.http.v3.HttpProtocolOptions"
EXT_PROC_CLUSTER = "ostrel_ext_proc"

# What the downstream filter asks Envoy for. The backend attributes are left
# out on purpose: when the route is already known from the request headers
# (x-inference-specialization, or x-inference-model sent by the client),
# Envoy fills xds.cluster_metadata on the downstream filter too, and the
# gateway would take that stream for an upstream one. See docs/envoy-notes.md.
DOWNSTREAM_ATTRIBUTES = ("xds.listener_metadata",)
UPSTREAM_ATTRIBUTES = (
    "xds.upstream_host_metadata",
    "xds.cluster_metadata",
    "xds.listener_metadata",
    "xds.cluster_name",
)
ALL_ATTRIBUTES = UPSTREAM_ATTRIBUTES

# Envoy 1.40 crashes (SIGSEGV) when flow control reaches the upstream
# filter chain after the provider's answer has ended while the gateway is
# still working through it: a provider that streams faster than the
# gateway decodes ends its answer with chunks in flight, and any
# read-disable or read-enable that follows dereferences the finished
# upstream stream (docs/envoy-notes.md). No setting removes that; these
# three let the gateway fall far behind before Envoy has to hold the
# provider back at all:
# - the per-stream buffer limit, which bounds the chunks the upstream
#   filter has sent the gateway and not had answered, is raised well above
#   what the gateway normally has in flight;
STREAM_BUFFER_LIMIT = 256 * 1024 * 1024
# - the ext_proc side stream's own flow control is off (every byte on it is
#   also one of those chunks, so the stream limit bounds it anyway);
RUNTIME = {"envoy.reloadable_features.grpc_side_stream_flow_control": False}
# - provider connections read in Envoy's default 1 MiB pieces, whatever the
#   connection buffer limit elsewhere, so the answer reaches the gateway and
#   the client in small steps instead of 8 MiB bursts.
PROVIDER_READ_LIMIT = 1024 * 1024


@dataclass
class Backend:
    """A provider cluster: where it is and what the gateway should call it."""

    cluster: str
    port: int
    adapter: str | None = "openai"
    model: str | None = None
    # Optional ostrel.inference namespace on the endpoint instead of (or in
    # addition to) the cluster.
    host_metadata: dict[str, Any] | None = None
    host: str = "127.0.0.1"
    # x-inference-specialization value that routes here, if any.
    specialization: str | None = None
    # Headers added to provider requests after the gateway's filter (an
    # upstream header_mutation filter), e.g. an API key; values may use
    # Envoy's %ENVIRONMENT(NAME)% to read Envoy's environment.
    provider_headers: dict[str, str] = field(default_factory=dict)


@dataclass
class Route:
    """Requests whose `header` equals `value` go to `cluster`."""

    header: str
    value: str
    cluster: str
    headers_to_add: dict[str, str] = field(default_factory=dict)
    retries: int = 0  # retries on 5xx answers
    timeout: str = "30s"  # the whole exchange, a streamed answer included


def model_routes(backends: list[Backend]) -> list[Route]:
    """One x-inference-model route per backend model, then one
    x-inference-specialization route per backend that names one."""
    return [Route("x-inference-model", b.model, b.cluster) for b in backends if b.model] + [
        Route("x-inference-specialization", b.specialization, b.cluster) for b in backends if b.specialization
    ]


def _mode(response_body: str) -> dict[str, str]:
    return {
        "request_header_mode": "SEND",
        "response_header_mode": "SEND",
        "request_body_mode": "BUFFERED",
        "response_body_mode": response_body,
        "request_trailer_mode": "SKIP",
        "response_trailer_mode": "SKIP",
    }


def ext_proc_filter(
    *,
    response_body: str,
    attributes: tuple[str, ...],
    stat_prefix: str,
    allow_mode_override: bool = False,
    message_timeout: str = "5s",
    allow_envoy_mutations: bool = False,
) -> dict[str, Any]:
    config: dict[str, Any] = {
        "@type": EXT_PROC_TYPE,
        "grpc_service": {"envoy_grpc": {"cluster_name": EXT_PROC_CLUSTER}, "timeout": "10s"},
        "failure_mode_allow": False,
        "processing_mode": _mode(response_body),
        "request_attributes": list(attributes),
        "message_timeout": message_timeout,
        "stat_prefix": stat_prefix,
    }
    if allow_mode_override:
        config["allow_mode_override"] = True
    if allow_envoy_mutations:
        # As deploy/ does: the gateway's removal of x-envoy-* headers before
        # the provider is otherwise ignored by Envoy.
        config["mutation_rules"] = {"allow_envoy": True}
    return {"name": EXT_PROC_FILTER, "typed_config": config}


# Envoy's own per-connection buffer limit when none is set.
DEFAULT_BUFFER_LIMIT = 1024 * 1024


def request_cap(limit: int) -> dict[str, Any]:
    """Refuses a request body above `limit` with 413. The raised stream
    limit would otherwise let Envoy buffer request bodies far larger than
    the gateway takes in one message."""
    return {
        "name": "envoy.filters.http.buffer",
        "typed_config": {
            "@type": "type.googleapis.com/envoy.extensions.filters.http.buffer.v3.Buffer",
            "max_request_bytes": limit,
        },
    }


def _route(r: Route) -> dict[str, Any]:
    out: dict[str, Any] = {
        "match": {"prefix": "/", "headers": [{"name": r.header, "string_match": {"exact": r.value}}]},
        "route": {"cluster": r.cluster, "timeout": r.timeout},
    }
    if r.retries:
        out["route"]["retry_policy"] = {"retry_on": "5xx", "num_retries": r.retries}
    if r.headers_to_add:
        out["request_headers_to_add"] = [
            {"header": {"key": k, "value": v}, "append_action": "OVERWRITE_IF_EXISTS_OR_ADD"}
            for k, v in r.headers_to_add.items()
        ]
    return out


def _provider_cluster(b: Backend, upstream_filter: dict[str, Any] | None) -> dict[str, Any]:
    options: dict[str, Any] = {
        "@type": HTTP_OPTIONS_TYPE,
        "explicit_http_config": {"http_protocol_options": {}},
    }
    if upstream_filter is not None:
        added = []
        if b.provider_headers:
            added.append({
                "name": "envoy.filters.http.header_mutation",
                "typed_config": {
                    "@type": "type.googleapis.com/envoy.extensions.filters.http.header_mutation.v3.HeaderMutation",
                    "mutations": {"request_mutations": [
                        {"append": {"header": {"key": k, "value": v}, "append_action": "OVERWRITE_IF_EXISTS_OR_ADD"}}
                        for k, v in b.provider_headers.items()
                    ]},
                },
            })
        options["http_filters"] = [
            upstream_filter,
            *added,
            {
                "name": "envoy.filters.http.upstream_codec",
                "typed_config": {
                    "@type": "type.googleapis.com/envoy.extensions.filters.http.upstream_codec.v3.UpstreamCodec"
                },
            },
        ]
    endpoint: dict[str, Any] = {
        "endpoint": {"address": {"socket_address": {"address": b.host, "port_value": b.port}}}
    }
    if b.host_metadata is not None:
        endpoint["metadata"] = {"filter_metadata": {"ostrel.inference": b.host_metadata}}
    cluster: dict[str, Any] = {
        "name": b.cluster,
        "type": "STATIC",
        "connect_timeout": "2s",
        "typed_extension_protocol_options": {HTTP_OPTIONS_KEY: options},
        "load_assignment": {"cluster_name": b.cluster, "endpoints": [{"lb_endpoints": [endpoint]}]},
    }
    inference = {k: v for k, v in (("adapter", b.adapter), ("model", b.model)) if v is not None}
    if inference:
        cluster["metadata"] = {"filter_metadata": {"ostrel.inference": inference}}
    return cluster


def render(
    *,
    socket_path: str,
    admin_path: str,
    backends: list[Backend],
    routes: list[Route] | None = None,
    pii: str | None = None,
    body_model_routing: bool | None = None,
    policy: dict[str, Any] | None = None,
    downstream_attributes: tuple[str, ...] = DOWNSTREAM_ATTRIBUTES,
    upstream_attributes: tuple[str, ...] = UPSTREAM_ATTRIBUTES,
    downstream_filter: bool = True,
    upstream_filter: bool = True,
    forward_client_cert: str = "ALWAYS_FORWARD_ONLY",
    listener_port: int = 0,
    buffer_limit: int | None = None,
    message_timeout: str = "5s",
    tls: dict[str, str] | None = None,
) -> dict[str, Any]:
    """Builds the bootstrap.

    `pii` and `body_model_routing` fill the listener's ostrel.inference.policy
    namespace (left out when both are None); `policy` replaces the namespace's
    content wholesale, for tests that need odd shapes. `forward_client_cert`
    defaults to forwarding the client's x-forwarded-client-cert, standing in
    for the mesh sidecar that would set it; Envoy's own default strips it
    from plain-text requests. `buffer_limit` sets
    per_connection_buffer_limit_bytes on the listener and the ext_proc
    cluster, and caps request bodies (Envoy's default, 1 MiB, otherwise);
    whole answers are capped by the stream limit, STREAM_BUFFER_LIMIT.
    `tls` ({"cert", "key", "ca"}: file paths) makes the listener terminate
    mutual TLS, requiring a client certificate signed by "ca"; set
    `forward_client_cert` to "SANITIZE_SET" to have Envoy write the client's
    URI SAN into x-forwarded-client-cert itself.
    """
    if routes is None:
        routes = model_routes(backends)
    listener: dict[str, Any] = {
        "name": "inference",
        "address": {"socket_address": {"address": "127.0.0.1", "port_value": listener_port}},
        "filter_chains": [
            {
                "filters": [
                    {
                        "name": "envoy.filters.network.http_connection_manager",
                        "typed_config": {
                            "@type": "type.googleapis.com/envoy.extensions.filters.network."
                            "http_connection_manager.v3.HttpConnectionManager",
                            "stat_prefix": "inference",
                            "forward_client_cert_details": forward_client_cert,
                            "route_config": {
                                "name": "inference",
                                "virtual_hosts": [
                                    {
                                        "name": "models",
                                        "domains": ["*"],
                                        "include_request_attempt_count": True,
                                        "per_request_buffer_limit_bytes": STREAM_BUFFER_LIMIT,
                                        "routes": [_route(r) for r in routes],
                                    }
                                ],
                            },
                            "http_filters": [request_cap(buffer_limit or DEFAULT_BUFFER_LIMIT)] + (
                                [
                                    ext_proc_filter(
                                        response_body="STREAMED",
                                        attributes=downstream_attributes,
                                        stat_prefix="downstream",
                                        message_timeout=message_timeout,
                                    )
                                ]
                                if downstream_filter
                                else []
                            )
                            + [
                                {
                                    "name": "envoy.filters.http.router",
                                    "typed_config": {
                                        "@type": "type.googleapis.com/envoy.extensions.filters.http.router.v3.Router"
                                    },
                                }
                            ],
                        },
                    }
                ]
            }
        ],
    }
    if buffer_limit is not None:
        listener["per_connection_buffer_limit_bytes"] = buffer_limit
    if tls is not None:
        chain = listener["filter_chains"][0]
        chain["transport_socket"] = {
            "name": "envoy.transport_sockets.tls",
            "typed_config": {
                "@type": "type.googleapis.com/envoy.extensions.transport_sockets.tls.v3.DownstreamTlsContext",
                "require_client_certificate": True,
                "common_tls_context": {
                    "tls_certificates": [{"certificate_chain": {"filename": tls["cert"]},
                                          "private_key": {"filename": tls["key"]}}],
                    "validation_context": {"trusted_ca": {"filename": tls["ca"]}},
                },
            },
        }
        hcm = chain["filters"][0]["typed_config"]
        hcm["set_current_client_cert_details"] = {"uri": True}
    namespace = policy
    if namespace is None and (pii is not None or body_model_routing is not None):
        namespace = {}
        if pii is not None:
            namespace["pii"] = pii
        if body_model_routing is not None:
            namespace["body_model_routing"] = body_model_routing
    if namespace is not None:
        listener["metadata"] = {"filter_metadata": {"ostrel.inference.policy": namespace}}

    up = (
        ext_proc_filter(
            response_body="BUFFERED",
            attributes=upstream_attributes,
            stat_prefix="upstream",
            allow_mode_override=True,
            message_timeout=message_timeout,
            allow_envoy_mutations=True,
        )
        if upstream_filter
        else None
    )
    ext_proc_cluster = {
        "name": EXT_PROC_CLUSTER,
        "type": "STATIC",
        "connect_timeout": "2s",
        "typed_extension_protocol_options": {
            HTTP_OPTIONS_KEY: {"@type": HTTP_OPTIONS_TYPE, "explicit_http_config": {"http2_protocol_options": {}}}
        },
        "load_assignment": {
            "cluster_name": EXT_PROC_CLUSTER,
            "endpoints": [{"lb_endpoints": [{"endpoint": {"address": {"pipe": {"path": socket_path}}}}]}],
        },
    }
    providers = [_provider_cluster(b, up) for b in backends]
    if buffer_limit is not None:
        # The ext_proc cluster too: Envoy 1.40 crashes when a buffered body
        # above its limit is sent to the gateway (see docs/envoy-notes.md).
        ext_proc_cluster["per_connection_buffer_limit_bytes"] = buffer_limit
    for cluster in providers:
        cluster["per_connection_buffer_limit_bytes"] = PROVIDER_READ_LIMIT
    return {
        "admin": {"address": {"pipe": {"path": admin_path}}},
        "layered_runtime": {"layers": [{"name": "gateway", "static_layer": dict(RUNTIME)}]},
        "static_resources": {
            "listeners": [listener],
            "clusters": [ext_proc_cluster] + providers,
        },
    }


def write(path: str, bootstrap: dict[str, Any]) -> str:
    with open(path, "w") as fh:
        json.dump(bootstrap, fh, indent=1)
    return path
