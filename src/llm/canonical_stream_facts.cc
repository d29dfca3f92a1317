/*
 * Derives bounded response facts from a chat answer: id, error type, and the finish reason and
 * tool calls of choice 0. CanonicalFactsFrom reads a whole body. CanonicalStreamFacts builds the
 * same facts from SSE chunks: Add feeds an SSEReader, consumeFrame decodes each event into a
 * per-index map of calls, and appendText charges all tool-call text against one shared byte
 * budget. Both forms decode only the members they need into private structs. Both render the
 * summary through boundedToolCalls, after boundedRaw or streamField has turned each member into
 * one JSON value.
 */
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

struct WholeError {
  std::string Type;
};
struct WholeMessage {
  // Optional so that the member's presence alone sets HasToolCalls, even when the array is empty.
  std::optional<std::vector<json::RawJSON>> ToolCalls;
};
struct WholeChoice {
  int32_t Index = 0;
  std::string FinishReason;
  WholeMessage Message;
};
struct WholeBody {
  std::string ID;
  std::vector<WholeChoice> Choices;
  std::optional<WholeError> Error;
};
// id and function stay raw so that boundedRaw can copy them unchanged. A malformed function object
// then fails only its own decode, not the call's.
struct RawCall {
  json::RawJSON ID;
  json::RawJSON Function;
};
struct RawFunction {
  json::RawJSON Name;
  json::RawJSON Arguments;
};

Status ReadInto(json::Reader& r, WholeError& v) {
  return json::StaticBinding<WholeError>([](auto& b) { b.Field("type", &WholeError::Type); }).Read(r, v);
}
Status ReadInto(json::Reader& r, WholeMessage& v) {
  return json::StaticBinding<WholeMessage>([](auto& b) { b.Field("tool_calls", &WholeMessage::ToolCalls); }).Read(r, v);
}
Status ReadInto(json::Reader& r, WholeChoice& v) {
  return json::StaticBinding<WholeChoice>([](auto& b) {
           b.Field("index", &WholeChoice::Index)
               .Field("finish_reason", &WholeChoice::FinishReason)
               .Field("message", &WholeChoice::Message);
         })
      .Read(r, v);
}
Status ReadInto(json::Reader& r, WholeBody& v) {
  return json::StaticBinding<WholeBody>([](auto& b) {
           b.Field("id", &WholeBody::ID).Field("choices", &WholeBody::Choices).Field("error", &WholeBody::Error);
         })
      .Read(r, v);
}
Status ReadInto(json::Reader& r, RawCall& v) {
  return json::StaticBinding<RawCall>(
             [](auto& b) { b.Field("id", &RawCall::ID).Field("function", &RawCall::Function); })
      .Read(r, v);
}
Status ReadInto(json::Reader& r, RawFunction& v) {
  return json::StaticBinding<RawFunction>(
             [](auto& b) { b.Field("name", &RawFunction::Name).Field("arguments", &RawFunction::Arguments); })
      .Read(r, v);
}

// --- The shape of one streamed chunk, as far as the facts need it.

struct DeltaFunction {
  // Plain strings, because streamed fragments of a call are concatenated across chunks.
  std::string Name;
  std::string Arguments;
};
struct DeltaToolCall {
  int32_t Index = 0;
  std::string ID;
  DeltaFunction Function;
};
struct StreamDelta {
  std::vector<DeltaToolCall> ToolCalls;
};
struct StreamChoice {
  int32_t Index = 0;
  std::string FinishReason;
  StreamDelta Delta;
};
struct StreamChunk {
  std::string ID;
  std::optional<WholeError> Error;
  std::vector<StreamChoice> Choices;
};

Status ReadInto(json::Reader& r, DeltaFunction& v) {
  return json::StaticBinding<DeltaFunction>(
             [](auto& b) { b.Field("name", &DeltaFunction::Name).Field("arguments", &DeltaFunction::Arguments); })
      .Read(r, v);
}
Status ReadInto(json::Reader& r, DeltaToolCall& v) {
  return json::StaticBinding<DeltaToolCall>([](auto& b) {
           b.Field("index", &DeltaToolCall::Index)
               .Field("id", &DeltaToolCall::ID)
               .Field("function", &DeltaToolCall::Function);
         })
      .Read(r, v);
}
Status ReadInto(json::Reader& r, StreamDelta& v) {
  return json::StaticBinding<StreamDelta>([](auto& b) { b.Field("tool_calls", &StreamDelta::ToolCalls); }).Read(r, v);
}
Status ReadInto(json::Reader& r, StreamChoice& v) {
  return json::StaticBinding<StreamChoice>([](auto& b) {
           b.Field("index", &StreamChoice::Index)
               .Field("finish_reason", &StreamChoice::FinishReason)
               .Field("delta", &StreamChoice::Delta);
         })
      .Read(r, v);
}
Status ReadInto(json::Reader& r, StreamChunk& v) {
  return json::StaticBinding<StreamChunk>([](auto& b) {
           b.Field("id", &StreamChunk::ID).Field("error", &StreamChunk::Error).Field("choices", &StreamChunk::Choices);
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
  // Null rather than a partial string, so that a cut value is never mistaken for a whole one.
  if (clipped) return "null";
  std::string out;
  json::AppendString(out, text);
  return out;
}

}  // namespace

std::pair<std::string, bool> boundedRaw(std::string_view raw) {
  // A text too long for the summary gives null with the clipped flag. An empty or invalid text
  // gives null without it, since nothing was cut.
  if (raw.size() > kToolCallBudget) return {"null", true};
  if (!raw.empty() && json::Valid(raw)) return {std::string(raw), false};
  return {"null", false};
}

std::pair<std::string, bool> boundedToolCalls(const std::vector<SpanToolCall>& calls) {
  if (calls.empty()) return {"", false};
  bool truncated = false;
  // size tracks the bytes of the final array; cost adds a comma before every element but the
  // first. Example with the 4096 budget: a 2000-byte element brings size to 2002. A 2100-byte one
  // would cost 2101, giving 4103, so it is skipped and truncated is set. A later 90-byte element
  // still fits.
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
    w.Raw(calls[i].ID);
    w.Key("name");
    w.Raw(calls[i].Name);
    w.Key("arguments");
    w.Raw(calls[i].Arguments);
    w.EndObject();
    // A member that is not valid raw JSON fails the writer; that element is dropped and counted as
    // truncation.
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
  // The flag is still reported when calls existed but none fit.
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
  // A cheap substring scan that spares a full parse of bodies that cannot hold any fact.
  if (!ContainsAnyKey(body, {"\"id\"", "\"finish_reason\"", "\"tool_calls\"", "\"error\""})) return facts;
  Result<WholeBody> read = json::Decode<WholeBody>(body);
  if (!read.ok()) return facts;
  const WholeBody& doc = *read;
  facts.ID = doc.ID;
  // Finds the choice whose index member is 0, not simply the first element.
  const auto choice =
      std::find_if(doc.Choices.begin(), doc.Choices.end(), [](const WholeChoice& c) { return c.Index == 0; });
  if (choice != doc.Choices.end()) {
    facts.FinishReason = choice->FinishReason;
    if (choice->Message.ToolCalls) {
      const std::vector<json::RawJSON>& calls = *choice->Message.ToolCalls;
      facts.HasToolCalls = true;
      // Counts every call, including those beyond kMaxSummarisedCalls or skipped below.
      facts.ToolCallCount = static_cast<int>(calls.size());
      if (captureContent) {
        bool truncated = false;
        std::vector<SpanToolCall> elements;
        for (size_t i = 0; i < calls.size(); ++i) {
          if (i >= kMaxSummarisedCalls) {
            truncated = true;
            break;
          }
          const std::string_view text = json::TrimSpace(calls[i].text);
          // Elements that are not objects are skipped without marking truncation.
          if (text.empty() || text.front() != '{') continue;
          Result<RawCall> call = json::Decode<RawCall>(text);
          if (!call.ok()) continue;
          RawFunction fn;
          // When the function object does not decode, name and arguments stay empty and boundedRaw
          // renders them as null.
          if (Result<RawFunction> f = json::Decode<RawFunction>(call->Function.text); f.ok()) fn = std::move(*f);
          SpanToolCall element;
          bool clipped = false;
          std::tie(element.ID, clipped) = boundedRaw(call->ID.text);
          truncated = truncated || clipped;
          std::tie(element.Name, clipped) = boundedRaw(fn.Name.text);
          truncated = truncated || clipped;
          std::tie(element.Arguments, clipped) = boundedRaw(fn.Arguments.text);
          truncated = truncated || clipped;
          elements.push_back(std::move(element));
        }
        // Clipping of single members and the summary's own omissions both set the flag.
        auto [summary, flag] = boundedToolCalls(elements);
        facts.ToolCalls = std::move(summary);
        facts.ToolCallsTruncated = truncated || flag;
      }
    }
  }
  // Read whether or not any choice with index 0 exists.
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
    // Below the bound, take just enough to reach it; at the bound, take one byte per turn.
    // Example: with held at the limit minus 10 and a 50-byte chunk, 10 bytes go in on this turn
    // and the rest on later turns.
    const size_t take = std::min(chunk.size(), held < kFactsBufferLimit ? kFactsBufferLimit - held : 1);
    buffer_.Append(chunk.substr(0, take));
    chunk.remove_prefix(take);
    while (std::optional<SSEEvent> event = buffer_.Next()) consumeFrame(*event);
    // An event larger than the buffer is dropped whole; the facts say so.
    if (buffer_.Settle()) truncated_ = true;
  }
}

void CanonicalStreamFacts::consumeFrame(const SSEEvent& event) {
  const std::string_view data = event.Data;
  // Once the id is known, ordinary content chunks cannot change the facts.
  if (!id_.empty() && !ContainsAnyKey(data, {"\"tool_calls\"", "\"finish_reason\"", "\"error\""})) return;
  // Empty data and the stream's done marker carry no facts.
  if (data.empty() || json::TrimSpace(data) == kSSEDoneMarker) return;
  Result<StreamChunk> read = json::Decode<StreamChunk>(data);
  if (!read.ok()) return;
  const StreamChunk& chunk = *read;
  // Only the first id is kept. An overlong id leaves it empty, so a later chunk can still supply
  // one.
  if (id_.empty()) id_ = boundedStreamText(chunk.ID);
  // The first error type wins; later errors do not overwrite it.
  if (chunk.Error && err_.empty()) err_ = boundedStreamText(chunk.Error->Type);
  for (const StreamChoice& choice : chunk.Choices) {
    if (choice.Index != 0) continue;
    // The latest non-empty finish reason wins.
    if (const std::string_view finish = boundedStreamText(choice.FinishReason); !finish.empty()) {
      finish_ = finish;
    }
    for (const DeltaToolCall& delta : choice.Delta.ToolCalls) {
      // An out-of-range index is dropped, which keeps the map to at most 128 entries.
      if (delta.Index < 0 || delta.Index > kMaxToolCallIndex) {
        truncated_ = true;
        continue;
      }
      // operator[] creates the entry on the first delta for an index, so even a delta without id
      // or name counts as a call.
      StreamToolCall& call = calls_[delta.Index];
      if (appendText(call.ID, delta.ID)) {
        call.IDClipped = true;
        truncated_ = true;
      }
      if (appendText(call.Name, delta.Function.Name)) {
        call.NameClipped = true;
        truncated_ = true;
      }
      // Arguments are neither kept nor charged against the budget unless capture is on; id and
      // name always are.
      if (captureContent_ && appendText(call.Arguments, delta.Function.Arguments)) {
        call.ArgumentsClipped = true;
        truncated_ = true;
      }
    }
  }
}

bool CanonicalStreamFacts::appendText(std::string& current, std::string_view value) {
  // bytes_ is shared by every field of every call and never exceeds kToolCallBudget, since take is
  // at most room. Example: with 4090 bytes used and a 10-byte value, 6 bytes are appended and the
  // call returns true.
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
  // The number of distinct tool-call indexes seen.
  facts.ToolCallCount = static_cast<int>(calls_.size());
  facts.HasToolCalls = !calls_.empty();
  facts.ToolCallsTruncated = truncated_;
  if (!calls_.empty() && captureContent_) {
    std::vector<SpanToolCall> elements;
    elements.reserve(calls_.size());
    // The map iterates in ascending index order, so the summary lists calls by index.
    for (const auto& [index, call] : calls_) {
      elements.push_back(SpanToolCall{
          streamField(call.ID, call.IDClipped),
          streamField(call.Name, call.NameClipped),
          streamField(call.Arguments, call.ArgumentsClipped),
      });
    }
    auto [summary, flag] = boundedToolCalls(elements);
    facts.ToolCalls = std::move(summary);
    facts.ToolCallsTruncated = truncated_ || flag;
  }
  return facts;
}

}  // namespace gw::llm
