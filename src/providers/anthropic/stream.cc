/*
 * Translates Anthropic Messages stream events into canonical chat-completion SSE chunks. Decode
 * adds raw bytes to the SSE reader and passes the buffered frames to processFrame. processFrame
 * parses each payload into a StreamEvent and dispatches it by type through handle, blockStart and
 * blockDelta. Every chunk is built by chunk or usageChunk on top of beginChunk, so all chunks
 * share id, object and model. State carried across calls is the id and model from message_start,
 * the merged usage, the tool-call index map, and the doneSent_ and failed_ flags that make
 * processFrame drop later events.
 */
#include "providers/anthropic/stream.h"

#include <fmt/format.h>

#include <atomic>

#include "json/text.h"
#include "json/writer.h"
#include "llm/chat.h"

namespace gw::providers::anthropic {

namespace {

// The last choice for a chunk's model: beginChunk uses it only when neither message_start nor the
// decode options named a model.
constexpr std::string_view kDefaultModel = "anthropic";
// The tool-use blocks one answer may open: a bound on the decoder's own
// memory whatever the upstream sends.
constexpr size_t kMaxToolCalls = 1024;

// An id for a stream whose message_start named none.
std::string fallbackID() {
  // The counter is shared by every decoder in the process, so generated ids differ across streams.
  // Relaxed ordering is enough because only the uniqueness of each fetched value matters. The
  // first id is chatcmpl-anthropic-1.
  static std::atomic<uint64_t> next{1};
  return fmt::format("chatcmpl-anthropic-{}", next.fetch_add(1, std::memory_order_relaxed));
}

}  // namespace

DecodeResult AnthropicStreamDecoder::Decode(std::string_view chunk) {
  buf_.Append(chunk);
  // Each frame the reader yields goes through processFrame, which appends any canonical output to
  // out.
  return DrainFrames(buf_, [this](const llm::SSEEvent& e, std::string& out) { return processFrame(e, out); });
}

DecodeResult AnthropicStreamDecoder::Flush() {
  // The same frame handler is passed, so frames still held in buf_ are handled before the end is
  // decided from events_ and doneSent_.
  return FlushWithEndMarker(buf_, events_, doneSent_,
                            [this](const llm::SSEEvent& e, std::string& out) { return processFrame(e, out); });
}

std::optional<llm::Usage> AnthropicStreamDecoder::Usage() const {
  // Returns nothing until some event has carried usage; after that, the merged wire counts go
  // through canonicalUsage, so cache tokens count toward the prompt.
  if (!usage_.has_value()) return std::nullopt;
  return canonicalUsage(*usage_);
}

Status AnthropicStreamDecoder::processFrame(const llm::SSEEvent& event, std::string& out) {
  const std::string_view payload = json::TrimSpace(event.payload());
  // A blank payload yields nothing and is not counted by events_.
  if (payload.empty()) return {};
  if (payload == llm::kSSEDoneMarker) {
    // The Messages API ends with message_stop; an upstream in front of it
    // that adds the chat-completions marker ends the stream the same way.
    events_.Read();
    // The marker is counted as a read event, and doneSent_ keeps a second [DONE] out when
    // message_stop already sent one.
    if (!doneSent_) out.append(llm::kSSEDone);
    doneSent_ = true;
    return {};
  }
  Result<StreamEvent> e = json::Decode<StreamEvent>(payload);
  // A payload that does not parse as an event fails the whole decode and is not counted as read.
  if (!e.ok()) return Error::Wrap("anthropic: decode stream event", e.error());
  // The count is taken before the failed/done check, so events that arrive after the end still
  // count as read for Flush.
  events_.Read();
  // After an error event the client has been told the answer failed;
  // nothing after it belongs to the answer.
  if (failed_ || doneSent_) return {};
  return handle(*e, out);
}

Status AnthropicStreamDecoder::handle(const StreamEvent& e, std::string& out) {
  if (e.Type == "message_start") {
    if (e.Message.has_value()) {
      // Only the first id and model are kept, so a repeated message_start cannot rename a stream
      // whose chunks have already gone out.
      if (id_.empty()) id_ = e.Message->ID;
      if (model_.empty()) model_ = e.Message->Model;
      if (e.Message->Usage.has_value()) {
        // emplace resets the counts, so message_start's report starts them afresh and later
        // message_delta reports merge into it. For example, input 10 and output 1, followed by a
        // delta with output 25, gives input 10 and output 25.
        usage_.emplace();
        mergeUsage(*usage_, *e.Message->Usage);
      }
    }
    return chunk(
        [](json::Writer& w) {
          w.Key("role");
          w.String("assistant");
          w.Key("content");
          w.String("");
        },
        "", out);
  }
  if (e.Type == "content_block_start") return blockStart(e, out);
  if (e.Type == "content_block_delta") return blockDelta(e, out);
  if (e.Type == "message_delta") {
    if (e.Usage.has_value()) {
      if (!usage_.has_value()) usage_.emplace();
      mergeUsage(*usage_, *e.Usage);
    }
    // A message_delta without a stop reason only updates usage and emits nothing.
    if (!e.Delta.has_value() || e.Delta->StopReason.empty()) return {};
    // For example, stop_reason tool_use becomes finish_reason tool_calls on a chunk whose delta
    // object is empty.
    return chunk([](json::Writer&) {}, mapStopReason(e.Delta->StopReason), out);
  }
  if (e.Type == "message_stop") {
    // The usage chunk must come before [DONE]. If it fails to serialize, [DONE] is not written and
    // doneSent_ stays false.
    if (Status st = usageChunk(out); !st.ok()) return st;
    out.append(llm::kSSEDone);
    doneSent_ = true;
    return {};
  }
  if (e.Type == "error") {
    // This is set before marshaling, so processFrame drops all later events even when writing the
    // envelope fails.
    failed_ = true;
    // A missing error object or empty members fall back to a generic message and type, so the
    // client always gets both; the code is always empty.
    const WireError err = e.Error.value_or(WireError{});
    const llm::ErrorEnvelope envelope{
        llm::APIError{.Message = err.Message.empty() ? "upstream stream failed" : err.Message,
                      .Type = err.Type.empty() ? "upstream_error" : err.Type,
                      .Code = ""}};
    Result<std::string> data = llm::WriteJSON(envelope);
    if (!data.ok()) return Error::Wrap("anthropic: marshal error event", data.error());
    // This is written as a plain data event. No [DONE] is sent here, and doneSent_ stays false.
    llm::AppendSSEData(out, *data);
    return {};
  }
  // ping, content_block_stop and event types added later.
  return {};
}

Status AnthropicStreamDecoder::blockStart(const StreamEvent& e, std::string& out) {
  if (!e.ContentBlock.has_value()) return {};
  const WireContentBlock& b = *e.ContentBlock;
  if (b.Type == "text") {
    // A text block whose start text is empty emits nothing; its text arrives through text_delta
    // events.
    if (b.Text.empty()) return {};
    return chunk(
        [&b](json::Writer& w) {
          w.Key("content");
          w.String(b.Text);
        },
        "", out);
  }
  // Any block type other than text and tool_use emits nothing.
  if (b.Type != "tool_use") return {};
  // A block index seen before passes even at the limit, because mapping it again adds no entry.
  if (tools_.size() >= kMaxToolCalls && !tools_.contains(e.Index)) {
    return Error(fmt::format("anthropic: more than {} tool calls in one answer", kMaxToolCalls));
  }
  // A new block index gets the next canonical index (the map's size), and a repeat keeps its old
  // one. For example, tool_use blocks at indices 1 and 3 get 0 and 1, and a second start for index
  // 1 reuses 0.
  const int64_t index = tools_.try_emplace(e.Index, static_cast<int64_t>(tools_.size())).first->second;
  return chunk(
      [&b, index](json::Writer& w) {
        w.Key("tool_calls");
        w.BeginArray();
        // The call opens with empty arguments; its fragments follow in input_json_delta chunks
        // under the same index.
        WriteToolCall(w, index, b.ID, b.Name, "");
        w.EndArray();
      },
      "", out);
}

Status AnthropicStreamDecoder::blockDelta(const StreamEvent& e, std::string& out) {
  if (!e.Delta.has_value()) return {};
  const EventDelta& d = *e.Delta;
  if (d.Type == "text_delta") {
    if (d.Text.empty()) return {};
    return chunk(
        [&d](json::Writer& w) {
          w.Key("content");
          w.String(d.Text);
        },
        "", out);
  }
  // Thinking, signatures and citations have no canonical place.
  if (d.Type != "input_json_delta") return {};
  const auto tool = tools_.find(e.Index);
  // Fragments for a block index that never had a tool_use start, and empty fragments, emit nothing
  // because there is no canonical call to attach them to.
  if (tool == tools_.end() || d.PartialJSON.empty()) return {};
  const int64_t index = tool->second;
  // Only the index and the fragment are sent; the id and name went out with the block start.
  return chunk(
      [&d, index](json::Writer& w) {
        w.Key("tool_calls");
        w.BeginArray();
        w.BeginObject();
        w.Key("index");
        w.Int(index);
        w.Key("function");
        w.BeginObject();
        w.Key("arguments");
        w.String(d.PartialJSON);
        w.EndObject();
        w.EndObject();
        w.EndArray();
      },
      "", out);
}

void AnthropicStreamDecoder::beginChunk(json::Writer& w) {
  // The id is fixed at the first chunk. If message_start has named none by then, the generated id
  // stays for every later chunk, because id_ is no longer empty.
  if (id_.empty()) id_ = fallbackID();
  w.BeginObject();
  w.Key("id");
  w.String(id_);
  w.Key("object");
  w.String(llm::kChunkObject);
  w.Key("model");
  w.String(!model_.empty()        ? std::string_view(model_)
           : !opts_.Model.empty() ? std::string_view(opts_.Model)
                                  : kDefaultModel);
}

Status AnthropicStreamDecoder::chunk(const std::function<void(json::Writer&)>& delta, std::string_view finish,
                                     std::string& out) {
  // The chunk is built in a local string, so a writer failure appends nothing partial to out.
  std::string data;
  json::Writer w(data);
  beginChunk(w);
  w.Key("choices");
  w.BeginArray();
  w.BeginObject();
  w.Key("index");
  // The canonical stream has a single choice, which always has index 0.
  w.Int(0);
  w.Key("delta");
  w.BeginObject();
  delta(w);
  w.EndObject();
  if (!finish.empty()) {
    w.Key("finish_reason");
    w.String(finish);
  }
  w.EndObject();
  w.EndArray();
  w.EndObject();
  if (!w.status().ok()) return Error::Wrap("anthropic: marshal canonical chunk", w.status().error());
  llm::AppendSSEData(out, data);
  return {};
}

Status AnthropicStreamDecoder::usageChunk(std::string& out) {
  // The gateway asks every stream for usage; only a client that asked too
  // sees it.
  if (opts_.StripForcedUsage || !usage_.has_value()) return {};
  std::string data;
  json::Writer w(data);
  beginChunk(w);
  w.Key("choices");
  w.BeginArray();
  // The choices array is empty, so the usage travels in a chunk of its own.
  w.EndArray();
  w.Key("usage");
  llm::Write(w, canonicalUsage(*usage_));
  w.EndObject();
  if (!w.status().ok()) return Error::Wrap("anthropic: marshal usage chunk", w.status().error());
  llm::AppendSSEData(out, data);
  return {};
}

}  // namespace gw::providers::anthropic
