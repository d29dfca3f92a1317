"""The Messages API adapter through the real Envoy with the official openai
SDK as the client: whole and streamed answers, tool calls over two turns,
requests the API cannot serve, provider errors (an overloaded 529 reaches the
client as 503), and personal data redacted or blocked on both sides.
"""
from __future__ import annotations

import json

import openai
import pytest

from tests.e2e import bootstrap
from tests.e2e.clients import sdk, stream_post
from tests.e2e.harness import CALLER_XFCC
from tests.e2e.mock_providers import (MockProvider, Reply, anthropic_error, anthropic_message,
                                      anthropic_stream)

MODEL = "claude-test-1"
API_KEY = "sk-ant-test-key"
POLICY = json.dumps({
    "Scope": "both",
    "Detectors": [{"Name": "email"}, {"Name": "ssn", "Action": "block"}],
    "StreamHoldbackBytes": 64,
})


@pytest.fixture
def anthropic(workspace):
    mock = MockProvider("anthropic").start()
    workspace.defer(mock.stop)
    return mock


@pytest.fixture
def client(gateway_stack, anthropic, monkeypatch):
    monkeypatch.setenv("ANTHROPIC_API_KEY", API_KEY)
    backend = bootstrap.Backend("anthropic_claude", anthropic.port, "anthropic", MODEL, specialization="claude",
                                provider_headers={"x-api-key": "%ENVIRONMENT(ANTHROPIC_API_KEY)%",
                                                  "anthropic-version": "2023-06-01"})
    stack = gateway_stack(backends=[backend], pii=POLICY)
    return sdk(stack.base_url, {"x-forwarded-client-cert": CALLER_XFCC, "x-inference-specialization": "claude"})


WEATHER = [{"type": "function", "function": {
    "name": "get_weather", "description": "weather in a city",
    "parameters": {"type": "object", "properties": {"city": {"type": "string"}}, "required": ["city"]}}}]


def test_whole_answer(client, anthropic):
    answer = client.chat.completions.create(
        model=MODEL, max_tokens=50, temperature=1.7, stop="END", seed=3,
        messages=[{"role": "system", "content": "be brief"}, {"role": "user", "content": "hi"}])
    assert answer.choices[0].message.content == "Hello from the mock."
    assert answer.choices[0].finish_reason == "stop"
    # Every input token counts, cached ones too.
    assert (answer.usage.prompt_tokens, answer.usage.completion_tokens, answer.usage.total_tokens) == (11, 5, 16)
    (req,) = anthropic.requests()
    assert req.path == "/v1/messages"
    assert req.headers["x-api-key"] == API_KEY
    assert req.headers["anthropic-version"] == "2023-06-01"
    assert "authorization" not in req.headers
    assert req.json() == {"model": MODEL, "max_tokens": 50, "system": "be brief",
                          "messages": [{"role": "user", "content": "hi"}], "temperature": 1,
                          "stop_sequences": ["END"]}


@pytest.mark.parametrize("include_usage", [False, True])
def test_streamed_answer(client, anthropic, include_usage):
    kwargs = {"stream_options": {"include_usage": True}} if include_usage else {}
    chunks = list(client.chat.completions.create(model=MODEL, stream=True, messages=[{"role": "user", "content": "hi"}],
                                                 **kwargs))
    text = "".join(c.choices[0].delta.content or "" for c in chunks if c.choices)
    assert text == "Hello from the mock."
    assert [c.choices[0].finish_reason for c in chunks if c.choices and c.choices[0].finish_reason] == ["stop"]
    usage = [c.usage for c in chunks if c.usage]
    if include_usage:
        assert [(u.prompt_tokens, u.completion_tokens) for u in usage] == [(11, 5)]
    else:
        assert usage == []
    assert anthropic.requests()[0].json()["stream"] is True


def test_tools_over_two_turns(client, anthropic):
    call = {"id": "toolu_1", "name": "get_weather", "input": {"city": "Paris"}}
    anthropic.queue(Reply.sse(anthropic_stream(MODEL, [], tool_uses=[call])),
                    Reply.json(anthropic_message(MODEL, "It is 15C in Paris.")))
    messages = [{"role": "user", "content": "weather in Paris?"}]
    chunks = list(client.chat.completions.create(model=MODEL, stream=True, messages=messages, tools=WEATHER,
                                                 tool_choice="required", parallel_tool_calls=False))
    got = {"id": "", "name": "", "arguments": ""}
    for c in chunks:
        for tc in (c.choices[0].delta.tool_calls or []) if c.choices else []:
            assert tc.index == 0
            got["id"] += tc.id or ""
            got["name"] += tc.function.name or ""
            got["arguments"] += tc.function.arguments or ""
    assert got == {"id": "toolu_1", "name": "get_weather", "arguments": '{"city": "Paris"}'}
    assert [c.choices[0].finish_reason for c in chunks if c.choices and c.choices[0].finish_reason] == ["tool_calls"]

    messages += [{"role": "assistant", "content": None, "tool_calls": [
        {"id": got["id"], "type": "function", "function": {"name": got["name"], "arguments": got["arguments"]}}]},
        {"role": "tool", "tool_call_id": got["id"], "content": "15C"}]
    answer = client.chat.completions.create(model=MODEL, messages=messages, tools=WEATHER)
    assert answer.choices[0].message.content == "It is 15C in Paris."

    first, second = (r.json() for r in anthropic.requests())
    assert first["tools"] == [{"name": "get_weather", "description": "weather in a city", "input_schema": {
        "properties": {"city": {"type": "string"}}, "required": ["city"], "type": "object"}}]
    assert first["tool_choice"] == {"type": "any", "disable_parallel_tool_use": True}
    assert second["messages"][1:] == [
        {"role": "assistant", "content": [{"type": "tool_use", "id": "toolu_1", "name": "get_weather",
                                           "input": {"city": "Paris"}}]},
        {"role": "user", "content": [{"type": "tool_result", "tool_use_id": "toolu_1", "content": "15C"}]}]


def test_whole_tool_call_answer(client, anthropic):
    anthropic.queue(Reply.json(anthropic_message(MODEL, "", tool_uses=[
        {"id": "toolu_2", "name": "get_weather", "input": {"city": "Rome"}}])))
    answer = client.chat.completions.create(model=MODEL, messages=[{"role": "user", "content": "Rome?"}],
                                            tools=WEATHER)
    (tc,) = answer.choices[0].message.tool_calls
    assert (tc.id, tc.function.name, json.loads(tc.function.arguments)) == ("toolu_2", "get_weather", {"city": "Rome"})
    assert answer.choices[0].finish_reason == "tool_calls"


@pytest.mark.parametrize("extra, reason", [({"n": 2}, "n above 1"), ({"logprobs": True}, "logprobs")])
def test_unsupported_request_is_refused_before_the_provider(client, anthropic, extra, reason):
    with pytest.raises(openai.BadRequestError) as err:
        client.chat.completions.create(model=MODEL, messages=[{"role": "user", "content": "hi"}], **extra)
    assert err.value.status_code == 400
    body = err.value.body
    assert body["type"] == "invalid_request_error" and reason in body["message"]
    assert anthropic.requests() == []


def test_provider_errors_reach_the_client_in_the_envelope(client, anthropic):
    anthropic.queue(anthropic_error(529, "overloaded_error", "Overloaded"),
                    anthropic_error(400, "invalid_request_error", "max_tokens: too large"))
    with pytest.raises(openai.InternalServerError) as err:
        client.chat.completions.create(model=MODEL, messages=[{"role": "user", "content": "hi"}])
    assert err.value.status_code == 503
    assert err.value.body == {"message": "Overloaded", "type": "overloaded_error"}
    with pytest.raises(openai.BadRequestError) as err:
        client.chat.completions.create(model=MODEL, messages=[{"role": "user", "content": "hi"}])
    assert err.value.body == {"message": "max_tokens: too large", "type": "invalid_request_error"}


def test_error_mid_stream_raises_in_the_sdk(client, anthropic):
    for _ in range(2):
        anthropic.queue(Reply.sse(anthropic_stream(MODEL, ["Once upon"], error={"type": "overloaded_error",
                                                                                 "message": "Overloaded"})))
    with pytest.raises(openai.APIError, match="Overloaded"):
        for _ in client.chat.completions.create(model=MODEL, stream=True,
                                                messages=[{"role": "user", "content": "hi"}]):
            pass
    # On the wire: the text decoded before the error, the error event, one
    # end marker. (Under a PII policy the held-back text leaves at the end
    # of the stream, after the error event.)
    url = str(client.base_url) + "chat/completions"
    parts = stream_post(url, {"model": MODEL, "stream": True, "messages": [{"role": "user", "content": "hi"}]},
                        {"x-forwarded-client-cert": CALLER_XFCC, "x-inference-specialization": "claude"})
    status, _ = next(parts)
    body = b"".join(parts)
    assert status == 200
    # Under a PII policy text leaves word by word, so the deltas are joined.
    deltas = [json.loads(line[len(b"data: "):]) for line in body.split(b"\n")
              if line.startswith(b"data: {") and b'"choices"' in line]
    text = "".join(c["delta"].get("content", "") for d in deltas for c in d["choices"])
    assert "Once upon" in text
    assert b'data: {"error":{"message":"Overloaded","type":"overloaded_error"}}' in body
    assert body.count(b"data: [DONE]") == 1 and body.endswith(b"data: [DONE]\n\n")


def test_pii_redacted_both_ways_and_blocked(client, anthropic):
    # The request is redacted before it leaves; the answer is redacted,
    # streamed tool-call arguments included.
    call = {"id": "toolu_3", "name": "send_mail", "input": {"to": "bob.smith@example.org", "subject": "hi"}}
    anthropic.queue(Reply.sse(anthropic_stream(MODEL, ["mail bob.smith@example.org now"], tool_uses=[call])))
    chunks = list(client.chat.completions.create(
        model=MODEL, stream=True, messages=[{"role": "user", "content": "write to ann.lee@example.com"}]))
    text = "".join(c.choices[0].delta.content or "" for c in chunks if c.choices)
    args = "".join(tc.function.arguments or "" for c in chunks if c.choices
                   for tc in (c.choices[0].delta.tool_calls or []))
    assert "example.org" not in text and "[REDACTED_EMAIL]" in text
    assert json.loads(args) == {"to": "[REDACTED_EMAIL]", "subject": "hi"}
    sent = anthropic.requests()[0].body
    assert b"ann.lee@example.com" not in sent and b"[REDACTED_EMAIL]" in sent

    with pytest.raises(openai.PermissionDeniedError):
        client.chat.completions.create(model=MODEL, messages=[{"role": "user", "content": "my ssn is 123-45-6789"}])
    assert len(anthropic.requests()) == 1
