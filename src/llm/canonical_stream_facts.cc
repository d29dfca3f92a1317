#include "llm/canonical_stream_facts.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>

#include "json/escape.h"
#include "json/reader.h"
#include "json/text.h"
#include "json/writer.h"
#include "llm/stream.h"

namespace gw::llm {
namespace {

// --- The shape of a whole response, as far as the facts need it.

struct wholeError {
  std::string Type;
};
struct wholeMessage {
  std::optional<std::vector<json::RawJSON>> ToolCalls;
};
struct wholeChoice {
  int32_t Index = 0;
  std::string FinishReason;
  wholeMessage Message;
};
struct wholeBody {
  std::string ID;
  std::vector<wholeChoice> Choices;
  std::optional<wholeError> Error;
};
struct rawCall {
  json::RawJSON ID;
  json::RawJSON Function;
};
struct rawFunction {
  json::RawJSON Name;
  json::RawJSON Arguments;
};

Status ReadInto(json::Reader& r, wholeError& v) {
  return json::StaticBinding<wholeError>([](auto& b) { b.Field("type", &wholeError::Type); }).Read(r, v);
}
Status ReadInto(json::Reader& r, wholeMessage& v) {
  return json::StaticBinding<wholeMessage>([](auto& b) { b.Field("tool_calls", &wholeMessage::ToolCalls); }).Read(r, v);
}
Status ReadInto(json::Reader& r, wholeChoice& v) {
  return json::StaticBinding<wholeChoice>([](auto& b) {
           b.Field("index", &wholeChoice::Index)
               .Field("finish_reason", &wholeChoice::FinishReason)
               .Field("message", &wholeChoice::Message);
         })
      .Read(r, v);
}
Status ReadInto(json::Reader& r, wholeBody& v) {
  return json::StaticBinding<wholeBody>([](auto& b) {
           b.Field("id", &wholeBody::ID).Field("choices", &wholeBody::Choices).Field("error", &wholeBody::Error);
         })
      .Read(r, v);
}
Status ReadInto(json::Reader& r, rawCall& v) {
  return json::StaticBinding<rawCall>(
             [](auto& b) { b.Field("id", &rawCall::ID).Field("function", &rawCall::Function); })
      .Read(r, v);
}
Status ReadInto(json::Reader& r, rawFunction& v) {
  return json::StaticBinding<rawFunction>(
             [](auto& b) { b.Field("name", &rawFunction::Name).Field("arguments", &rawFunction::Arguments); })
      .Read(r, v);
}

// --- The shape of one streamed chunk, as far as the facts need it.

struct deltaFunction {
  std::string Name;
  std::string Arguments;
};
struct deltaToolCall {
  int32_t Index = 0;
  std::string ID;
  deltaFunction Function;
};
struct streamDelta {
  std::vector<deltaToolCall> ToolCalls;
};
struct streamChoice {
  int32_t Index = 0;
  std::string FinishReason;
  streamDelta Delta;
};
struct streamChunk {
  std::string ID;
  std::optional<wholeError> Error;
  std::vector<streamChoice> Choices;
};

Status ReadInto(json::Reader& r, deltaFunction& v) {
  return json::StaticBinding<deltaFunction>(
             [](auto& b) { b.Field("name", &deltaFunction::Name).Field("arguments", &deltaFunction::Arguments); })
      .Read(r, v);
}
Status ReadInto(json::Reader& r, deltaToolCall& v) {
  return json::StaticBinding<deltaToolCall>([](auto& b) {
           b.Field("index", &deltaToolCall::Index)
               .Field("id", &deltaToolCall::ID)
               .Field("function", &deltaToolCall::Function);
         })
      .Read(r, v);
}
Status ReadInto(json::Reader& r, streamDelta& v) {
  return json::StaticBinding<streamDelta>([](auto& b) { b.Field("tool_calls", &streamDelta::ToolCalls); }).Read(r, v);
}
Status ReadInto(json::Reader& r, streamChoice& v) {
  return json::StaticBinding<streamChoice>([](auto& b) {
           b.Field("index", &streamChoice::Index)
               .Field("finish_reason", &streamChoice::FinishReason)
               .Field("delta", &streamChoice::Delta);
         })
      .Read(r, v);
}
Status ReadInto(json::Reader& r, streamChunk& v) {
  return json::StaticBinding<streamChunk>([](auto& b) {
           b.Field("id", &streamChunk::ID).Field("error", &streamChunk::Error).Field("choices", &streamChunk::Choices);
         })
      .Read(r, v);
}

// True when `text` contains one of `keys` (each written with its quotes).
// This runs on every streamed event; the C library's memmem is several
// times faster here than a search loop of our own.
bool ContainsAnyKey(std::string_view text, std::initializer_list<std::string_view> keys) {
  for (const std::string_view key : keys) {
    if (memmem(text.data(), text.size(), key.data(), key.size()) != nullptr) return true;
  }
  return false;
}

// A stream text kept only when it fits its bound; a later chunk may still
// supply one that does.
std::string_view boundedStreamText(std::string_view s) { return s.size() <= kFactsTextLimit ? s : std::string_view(); }

// The JSON text of a stream tool-call field: the accumulated text as a JSON
// string, or null when the budget cut it.
std::string streamField(const std::string& text, bool clipped) {
  if (clipped) return "null";
  std::string out;
  json::AppendString(out, text);
  return out;
}

}  // namespace

std::pair<std::string, bool> boundedRaw(std::string_view raw) {
  if (raw.size() > kToolCallBudget) return {"null", true};
  if (!raw.empty() && json::Valid(raw)) return {std::string(raw), false};
  return {"null", false};
}

std::pair<std::string, bool> boundedToolCalls(const std::vector<spanToolCall>& calls) {
  if (calls.empty()) return {"", false};
  bool truncated = false;
  size_t size = 2;  // the brackets
  std::string joined;
  size_t taken = 0;
  for (size_t i = 0; i < calls.size(); ++i) {
    if (i >= kMaxSummarisedCalls) {
      truncated = true;
      break;
    }
    std::string element;
    json::Writer w(element);
    w.BeginObject();
    w.Key("id");
    w.Raw(calls[i].id);
    w.Key("name");
    w.Raw(calls[i].name);
    w.Key("arguments");
    w.Raw(calls[i].arguments);
    w.EndObject();
    if (!w.status().ok()) {
      truncated = true;
      continue;
    }
    const size_t cost = element.size() + (taken > 0 ? 1 : 0);
    if (size + cost > kToolCallBudget) {
      truncated = true;
      continue;
    }
    if (taken > 0) joined.push_back(',');
    joined += element;
    size += cost;
    ++taken;
  }
  if (taken == 0) return {"", truncated};
  std::string out;
  out.reserve(joined.size() + 2);
  out.push_back('[');
  out += joined;
  out.push_back(']');
  if (out.size() > kToolCallBudget) return {"", true};
  return {std::move(out), truncated};
}

CanonicalFacts CanonicalFactsFrom(std::string_view body, bool captureContent) {
  CanonicalFacts facts;
  if (body.empty()) return facts;
  if (!ContainsAnyKey(body, {"\"id\"", "\"finish_reason\"", "\"tool_calls\"", "\"error\""})) return facts;
  Result<wholeBody> read = json::Decode<wholeBody>(body);
  if (!read.ok()) return facts;
  const wholeBody& doc = *read;
  facts.ID = doc.ID;
  const auto choice =
      std::find_if(doc.Choices.begin(), doc.Choices.end(), [](const wholeChoice& c) { return c.Index == 0; });
  if (choice != doc.Choices.end()) {
    facts.FinishReason = choice->FinishReason;
    if (choice->Message.ToolCalls) {
      const std::vector<json::RawJSON>& calls = *choice->Message.ToolCalls;
      facts.HasToolCalls = true;
      facts.ToolCallCount = static_cast<int>(calls.size());
      if (captureContent) {
        bool truncated = false;
        std::vector<spanToolCall> elements;
        for (size_t i = 0; i < calls.size(); ++i) {
          if (i >= kMaxSummarisedCalls) {
            truncated = true;
            break;
          }
          const std::string_view text = json::TrimSpace(calls[i].text);
          if (text.empty() || text.front() != '{') continue;
          Result<rawCall> call = json::Decode<rawCall>(text);
          if (!call.ok()) continue;
          rawFunction fn;
          if (Result<rawFunction> f = json::Decode<rawFunction>(call->Function.text); f.ok()) fn = std::move(*f);
          spanToolCall element;
          bool clipped = false;
          std::tie(element.id, clipped) = boundedRaw(call->ID.text);
          truncated = truncated || clipped;
          std::tie(element.name, clipped) = boundedRaw(fn.Name.text);
          truncated = truncated || clipped;
          std::tie(element.arguments, clipped) = boundedRaw(fn.Arguments.text);
          truncated = truncated || clipped;
          elements.push_back(std::move(element));
        }
        auto [summary, flag] = boundedToolCalls(elements);
        facts.ToolCalls = std::move(summary);
        facts.ToolCallsTruncated = truncated || flag;
      }
    }
  }
  if (doc.Error) facts.ErrorType = doc.Error->Type;
  return facts;
}

void CanonicalStreamFacts::Add(std::string_view chunk) {
  while (!chunk.empty()) {
    // Never past the bound at a time: an event that fills the buffer without
    // its separator is then dropped at the same byte however the stream is
    // cut, so the facts do not depend on chunk boundaries. The separator
    // counts against the bound like any other byte.
    const size_t held = buffer_.pending();
    const size_t take = std::min(chunk.size(), held < kFactsBufferLimit ? kFactsBufferLimit - held : 1);
    buffer_.Append(chunk.substr(0, take));
    chunk.remove_prefix(take);
    while (std::optional<SSEEvent> event = buffer_.Next()) consumeFrame(*event);
    // An event larger than the buffer is dropped whole; the facts say so.
    if (buffer_.Settle()) truncated_ = true;
  }
}

void CanonicalStreamFacts::consumeFrame(const SSEEvent& event) {
  const std::string_view data = event.data;
  // Once the id is known, ordinary content chunks cannot change the facts.
  if (!id_.empty() && !ContainsAnyKey(data, {"\"tool_calls\"", "\"finish_reason\"", "\"error\""})) return;
  if (data.empty() || json::TrimSpace(data) == sseDoneMarker) return;
  Result<streamChunk> read = json::Decode<streamChunk>(data);
  if (!read.ok()) return;
  const streamChunk& chunk = *read;
  if (id_.empty()) id_ = boundedStreamText(chunk.ID);
  if (chunk.Error && err_.empty()) err_ = boundedStreamText(chunk.Error->Type);
  for (const streamChoice& choice : chunk.Choices) {
    if (choice.Index != 0) continue;
    if (const std::string_view finish = boundedStreamText(choice.FinishReason); !finish.empty()) {
      finish_ = finish;
    }
    for (const deltaToolCall& delta : choice.Delta.ToolCalls) {
      if (delta.Index < 0 || delta.Index > kMaxToolCallIndex) {
        truncated_ = true;
        continue;
      }
      streamToolCall& call = calls_[delta.Index];
      if (appendText(call.id, delta.ID)) {
        call.idClipped = true;
        truncated_ = true;
      }
      if (appendText(call.name, delta.Function.Name)) {
        call.nameClipped = true;
        truncated_ = true;
      }
      if (captureContent_ && appendText(call.arguments, delta.Function.Arguments)) {
        call.argumentsClipped = true;
        truncated_ = true;
      }
    }
  }
}

bool CanonicalStreamFacts::appendText(std::string& current, std::string_view value) {
  const size_t room = kToolCallBudget - bytes_;
  const size_t take = std::min(room, value.size());
  current.append(value.substr(0, take));
  bytes_ += take;
  return take < value.size();
}

CanonicalFacts CanonicalStreamFacts::Facts() const {
  CanonicalFacts facts;
  facts.ID = id_;
  facts.FinishReason = finish_;
  facts.ErrorType = err_;
  facts.ToolCallCount = static_cast<int>(calls_.size());
  facts.HasToolCalls = !calls_.empty();
  facts.ToolCallsTruncated = truncated_;
  if (!calls_.empty() && captureContent_) {
    std::vector<spanToolCall> elements;
    elements.reserve(calls_.size());
    for (const auto& [index, call] : calls_) {
      elements.push_back(spanToolCall{
          streamField(call.id, call.idClipped),
          streamField(call.name, call.nameClipped),
          streamField(call.arguments, call.argumentsClipped),
      });
    }
    auto [summary, flag] = boundedToolCalls(elements);
    facts.ToolCalls = std::move(summary);
    facts.ToolCallsTruncated = truncated_ || flag;
  }
  return facts;
}

}  // namespace gw::llm
