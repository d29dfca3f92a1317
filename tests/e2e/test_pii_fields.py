"""Personal data outside message contents, through the real Envoy with the
official openai SDK under the demo's policy: request texts a provider reads
(names, the user, tool descriptions, tool-call arguments), generated
tool-call arguments in a whole answer, provider error answers, and answers
the gateway cannot read.
"""
from __future__ import annotations

import gzip
import json
import os
import re
import uuid

import openai
import pytest

from tests.e2e import harness
from tests.e2e.clients import curl
from tests.e2e.harness import GEMINI_MODEL, OPENAI_MODEL
from tests.e2e.mock_providers import Reply, gemini_response
from tests.e2e.shared_stack import CALLER, open_stack

EMAIL = "ann.lee@example.com"
KEY = "sk-proj" + "Q7x9" * 6
CARD = "4111 1111 1111 1111"
PLANTED = [EMAIL, KEY, CARD]


def _demo_policy() -> str:
    """The PII policy of the demo's Envoy configuration, as Envoy hands it on."""
    path = os.path.join(os.path.dirname(__file__), "..", "..", "deploy", "envoy-demo.yaml")
    with open(path) as fh:
        lines = fh.read().splitlines()
    start = next(i for i, line in enumerate(lines) if re.match(r"\s*pii: >-\s*$", line))
    indent = len(lines[start]) - len(lines[start].lstrip())
    folded = []
    for line in lines[start + 1:]:
        if not line.strip() or len(line) - len(line.lstrip()) <= indent:
            break
        folded.append(line.strip())
    policy = " ".join(folded)
    json.loads(policy)
    return policy


@pytest.fixture(scope="module")
def stack(request):
    with open_stack(request, "test_pii_fields", pii=_demo_policy()) as s:
        yield s


def rid() -> str:
    return "pii-" + uuid.uuid4().hex[:16]


def assert_none_planted(body: bytes) -> None:
    for value in PLANTED:
        assert value.encode() not in body, (value, body)
        assert json.dumps(value)[1:-1].replace("@", "\\u0040").encode() not in body, (value, body)


# --- requests -------------------------------------------------------------------

def _request_with_planted_texts(model: str) -> dict:
    return dict(
        model=model,
        user=EMAIL,
        messages=[
            {"role": "system", "content": f"the caller is {EMAIL}"},
            {"role": "user", "name": EMAIL, "content": "pay the usual"},
            {"role": "assistant", "content": None, "tool_calls": [{
                "id": "call_1", "type": "function",
                "function": {"name": "pay", "arguments": json.dumps({"card": CARD, "key": KEY})}}]},
            {"role": "tool", "tool_call_id": "call_1", "content": f"receipt sent to {EMAIL}"},
        ],
        tools=[{"type": "function", "function": {
            "name": "pay", "description": f"pays; questions to {EMAIL}",
            "parameters": {"type": "object", "properties": {
                "card": {"type": "string", "description": f"a card such as {CARD}"}}}}}],
    )


def test_request_texts_outside_content_never_reach_openai(stack):
    before = len(stack.openai.requests())
    stack.client(rid()).chat.completions.create(**_request_with_planted_texts(OPENAI_MODEL))
    (sent,) = stack.openai.requests()[before:]
    assert_none_planted(sent.body)
    body = sent.json()
    assert body["user"] == "[REDACTED_EMAIL]"
    assert body["messages"][1]["name"] == "[REDACTED_EMAIL]"
    call = body["messages"][2]["tool_calls"][0]
    assert (call["id"], call["function"]["name"]) == ("call_1", "pay")
    assert json.loads(call["function"]["arguments"]) == {"card": "**** **** **** 1111", "key": "[REDACTED_API_KEY]"}
    assert body["messages"][3] == {"role": "tool", "tool_call_id": "call_1",
                                   "content": "receipt sent to [REDACTED_EMAIL]"}
    function = body["tools"][0]["function"]
    assert function["description"] == "pays; questions to [REDACTED_EMAIL]"
    assert function["parameters"]["properties"]["card"]["description"] == "a card such as **** **** **** 1111"


def test_gemini_translates_the_scanned_request(stack):
    before = len(stack.gemini.requests())
    stack.client(rid()).chat.completions.create(**_request_with_planted_texts(GEMINI_MODEL))
    (sent,) = stack.gemini.requests()[before:]
    assert_none_planted(sent.body)
    assert sent.json()["systemInstruction"]["parts"][0]["text"] == "the caller is [REDACTED_EMAIL]"


# --- whole answers ----------------------------------------------------------------

def test_tool_call_arguments_of_a_whole_answer_are_redacted_and_nothing_is_dropped(stack):
    stack.openai.queue(Reply.json({
        "id": "chatcmpl-9", "object": "chat.completion", "created": 1700000000, "model": OPENAI_MODEL,
        "system_fingerprint": "fp_44709d6fcb", "service_tier": "default",
        "choices": [{"index": 0, "message": {
            "role": "assistant", "content": None, "refusal": None,
            "tool_calls": [{"id": "call_9", "type": "function",
                            "function": {"name": "notify", "arguments": json.dumps({"to": EMAIL, "key": KEY})}}]},
            "logprobs": None, "finish_reason": "tool_calls"}],
        "usage": {"prompt_tokens": 9, "completion_tokens": 7, "total_tokens": 16}}))
    request_id = rid()
    answer = stack.client(request_id).chat.completions.create(
        model=OPENAI_MODEL, messages=[{"role": "user", "content": "notify ann"}])
    assert answer.system_fingerprint == "fp_44709d6fcb"
    assert answer.service_tier == "default"
    message = answer.choices[0].message
    assert message.content is None and message.refusal is None
    (call,) = message.tool_calls
    assert (call.id, call.function.name) == ("call_9", "notify")
    assert json.loads(call.function.arguments) == {"to": "[REDACTED_EMAIL]", "key": "[REDACTED_API_KEY]"}
    assert answer.choices[0].finish_reason == "tool_calls"
    assert answer.usage.total_tokens == 16
    assert stack.completed_once(request_id)


def test_a_lenient_answer_is_scanned_in_place(stack):
    # A fractional `created` and content as parts: valid shapes, scanned
    # where they stand.
    upstream = {"id": "c2", "object": "chat.completion", "created": 1700000000.5, "model": OPENAI_MODEL,
                "choices": [{"index": 0, "message": {"role": "assistant",
                                                     "content": [{"type": "text", "text": f"write {EMAIL}"}]},
                             "finish_reason": "stop"}],
                "usage": {"prompt_tokens": 1, "completion_tokens": 2, "total_tokens": 3}}
    stack.openai.queue(Reply.json(upstream))
    got = curl(stack.url, json.dumps({"model": OPENAI_MODEL, "messages": [{"role": "user", "content": "x"}]}).encode(),
               {"content-type": "application/json", **CALLER})
    assert got.status == 200
    assert_none_planted(got.body)
    body = json.loads(got.body)
    assert body["created"] == 1700000000.5
    assert body["choices"][0]["message"]["content"] == [{"type": "text", "text": "write [REDACTED_EMAIL]"}]


def test_an_answer_that_cannot_be_scanned_is_withheld(stack):
    compressed = gzip.compress(json.dumps({"choices": [{"message": {"content": EMAIL}}]}).encode())
    stack.openai.queue(Reply(body=compressed))
    request_id = rid()
    got = curl(stack.url, json.dumps({"model": OPENAI_MODEL, "messages": [{"role": "user", "content": "x"}]}).encode(),
               {"content-type": "application/json", "x-request-id": request_id, **CALLER})
    assert got.status == 502
    assert got.body == b'{"error":{"message":"upstream response withheld by policy","type":"upstream_error"}}'
    assert harness.wait_for("response withheld", lambda: stack.records(request_id, "response withheld"))
    assert stack.completed_once(request_id)


# --- error answers ----------------------------------------------------------------

ERRORS = [
    ("openai 400", OPENAI_MODEL, "openai", 400,
     {"error": {"message": f"invalid 'to': {EMAIL}", "type": "invalid_request_error", "param": "to", "code": None}},
     openai.BadRequestError),
    ("openai 429", OPENAI_MODEL, "openai", 429,
     {"error": {"message": f"rate limit for {EMAIL} on key {KEY}", "type": "requests", "code": "rate_limit_exceeded"}},
     openai.RateLimitError),
    ("openai 401 repeating the key", OPENAI_MODEL, "openai", 401,
     {"error": {"message": f"Incorrect API key provided: {KEY}", "type": "invalid_request_error"}},
     openai.AuthenticationError),
    ("gemini 400", GEMINI_MODEL, "gemini", 400,
     {"error": {"code": 400, "message": f"contents mention {EMAIL}", "status": "INVALID_ARGUMENT"}},
     openai.BadRequestError),
]


@pytest.mark.parametrize("name,model,provider,status,body,raises", ERRORS, ids=[e[0] for e in ERRORS])
def test_error_answers_are_scanned(stack, name, model, provider, status, body, raises):
    getattr(stack, provider).queue(Reply.json(body, status))
    with pytest.raises(raises) as raised:
        stack.client(rid()).chat.completions.create(model=model, messages=[{"role": "user", "content": "x"}])
    content = raised.value.response.content
    assert_none_planted(content)
    message = json.loads(content)["error"]["message"]
    if status != 401:
        assert "[REDACTED_EMAIL]" in message
