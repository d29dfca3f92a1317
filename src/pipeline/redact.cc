#include "pipeline/redact.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "json/text.h"
#include "json/utf8.h"
#include "json/value.h"
#include "json/writer.h"
#include "llm/chat.h"
#include "llm/frame_buffer.h"
#include "llm/stream.h"
#include "pipeline/textscan.h"

namespace gw::pipeline {
namespace {

constexpr std::string_view kContentFilter = "content_filter";
constexpr int kDefaultWindow = 64;
// How many windows of a choice's text may be held at most (see
// choiceStep).
constexpr size_t kHoldWindows = 64;

// A JSON number as an integer, fraction cut off, saturating at the ends of
// the range instead of overflowing.
int64_t truncateNumber(double d) {
  if (std::isnan(d)) return 0;
  if (d >= 9.2e18) return std::numeric_limits<int64_t>::max();
  if (d <= -9.2e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

// One generated text of a choice that has not reached the client yet.
//
// The hold keeps the text as the provider sent it, not the engine's output:
// a find that is still growing at the end (an address whose domain has more
// labels to come, a key with more characters) must be matched again whole
// once the rest arrives, which the already redacted text no longer allows.
struct HeldText {
  std::string Raw;       // unreleased text, as received
  std::string Redacted;  // the engine's output for `Raw`, from its last scan
  bool Clean = false;    // that scan found nothing
  // What the last search for a cut ruled out in `Raw`; reset whenever a
  // prefix of it leaves.
  PIICutMemo Cuts;
};

// The generated texts of a choice, each held and scanned on its own: every
// one is a text of its own to the client (a tool call's arguments are
// joined per call), so a find can only span pieces of the same text.
enum class TextField { kContent, kRefusal, kReasoningContent, kReasoning, kToolArguments };

// The delta members of the plain texts, in the order a flushed delta
// writes them.
struct NamedField {
  TextField Field;
  std::string_view Name;
};
constexpr NamedField kPlainTexts[] = {{TextField::kContent, "content"},
                                      {TextField::kRefusal, "refusal"},
                                      {TextField::kReasoningContent, "reasoning_content"},
                                      {TextField::kReasoning, "reasoning"}};

// Which text: the field, and for tool-call arguments the call's index.
using TextKey = std::pair<TextField, int64_t>;

// Everything the decoder holds of one choice.
struct ChoiceState {
  std::map<TextKey, HeldText> Texts;
  // The finish reason, held back with the choice's text: text a provider
  // sends after it (a split address) is still joined to what came before,
  // and the client sees the choice finish after its last text.
  std::optional<json::Value> Finish;
  bool Blocked = false;  // a blocking find ended the choice
};

// One text member found in a delta, and where its released part goes.
struct TextSlot {
  TextKey Key;
  json::Value* Value;  // the string member in the delta
};

class RedactingStreamDecoder final : public providers::StreamDecoder {
 public:
  RedactingStreamDecoder(std::unique_ptr<providers::StreamDecoder> inner, std::shared_ptr<const PIIEngine> engine,
                         DetectionFunc report)
      : inner_(std::move(inner)),
        engine_(std::move(engine)),
        window_(static_cast<size_t>(engine_->HoldbackBytes() > 0 ? engine_->HoldbackBytes() : kDefaultWindow)),
        holdLimit_(window_ * kHoldWindows),
        report_(std::move(report)) {}

  providers::DecodeResult Decode(std::string_view chunk) override {
    providers::DecodeResult r = inner_->Decode(chunk);
    r.Output = process(r.Output);
    return r;
  }

  providers::DecodeResult Flush() override {
    providers::DecodeResult r = inner_->Flush();
    std::string out = process(r.Output);
    // An event the stream never finished is not decoded.
    frames_.Clear();
    out += flushHolds();
    r.Output = std::move(out);
    return r;
  }

  std::optional<llm::Usage> Usage() const override { return inner_->Usage(); }

 private:
  std::string process(std::string_view bytes);
  std::string handleFrame(std::string_view payload);
  std::string handleOther(const std::string& written);
  // A payload that is no chunk object, as text: scanned whole, dropped when
  // it blocks.
  std::string handleText(std::string_view payload);
  // Runs one element of "choices" through its holds. Returns true when the
  // element is to be removed from the chunk.
  bool choiceStep(json::Object& choice, bool& allDropped);
  // Ends a choice on a blocking find: its held texts are discarded and this
  // element carries none of its own.
  void blockChoice(ChoiceState& state, json::Object& choice, json::Object* delta, const std::vector<TextSlot>& slots);
  // Appends `text` to its hold and scans it; false when it blocks.
  bool holdText(HeldText& hold, std::string_view text);
  // What of a hold may leave after a delta (see releaseSafePrefix).
  std::string release(HeldText& hold);
  // Releases the longest prefix of the hold it finds safe to cut off (see
  // the definition), if any, and returns the engine's output for it.
  // `clean` tells that the last scan of the whole hold found nothing.
  std::string releaseSafePrefix(HeldText& hold, bool clean) const;
  // Releases all but the last window of a hold that passed its bound, as
  // the engine redacts it on its own.
  std::string releaseOverBound(HeldText& hold);
  std::string flushHolds();
  // The chunk that hands a choice its held texts and held finish reason;
  // empty when it has neither.
  std::string flushChoice(int32_t index, ChoiceState& state);
  void reportDetections(const std::vector<Detection>& detected, const std::vector<std::string>& blocked);

  std::unique_ptr<providers::StreamDecoder> inner_;
  std::shared_ptr<const PIIEngine> engine_;
  size_t window_;
  size_t holdLimit_;  // the most raw text one hold may keep
  DetectionFunc report_;

  llm::SSEReader frames_;  // the inner decoder's output not yet cut into events
  std::map<int32_t, ChoiceState> choices_;
  std::string id_;
  std::string model_;
  int64_t created_ = 0;
  std::set<std::pair<std::string, std::string>> reported_;
};

std::string RedactingStreamDecoder::process(std::string_view bytes) {
  frames_.Append(bytes);
  std::string out;
  // The tail of an event too large to hold never comes out of the reader:
  // its start is gone, and what is left of it must not reach the client
  // unscanned.
  while (std::optional<llm::SSEEvent> event = frames_.Next()) out += handleFrame(json::TrimSpace(event->payload()));
  frames_.Settle();
  return out;
}

std::string RedactingStreamDecoder::handleText(std::string_view payload) {
  PIIResult scanned = engine_->Apply(payload);
  reportDetections(scanned.Detected, scanned.Blocked);
  if (!scanned.Blocked.empty()) return {};
  std::string out;
  llm::AppendSSEDataLines(out, scanned.Out);
  return out;
}

// Returns the string members of a delta that are generated text, in a
// fixed order; tool-call arguments by the call's index (its position when
// it has none).
std::vector<TextSlot> textSlotsOf(json::Object* delta) {
  std::vector<TextSlot> slots;
  if (delta == nullptr) return slots;
  for (const NamedField& f : kPlainTexts) {
    if (auto it = delta->find(f.Name); it != delta->end() && it->second.if_string() != nullptr) {
      slots.push_back({{f.Field, 0}, &it->second});
    }
  }
  auto calls = delta->find("tool_calls");
  json::Array* list = calls == delta->end() ? nullptr : calls->second.if_array();
  if (list == nullptr) return slots;
  for (size_t i = 0; i < list->size(); ++i) {
    json::Object* call = (*list)[i].if_object();
    if (call == nullptr) continue;
    int64_t index = static_cast<int64_t>(i);
    if (auto it = call->find("index"); it != call->end() && it->second.if_number() != nullptr) {
      index = truncateNumber(*it->second.if_number());
    }
    auto fn = call->find("function");
    json::Object* function = fn == call->end() ? nullptr : fn->second.if_object();
    if (function == nullptr) continue;
    if (auto it = function->find("arguments"); it != function->end() && it->second.if_string() != nullptr) {
      slots.push_back({{TextField::kToolArguments, index}, &it->second});
    }
  }
  return slots;
}

// Removes from a delta's tool calls the entries left with nothing for the
// client: only an index and an empty arguments text. The whole member goes
// when no entry is left.
void dropEmptyToolCalls(json::Object& delta) {
  auto calls = delta.find("tool_calls");
  json::Array* list = calls == delta.end() ? nullptr : calls->second.if_array();
  if (list == nullptr) return;
  std::erase_if(*list, [](const json::Value& v) {
    const json::Object* call = v.if_object();
    if (call == nullptr) return false;
    for (const auto& [name, value] : *call) {
      if (name == "index") continue;
      if (name != "function") return false;
      const json::Object* function = value.if_object();
      if (function == nullptr || function->size() != 1) return false;
      const std::string* args =
          function->begin()->first == "arguments" ? function->begin()->second.if_string() : nullptr;
      if (args == nullptr || !args->empty()) return false;
    }
    return true;
  });
  if (list->empty()) delta.erase(calls);
}

std::string RedactingStreamDecoder::handleFrame(std::string_view payload) {
  if (payload.empty()) return {};
  if (payload == llm::kSSEDoneMarker) return flushHolds() + std::string(llm::kSSEDone);

  Result<json::Value> parsed = json::Parse(payload);
  json::Object* chunk = parsed.ok() ? parsed->if_object() : nullptr;
  if (chunk == nullptr) return handleText(payload);

  if (auto it = chunk->find("id"); it != chunk->end()) {
    if (const std::string* s = it->second.if_string(); s != nullptr && !s->empty()) id_ = *s;
  }
  if (auto it = chunk->find("model"); it != chunk->end()) {
    if (const std::string* s = it->second.if_string(); s != nullptr && !s->empty()) model_ = *s;
  }
  if (auto it = chunk->find("created"); it != chunk->end()) {
    if (const double* d = it->second.if_number(); d != nullptr && *d != 0) created_ = truncateNumber(*d);
  }

  json::Array* choices = nullptr;
  if (auto it = chunk->find("choices"); it != chunk->end()) choices = it->second.if_array();
  if (choices == nullptr || choices->empty()) {
    Result<std::string> written = json::WriteValue(*parsed);
    if (!written.ok()) return handleText(payload);
    return handleOther(*written);
  }

  bool allDropped = true;
  // Dropped elements are tracked beside the chunk rather than marked inside
  // it, so no marker can ever reach the client.
  std::vector<bool> dropped(choices->size(), false);
  for (size_t i = 0; i < choices->size(); ++i) {
    json::Object* choice = (*choices)[i].if_object();
    if (choice == nullptr) continue;
    dropped[i] = choiceStep(*choice, allDropped);
  }
  json::Array kept;
  kept.reserve(choices->size());
  for (size_t i = 0; i < choices->size(); ++i) {
    if (!dropped[i]) kept.push_back(std::move((*choices)[i]));
  }
  *choices = std::move(kept);

  // A chunk left without choices is kept only for a usage report. OpenAI
  // sends "usage": null on every ordinary chunk once usage reporting is on;
  // that null reports nothing, and passing such chunks on would hand
  // clients a stream of empty-choice chunks for every held delta.
  const auto usage = chunk->find("usage");
  const bool reportsUsage = usage != chunk->end() && !usage->second.is_null();
  if (choices->empty() && !reportsUsage && allDropped) return {};
  // The chunk's texts are the engine's output now; one that cannot be
  // written back is dropped rather than sent as it came.
  Result<std::string> written = json::WriteValue(*parsed);
  return written.ok() ? llm::EncodeSSEData(*written) : std::string();
}

bool RedactingStreamDecoder::holdText(HeldText& hold, std::string_view text) {
  // The whole unreleased text is scanned with every delta, so a blocking
  // find is caught as soon as its last byte arrives, and nothing of it has
  // left: it lies within the hold (see releaseSafePrefix).
  hold.Raw.append(text);
  PIIResult scanned = engine_->Apply(hold.Raw);
  reportDetections(scanned.Detected, scanned.Blocked);
  if (!scanned.Blocked.empty()) return false;
  hold.Clean = scanned.Detected.empty();
  hold.Redacted = std::move(scanned.Out);
  return true;
}

std::string RedactingStreamDecoder::release(HeldText& hold) {
  std::string released = releaseSafePrefix(hold, hold.Clean);
  if (hold.Raw.size() > holdLimit_) released += releaseOverBound(hold);
  return released;
}

void RedactingStreamDecoder::blockChoice(ChoiceState& state, json::Object& choice, json::Object* delta,
                                         const std::vector<TextSlot>& slots) {
  state.Texts.clear();
  state.Finish.reset();
  state.Blocked = true;
  for (const TextSlot& slot : slots) *slot.Value = json::Value(std::string());
  if (delta != nullptr) {
    for (const NamedField& f : kPlainTexts) {
      if (f.Field != TextField::kContent) delta->erase(std::string(f.Name));
    }
    (*delta)["content"] = json::Value(std::string());
  }
  choice["finish_reason"] = json::Value(std::string(kContentFilter));
}

// A chunk without choices carries no held text, but it may carry text all
// the same: a provider's error event repeats what it was sent, and members
// the gateway does not know reach the client too. Every text in it is
// scanned as in a whole answer.
std::string RedactingStreamDecoder::handleOther(const std::string& written) {
  Result<TextScan> scanned = scanAnswerTexts(written, *engine_);
  if (!scanned.ok()) return {};
  reportDetections(scanned->Detected, scanned->Blocked);
  return llm::EncodeSSEData(scanned->Out.has_value() ? *scanned->Out : written);
}

namespace {

// Whether a choice carries members of the provider's own beside the
// canonical ones (content-filter annotations): the chunk then goes on even
// when none of its text is released, so they reach the client.
bool carriesAnnotations(const json::Object& choice) {
  for (const auto& [name, value] : choice) {
    if (name != "index" && name != "delta" && name != "finish_reason" && name != "logprobs") return true;
  }
  return false;
}

}  // namespace

bool RedactingStreamDecoder::choiceStep(json::Object& choice, bool& allDropped) {
  // Indexes are kept in the range the canonical chunk can write back, so a
  // hold flushed later carries the index its deltas had.
  int32_t index = 0;
  if (auto it = choice.find("index"); it != choice.end()) {
    if (const double* d = it->second.if_number(); d != nullptr) {
      index = static_cast<int32_t>(std::clamp<int64_t>(truncateNumber(*d), std::numeric_limits<int32_t>::min(),
                                                       std::numeric_limits<int32_t>::max()));
    }
  }
  ChoiceState& state = choices_[index];
  if (state.Blocked) return true;

  // Log probabilities list the generated tokens one by one: they would
  // spell out what the holds redact, and no longer match what is released.
  if (auto it = choice.find("logprobs"); it != choice.end() && !it->second.is_null()) it->second = json::Value();

  json::Object* delta = nullptr;
  if (auto it = choice.find("delta"); it != choice.end()) delta = it->second.if_object();
  const std::vector<TextSlot> slots = textSlotsOf(delta);

  // Every text of the delta is scanned before any of it is released: a
  // block in one ends the whole choice.
  for (const TextSlot& slot : slots) {
    const std::string& text = *slot.Value->if_string();
    if (text.empty()) continue;
    if (!holdText(state.Texts[slot.Key], text)) {
      blockChoice(state, choice, delta, slots);
      allDropped = false;
      return false;
    }
  }

  // The finish reason waits with the choice's held text for the end of the
  // stream.
  if (auto it = choice.find("finish_reason"); it != choice.end()) {
    const std::string* s = it->second.if_string();
    if (!it->second.is_null() && !(s != nullptr && s->empty())) state.Finish = std::move(it->second);
    choice.erase(it);
  }

  bool nothingReleased = true;
  for (const TextSlot& slot : slots) {
    std::string released;
    if (!slot.Value->if_string()->empty()) released = release(state.Texts[slot.Key]);
    if (!released.empty()) nothingReleased = false;
    *slot.Value = json::Value(std::move(released));
  }
  if (delta != nullptr) {
    // Texts other than content that released nothing are left out; content
    // is always there, as clients of the canonical stream expect it.
    for (const NamedField& f : kPlainTexts) {
      if (f.Field == TextField::kContent) continue;
      auto it = delta->find(f.Name);
      if (it != delta->end() && it->second.if_string() != nullptr && it->second.if_string()->empty()) delta->erase(it);
    }
    dropEmptyToolCalls(*delta);
    // Content that is not a text (parts, a number) is nothing this decoder
    // can hold; it never leaves as it came.
    if (auto it = delta->find("content"); it == delta->end() || it->second.if_string() == nullptr) {
      (*delta)["content"] = json::Value(std::string());
    }
  }

  if (nothingReleased && (delta == nullptr || delta->size() == 1) && !carriesAnnotations(choice)) return true;
  allDropped = false;
  return false;
}

// A cut of the held text is safe when the engine's output for the text
// before it, followed by its output for the text after it, is its output
// for the whole: no find straddles the cut and none depends on what lies on
// the other side (a \b, a longer match, a checksum). Only such cuts are
// released, and what leaves is the engine's output for the released text,
// so the client receives, piece by piece, exactly what the engine makes of
// the whole text.
//
// The engine names the first candidate (PIIEngine::SafeReleaseLen). For an
// engine of built-in detectors it is final: no text that follows can make
// a find cross it, so it passes the check below at once, and all but the
// tail that could still grow into a find leaves. Otherwise it is the
// window's edge, moved back to a place where the text may be cut: a find of
// at most the window that still grows at the end starts after it, and so
// does any text it may join. When that cut is not safe a find crosses it;
// the candidates then step back by doubling distances, so a logarithmic
// number of scans decides, and a find longer than the window that is still
// growing is held until text after it arrives.
//
// When the whole held text holds no find at all, that first candidate is
// released as it is, without scanning the two sides: a final cut splits no
// find, and a find that later crosses a window's edge would be at most the
// window long and so already end inside the held text, where the scan would
// have seen it. The held text's own output is then the text itself.
std::string RedactingStreamDecoder::releaseSafePrefix(HeldText& hold, bool clean) const {
  const std::string_view raw = hold.Raw;
  const std::string_view whole = hold.Redacted;
  size_t cut = engine_->SafeReleaseLen(raw, std::string_view::npos, &hold.Cuts);
  if (clean && cut > 0) {
    std::string released(raw.substr(0, cut));
    hold.Raw.erase(0, cut);
    hold.Redacted = hold.Raw;
    hold.Cuts = {};
    return released;
  }
  for (size_t step = 1; cut > 0; step *= 2) {
    PIIResult head = engine_->Apply(raw.substr(0, cut));
    if (head.Blocked.empty() && whole.starts_with(head.Out)) {
      PIIResult tail = engine_->Apply(raw.substr(cut));
      if (tail.Blocked.empty() && whole.substr(head.Out.size()) == tail.Out) {
        hold.Raw.erase(0, cut);
        hold.Redacted = std::move(tail.Out);
        hold.Cuts = {};
        return std::move(head.Out);
      }
    }
    cut = cut > step ? engine_->SafeReleaseLen(raw, cut - step) : 0;
  }
  return {};
}

// A text that never offers a safe cut (a find longer than the bound, a
// word of that length, a pattern that keeps matching) must not make the hold
// grow without limit. Past the bound the cut is forced at the window's
// edge, moved back only to the start of a character: what lies before it
// leaves as the engine redacts it on its own, and the last window stays
// held, so a find of at most the window that is only beginning there is
// still matched whole. A find that crosses the forced cut is redacted as
// each side stands. If either side alone holds what a blocking detector
// matches (the whole held text does not), the whole hold leaves instead, as
// the engine's output for it.
std::string RedactingStreamDecoder::releaseOverBound(HeldText& hold) {
  const std::string_view raw = hold.Raw;
  const size_t cut = json::UTF8CutBefore(raw, raw.size() - window_);
  PIIResult head = engine_->Apply(raw.substr(0, cut));
  PIIResult tail = engine_->Apply(raw.substr(cut));
  if (!head.Blocked.empty() || !tail.Blocked.empty()) {
    std::string released = std::move(hold.Redacted);
    hold.Raw.clear();
    hold.Redacted.clear();
    hold.Cuts = {};
    return released;
  }
  reportDetections(head.Detected, {});
  hold.Raw.erase(0, cut);
  hold.Cuts = {};
  hold.Redacted = std::move(tail.Out);
  return std::move(head.Out);
}

std::string RedactingStreamDecoder::flushHolds() {
  std::string out;
  for (auto& [index, state] : choices_) {
    if (!state.Blocked) out += flushChoice(index, state);
  }
  return out;
}

std::string RedactingStreamDecoder::flushChoice(int32_t index, ChoiceState& state) {
  // The holds' last scans already gave the engine's output for their text.
  std::map<TextKey, std::string> texts;
  for (auto& [key, hold] : state.Texts) {
    if (!hold.Raw.empty()) texts[key] = std::move(hold.Redacted);
  }
  state.Texts.clear();
  std::optional<json::Value> finish = std::exchange(state.Finish, std::nullopt);
  if (texts.empty() && !finish.has_value()) return {};

  std::string body;
  json::Writer w(body);
  w.BeginObject();
  w.Key("id");
  w.String(id_);
  w.Key("object");
  w.String(llm::kChunkObject);
  w.Key("created");
  w.Int(created_);
  w.Key("model");
  w.String(model_);
  w.Key("choices");
  w.BeginArray();
  w.BeginObject();
  w.Key("index");
  w.Int(index);
  w.Key("delta");
  w.BeginObject();
  for (const NamedField& f : kPlainTexts) {
    if (auto it = texts.find({f.Field, 0}); it != texts.end()) {
      w.Key(f.Name);
      w.String(it->second);
    }
  }
  // Each call's held arguments go to the call they came from; its id and
  // name reached the client with its first delta.
  bool calls = false;
  for (const auto& [key, text] : texts) {
    if (key.first != TextField::kToolArguments) continue;
    if (!calls) {
      w.Key("tool_calls");
      w.BeginArray();
      calls = true;
    }
    w.BeginObject();
    w.Key("index");
    w.Int(key.second);
    w.Key("function");
    w.BeginObject();
    w.Key("arguments");
    w.String(text);
    w.EndObject();
    w.EndObject();
  }
  if (calls) w.EndArray();
  w.EndObject();
  if (finish.has_value()) {
    w.Key("finish_reason");
    w.Generic(*finish);
  }
  w.EndObject();
  w.EndArray();
  w.EndObject();
  if (!w.status().ok()) return {};
  return llm::EncodeSSEData(body);
}

void RedactingStreamDecoder::reportDetections(const std::vector<Detection>& detected,
                                              const std::vector<std::string>& blocked) {
  if (!report_) return;
  for (const std::string& name : blocked) {
    if (reported_.emplace(name, "block").second) report_(Detection{name, "block"}, true);
  }
  for (const Detection& d : detected) {
    if (std::find(blocked.begin(), blocked.end(), d.Name) != blocked.end()) continue;
    if (reported_.emplace(d.Name, d.Action).second) report_(d, false);
  }
}

}  // namespace

std::unique_ptr<providers::StreamDecoder> NewRedactingDecoder(std::unique_ptr<providers::StreamDecoder> inner,
                                                              std::shared_ptr<const PIIEngine> engine,
                                                              DetectionFunc report) {
  if (engine == nullptr || inner == nullptr) return inner;
  return std::make_unique<RedactingStreamDecoder>(std::move(inner), std::move(engine), std::move(report));
}

}  // namespace gw::pipeline
