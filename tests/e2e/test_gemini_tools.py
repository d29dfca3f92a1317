"""Gemini function calling through the real Envoy, with the official openai
SDK as the client: tools and the tool choice reach Gemini as function
declarations and a calling mode; Gemini's function calls come back as tool
calls (whole and streamed) with ids that map the client's next turn back
to the right function, Gemini's own id and the thought signature; tool-call
arguments are redacted like any text, and a refused schema fails clearly.
"""
from __future__ import annotations

import json
import uuid
from types import SimpleNamespace

import openai
import pytest

from tests.e2e.harness import GEMINI_MODEL
from tests.e2e.mock_providers import (
    Reply, gemini_call_part, gemini_call_response, gemini_call_stream, gemini_response)
from tests.e2e.shared_stack import open_stack

POLICY = json.dumps({"Scope": "both", "Detectors": [{"Name": "email"}, {"Name": "ssn", "Action": "block"}]})
TOOLS = [{"type": "function", "function": {
    "name": "get_weather", "description": "Weather in a city",
    "parameters": {"type": "object", "additionalProperties": False,
                   "properties": {"city": {"type": "string"}, "unit": {"type": ["string", "null"]}},
                   "required": ["city"]}}},
    {"type": "function", "function": {"name": "send_mail", "parameters": {"type": "object"}}}]


@pytest.fixture(scope="module")
def stack(request):
    with open_stack(request, "test_gemini_tools", pii=POLICY) as s:
        yield s


def rid() -> str:
    return "e2e-" + uuid.uuid4().hex[:16]


def sent(stack) -> dict:
    return stack.gemini.requests()[-1].json()


CALLS = [gemini_call_part("get_weather", {"city": "Paris"}, signature="c2lnbmF0dXJl"),
         gemini_call_part("get_weather", {"city": "Rome"}, call_id="gem-2")]


def second_turn(first_message, calls) -> list[dict]:
    return [{"role": "user", "content": "weather in Paris and Rome?"}, first_message,
            {"role": "tool", "tool_call_id": calls[1].id, "content": "{\"temp\": 21}"},
            {"role": "tool", "tool_call_id": calls[0].id, "content": "sunny"}]


def check_second_turn(stack):
    body = sent(stack)
    model_turn, results = body["contents"][1], body["contents"][2]
    assert model_turn["role"] == "model"
    parts = [p for p in model_turn["parts"] if "functionCall" in p]
    assert parts[0] == {"functionCall": {"name": "get_weather", "args": {"city": "Paris"}},
                                      "thoughtSignature": "c2lnbmF0dXJl"}
    assert parts[1] == {"functionCall": {"name": "get_weather", "args": {"city": "Rome"}, "id": "gem-2"}}
    assert results == {"role": "user", "parts": [
        {"functionResponse": {"id": "gem-2", "name": "get_weather", "response": {"temp": 21}}},
        {"functionResponse": {"name": "get_weather", "response": {"output": "sunny"}}}]}


def test_whole_tool_calls_over_two_turns(stack):
    stack.gemini.queue(Reply.json(gemini_call_response(CALLS)))
    client = stack.client(rid())
    first = client.chat.completions.create(model=GEMINI_MODEL, tools=TOOLS, tool_choice="required",
                                           messages=[{"role": "user", "content": "weather in Paris and Rome?"}])
    body = sent(stack)
    decls = body["tools"][0]["functionDeclarations"]
    assert [d["name"] for d in decls] == ["get_weather", "send_mail"]
    assert decls[0]["parameters"] == {"type": "object", "required": ["city"], "properties": {
        "city": {"type": "string"}, "unit": {"type": "string", "nullable": True}}}
    assert body["toolConfig"] == {"functionCallingConfig": {"mode": "ANY"}}

    choice = first.choices[0]
    assert choice.finish_reason == "tool_calls"
    calls = choice.message.tool_calls
    assert [json.loads(c.function.arguments) for c in calls] == [{"city": "Paris"}, {"city": "Rome"}]
    assert calls[1].id == "gem-2"

    stack.gemini.queue(Reply.json(gemini_response("Paris is sunny, Rome 21 degrees.")))
    second = client.chat.completions.create(model=GEMINI_MODEL, tools=TOOLS,
                                            messages=second_turn(choice.message.model_dump(exclude_none=True), calls))
    assert second.choices[0].message.content == "Paris is sunny, Rome 21 degrees."
    check_second_turn(stack)


def test_streamed_tool_calls_over_two_turns(stack):
    stack.gemini.queue(Reply.sse(gemini_call_stream("Let me look.", CALLS)))
    client = stack.client(rid())
    chunks = list(client.chat.completions.create(
        model=GEMINI_MODEL, tools=TOOLS, stream=True, tool_choice={"type": "function", "function": {"name": "get_weather"}},
        messages=[{"role": "user", "content": "weather in Paris and Rome?"}]))
    assert sent(stack)["toolConfig"] == {
        "functionCallingConfig": {"mode": "ANY", "allowedFunctionNames": ["get_weather"]}}
    # A scanning gateway may release a call's arguments in a later delta of
    # the same index: gather them as the SDK's own accumulator does.
    gathered: dict[int, dict] = {}
    for c in chunks:
        for d in (c.choices[0].delta.tool_calls or []) if c.choices else []:
            call = gathered.setdefault(d.index, {"id": None, "name": None, "arguments": ""})
            call["id"] = call["id"] or d.id
            call["name"] = call["name"] or (d.function.name if d.function else None)
            call["arguments"] += (d.function.arguments or "") if d.function else ""
    assert sorted(gathered) == [0, 1]
    assert [c.choices[0].finish_reason for c in chunks if c.choices and c.choices[0].finish_reason] == ["tool_calls"]
    assert [json.loads(gathered[i]["arguments"]) for i in (0, 1)] == [{"city": "Paris"}, {"city": "Rome"}]
    assert gathered[1]["id"] == "gem-2"
    deltas = [SimpleNamespace(id=gathered[i]["id"]) for i in (0, 1)]
    message = {"role": "assistant", "content": "Let me look.", "tool_calls": [
        {"id": gathered[i]["id"], "type": "function",
         "function": {"name": gathered[i]["name"], "arguments": gathered[i]["arguments"]}} for i in (0, 1)]}
    stack.gemini.queue(Reply.json(gemini_response("Done.")))
    client.chat.completions.create(model=GEMINI_MODEL, tools=TOOLS, messages=second_turn(message, deltas))
    check_second_turn(stack)


def test_tool_call_arguments_are_redacted(stack):
    call = gemini_call_part("send_mail", {"to": "jane.doe@example.com", "body": "hi"})
    stack.gemini.queue(Reply.json(gemini_call_response([call])))
    whole = stack.client(rid()).chat.completions.create(
        model=GEMINI_MODEL, tools=TOOLS, messages=[{"role": "user", "content": "mail jane"}])
    assert json.loads(whole.choices[0].message.tool_calls[0].function.arguments)["to"] == "[REDACTED_EMAIL]"

    stack.gemini.queue(Reply.sse(gemini_call_stream("ok", [call])))
    chunks = list(stack.client(rid()).chat.completions.create(
        model=GEMINI_MODEL, tools=TOOLS, stream=True, messages=[{"role": "user", "content": "mail jane"}]))
    args = "".join(tc.function.arguments or "" for c in chunks if c.choices
                   for tc in (c.choices[0].delta.tool_calls or []))
    assert json.loads(args)["to"] == "[REDACTED_EMAIL]"


def test_personal_data_in_tool_results_is_redacted_and_blocked(stack):
    call = {"id": "gmcall_0000000000000001", "type": "function",
            "function": {"name": "send_mail", "arguments": "{}"}}
    history = [{"role": "user", "content": "go"}, {"role": "assistant", "content": None, "tool_calls": [call]}]
    stack.gemini.queue(Reply.json(gemini_response("ok")))
    stack.client(rid()).chat.completions.create(model=GEMINI_MODEL, tools=TOOLS, messages=history + [
        {"role": "tool", "tool_call_id": call["id"], "content": "sent to bob@example.com"}])
    response = sent(stack)["contents"][2]["parts"][0]["functionResponse"]
    assert response == {"name": "send_mail", "response": {"output": "sent to [REDACTED_EMAIL]"}}

    before = len(stack.gemini.requests())
    with pytest.raises(openai.PermissionDeniedError):
        stack.client(rid()).chat.completions.create(model=GEMINI_MODEL, tools=TOOLS, messages=history + [
            {"role": "tool", "tool_call_id": call["id"], "content": "ssn 123-45-6789"}])
    assert len(stack.gemini.requests()) == before


def test_schema_gemini_cannot_take_fails_before_gemini(stack):
    before = len(stack.gemini.requests())
    tools = [{"type": "function", "function": {"name": "f", "parameters": {"$ref": "#/$defs/x"}}}]
    with pytest.raises(openai.APIStatusError) as err:
        stack.client(rid()).chat.completions.create(model=GEMINI_MODEL, tools=tools,
                                                    messages=[{"role": "user", "content": "x"}])
    # A refusal of the gateway's own (400, reason given), not a provider failure.
    assert err.value.status_code == 400
    assert err.value.body["type"] == "invalid_request_error" and "$ref" in err.value.body["message"]
    assert len(stack.gemini.requests()) == before
