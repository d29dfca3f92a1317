"""Real clients for the end-to-end tests: curl and the official openai SDK."""
from __future__ import annotations

import os
import subprocess
import tempfile
from dataclasses import dataclass

import openai


@dataclass
class CurlResult:
    status: int
    headers: dict[str, str]
    body: bytes


def curl(url: str, body: bytes | None = None, headers: dict[str, str] | None = None, max_time: int = 30,
         check: bool = True) -> CurlResult:
    """POSTs `body` (GET without one) with curl and returns the final answer.

    With `check` false a failed transfer is no error: what arrived is
    returned, with status 0 when not even the headers did.
    """
    with tempfile.TemporaryDirectory() as tmp:
        head_path, body_path = os.path.join(tmp, "head"), os.path.join(tmp, "body")
        argv = ["curl", "-sS", "--max-time", str(max_time), "-D", head_path, "-o", body_path]
        for k, v in (headers or {}).items():
            argv += ["-H", f"{k}: {v}"]
        if body is not None:
            req_path = os.path.join(tmp, "req")
            with open(req_path, "wb") as fh:
                fh.write(body)
            argv += ["--data-binary", "@" + req_path]
        argv.append(url)
        done = subprocess.run(argv, capture_output=True, timeout=max_time + 5)
        assert done.returncode == 0 or not check, f"curl failed ({done.returncode}): {done.stderr.decode()}"
        lines, payload = [], b""
        if os.path.exists(head_path):
            with open(head_path, "rb") as fh:
                # The last header block is the final answer (after any
                # "100 Continue" for large bodies).
                blocks = [b for b in fh.read().decode("latin-1").split("\r\n\r\n") if b.strip()]
                lines = blocks[-1].split("\r\n") if blocks else []
        if os.path.exists(body_path):
            with open(body_path, "rb") as fh:
                payload = fh.read()
    status = int(lines[0].split()[1]) if lines and lines[0] else 0
    parsed = {}
    for line in lines[1:]:
        if ":" in line:
            k, _, v = line.partition(":")
            parsed[k.strip().lower()] = v.strip()
    return CurlResult(status, parsed, payload)


def stream_post(url: str, body: dict, headers: dict[str, str] | None = None, timeout: float = 30):
    """POSTs a JSON body and yields (status, content-type) first, then the
    answer's bytes as they arrive. Closing the generator closes the
    connection: a client that leaves mid-answer."""
    import http.client
    import json
    from urllib.parse import urlsplit

    parts = urlsplit(url)
    conn = http.client.HTTPConnection(parts.hostname, parts.port, timeout=timeout)
    try:
        conn.request("POST", parts.path, json.dumps(body).encode(),
                     {"content-type": "application/json", **(headers or {})})
        resp = conn.getresponse()
        yield resp.status, resp.getheader("content-type", "")
        while True:
            data = resp.read1(65536)
            if not data:
                return
            yield data
    finally:
        conn.close()


def sdk(base_url: str, headers: dict[str, str] | None = None) -> openai.OpenAI:
    """The openai SDK pointed at the Envoy listener; no retries, short timeouts."""
    return openai.OpenAI(
        api_key="sk-test-not-a-real-key",
        base_url=base_url + "/v1",
        default_headers=headers or {},
        max_retries=0,
        timeout=30.0,
    )
