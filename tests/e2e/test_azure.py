"""Azure OpenAI through the real Envoy, with the official openai SDK as the
client: the deployment and API version choose the path, Envoy adds the
resource key, the body keeps its own bytes (the model rewritten), Azure's
filter annotations stay in whole and streamed answers (also when they are
scanned), a prompt the filter refuses becomes the canonical envelope with
its code, a stream the filter stops ends with "content_filter", and tools,
errors and personal data work as for the other providers.
"""
from __future__ import annotations

import json
import uuid

import openai
import pytest

from tests.e2e import bootstrap
from tests.e2e.mock_providers import (
    STREAM_PIECES, MockProvider, Reply, azure_completion, azure_prompt_filtered, azure_stream, sse_frame)
from tests.e2e.shared_stack import CALLER, open_stack

MODEL = "gpt-4o-azure"
OLD_MODEL = "gpt-4o-azure-old"
BROKEN_MODEL = "gpt-4o-azure-broken"
DEPLOYMENT = "gpt 4o/prod"
POLICY = json.dumps({"Scope": "both", "Detectors": [{"Name": "email"}, {"Name": "ssn", "Action": "block"}]})


@pytest.fixture(scope="module")
def azure():
    mock = MockProvider("azure_openai").start()
    yield mock
    mock.stop()


@pytest.fixture(scope="module")
def stack(request, azure):
    def backend(cluster, model, version, deployment=DEPLOYMENT):
        settings = {"adapter": "azure_openai", "model": "gpt-4o", "api_version": version}
        if deployment:
            settings["deployment"] = deployment
        return bootstrap.Backend(cluster, azure.port, "azure_openai", model, host_metadata=settings,
                                 provider_headers={"api-key": "azure-test-key"})

    extra = [backend("azure_gpt_4o", MODEL, "2024-10-21"), backend("azure_gpt_4o_old", OLD_MODEL, "2024-06-01"),
             backend("azure_gpt_4o_broken", BROKEN_MODEL, "2024-10-21", deployment=None)]
    with open_stack(request, "test_azure", pii=POLICY, extra_backends=extra) as s:
        yield s


def rid() -> str:
    return "e2e-" + uuid.uuid4().hex[:16]


def last_request(azure):
    return azure.requests()[-1]


def test_whole_answer_keeps_filter_annotations_and_reaches_the_deployment(stack, azure):
    request_id = rid()
    answer = stack.client(request_id).chat.completions.create(
        model=MODEL, messages=[{"role": "user", "content": "hello"}])
    assert answer.choices[0].message.content == "Hello from Azure."
    assert answer.model_extra["prompt_filter_results"][0]["content_filter_results"]["hate"]["severity"] == "safe"
    assert answer.choices[0].model_extra["content_filter_results"]["violence"]["filtered"] is False
    assert answer.usage.prompt_tokens_details.cached_tokens == 3
    sent = last_request(azure)
    assert sent.path == "/openai/deployments/gpt%204o%2Fprod/chat/completions?api-version=2024-10-21"
    assert sent.headers.get("api-key") == "azure-test-key"
    assert "authorization" not in sent.headers
    assert sent.json()["model"] == "gpt-4o"
    done = stack.completed_once(request_id)
    assert done["outcome"] == "served" and (done["prompt_tokens"], done["completion_tokens"]) == (11, 4)


def test_stream_keeps_annotations_and_hides_the_forced_usage(stack, azure):
    request_id = rid()
    chunks = list(stack.client(request_id).chat.completions.create(
        model=MODEL, messages=[{"role": "user", "content": "hello"}], stream=True))
    assert "".join(c.choices[0].delta.content or "" for c in chunks if c.choices) == "".join(STREAM_PIECES)
    assert chunks[0].model_extra["prompt_filter_results"][0]["prompt_index"] == 0
    assert all(c.usage is None for c in chunks)
    assert last_request(azure).json()["stream_options"] == {"include_usage": True}
    done = stack.completed_once(request_id)
    assert done["outcome"] == "served" and done["completion_tokens"] == len(STREAM_PIECES)


def test_api_version_without_stream_options_gets_none(stack, azure):
    request_id = rid()
    chunks = list(stack.client(request_id).chat.completions.create(
        model=OLD_MODEL, messages=[{"role": "user", "content": "hello"}], stream=True))
    assert "".join(c.choices[0].delta.content or "" for c in chunks if c.choices) == "".join(STREAM_PIECES)
    sent = last_request(azure)
    assert sent.path.endswith("?api-version=2024-06-01")
    assert "stream_options" not in sent.json()
    done = stack.completed_once(request_id)
    assert done["outcome"] == "served"


def test_prompt_refused_by_the_filter_is_the_canonical_envelope(stack, azure):
    azure.queue(azure_prompt_filtered())
    with pytest.raises(openai.BadRequestError) as err:
        stack.client(rid()).chat.completions.create(model=MODEL, messages=[{"role": "user", "content": "bad"}])
    assert err.value.status_code == 400
    assert err.value.code == "content_filter"
    body = err.value.body
    assert body["type"] == "invalid_request_error" and "content management policy" in body["message"]


def test_stream_stopped_by_the_filter_ends_with_content_filter(stack, azure):
    azure.queue(Reply.sse(azure_stream("gpt-4o", ["Once upon ", "a time"], include_usage=True, blocked=True)))
    chunks = list(stack.client(rid()).chat.completions.create(
        model=MODEL, messages=[{"role": "user", "content": "tell"}], stream=True))
    finishes = [c.choices[0].finish_reason for c in chunks if c.choices and c.choices[0].finish_reason]
    assert finishes == ["content_filter"]
    # The response policy holds the text back until the finish, so the
    # verdict may carry the rest of it.
    assert "".join(c.choices[0].delta.content or "" for c in chunks if c.choices) == "Once upon a time"
    verdicts = [c.choices[0].model_extra.get("content_filter_results", {}).get("protected_material_text")
                for c in chunks if c.choices]
    assert {"detected": True, "filtered": True} in verdicts


def test_error_mid_stream_reaches_the_client(stack, azure):
    frames = azure_stream("gpt-4o", ["par"], include_usage=False)[:3]
    frames.append(sse_frame({"error": {"message": "The server had an error", "type": "server_error", "code": None}}))
    azure.queue(Reply.sse(frames))
    with pytest.raises(openai.APIError) as err:
        list(stack.client(rid()).chat.completions.create(
            model=MODEL, messages=[{"role": "user", "content": "x"}], stream=True))
    assert "server had an error" in str(err.value)


def test_tools_over_two_turns(stack, azure):
    call = {"id": "call_1", "type": "function", "function": {"name": "get_weather", "arguments": "{\"city\":\"Oslo\"}"}}
    azure.queue(Reply.json(azure_completion("gpt-4o", tool_calls=[call])))
    tools = [{"type": "function", "function": {"name": "get_weather",
                                               "parameters": {"type": "object", "properties": {"city": {"type": "string"}}}}}]
    client = stack.client(rid())
    first = client.chat.completions.create(model=MODEL, messages=[{"role": "user", "content": "weather?"}], tools=tools)
    assert first.choices[0].finish_reason == "tool_calls"
    (got,) = first.choices[0].message.tool_calls
    assert got.id == "call_1" and json.loads(got.function.arguments) == {"city": "Oslo"}
    second = client.chat.completions.create(model=MODEL, tools=tools, messages=[
        {"role": "user", "content": "weather?"}, first.choices[0].message.model_dump(exclude_none=True),
        {"role": "tool", "tool_call_id": "call_1", "content": "sunny"}])
    assert second.choices[0].message.content == "Hello from Azure."
    sent = last_request(azure).json()
    assert sent["messages"][2] == {"role": "tool", "tool_call_id": "call_1", "content": "sunny"}
    assert sent["tools"] == tools


def test_personal_data_is_redacted_both_ways_and_annotations_stay(stack, azure):
    azure.queue(Reply.json(azure_completion("gpt-4o", text="mail bob@example.com")))
    answer = stack.client(rid()).chat.completions.create(
        model=MODEL, messages=[{"role": "user", "content": "I am jane@example.com"}])
    assert last_request(azure).json()["messages"][0]["content"] == "I am [REDACTED_EMAIL]"
    assert answer.choices[0].message.content == "mail [REDACTED_EMAIL]"
    assert answer.model_extra["prompt_filter_results"][0]["prompt_index"] == 0
    assert answer.choices[0].model_extra["content_filter_results"]["hate"]["filtered"] is False


def test_blocked_personal_data_never_reaches_azure(stack, azure):
    before = len(azure.requests())
    with pytest.raises(openai.APIStatusError) as err:
        stack.client(rid()).chat.completions.create(
            model=MODEL, messages=[{"role": "user", "content": "my ssn is 123-45-6789"}])
    assert err.value.status_code == 403 and err.value.body["type"] == "pii_blocked"
    assert len(azure.requests()) == before


def test_streamed_answer_is_redacted_and_keeps_annotations(stack, azure):
    azure.queue(Reply.sse(azure_stream("gpt-4o", ["write to jane.d", "oe@example.com ", "today"], include_usage=True)))
    chunks = list(stack.client(rid()).chat.completions.create(
        model=MODEL, messages=[{"role": "user", "content": "x"}], stream=True))
    assert "".join(c.choices[0].delta.content or "" for c in chunks if c.choices) == "write to [REDACTED_EMAIL] today"
    assert chunks[0].model_extra["prompt_filter_results"][0]["prompt_index"] == 0


def test_backend_without_deployment_is_refused_before_azure(stack, azure):
    before = len(azure.requests())
    with pytest.raises(openai.APIStatusError) as err:
        stack.client(rid()).chat.completions.create(model=BROKEN_MODEL, messages=[{"role": "user", "content": "x"}])
    assert err.value.status_code == 502
    assert len(azure.requests()) == before
    assert stack.gateway.logs_with("request error")
