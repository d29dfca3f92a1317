#include "pipeline/textscan.h"

#include <map>
#include <set>
#include <utility>
#include <vector>

#include "json/rewrite.h"
#include "json/text.h"
#include "json/writer.h"

namespace gw::pipeline {
namespace {

// A place in a body: member names, with "*" for any member or element.
using Place = std::vector<std::string_view>;

// Request members whose values are vocabulary, not text: left as sent with
// everything inside them. The model and the tool choice steer routing and
// the call; roles, types, ids and function names link the parts of a
// conversation and must match each other byte for byte; image, audio and
// file data are encoded binaries a text pattern cannot read.
const std::vector<Place> kRequestVocabulary = {
    {"model"},
    {"tool_choice"},
    {"response_format", "type"},
    {"messages", "*", "role"},
    {"messages", "*", "tool_call_id"},
    {"messages", "*", "content", "*", "type"},
    {"messages", "*", "content", "*", "image_url"},
    {"messages", "*", "content", "*", "input_audio", "data"},
    {"messages", "*", "content", "*", "file", "file_data"},
    {"messages", "*", "tool_calls", "*", "id"},
    {"messages", "*", "tool_calls", "*", "type"},
    {"messages", "*", "tool_calls", "*", "function", "name"},
    {"messages", "*", "function_call", "name"},
    {"messages", "*", "audio", "id"},
    {"tools", "*", "type"},
    {"tools", "*", "function", "name"},
};

// The same for answers, whole or error envelopes. Log probabilities are
// kept here and dropped from a choice whose text was redacted.
const std::vector<Place> kAnswerVocabulary = {
    {"id"},
    {"object"},
    {"model"},
    {"system_fingerprint"},
    {"service_tier"},
    {"choices", "*", "index"},
    {"choices", "*", "finish_reason"},
    {"choices", "*", "logprobs"},
    {"choices", "*", "message", "role"},
    {"choices", "*", "message", "tool_calls", "*", "id"},
    {"choices", "*", "message", "tool_calls", "*", "type"},
    {"choices", "*", "message", "tool_calls", "*", "function", "name"},
    {"choices", "*", "message", "function_call", "name"},
    {"choices", "*", "message", "audio", "id"},
    {"choices", "*", "message", "audio", "data"},
    {"error", "type"},
    {"error", "code"},
};

// Member names of the chat formats themselves. A name is a text like any
// other (a parameter's name, a key in tool-call arguments), except these:
// a pattern that happened to match one would break the body's structure.
const std::set<std::string_view> kSchemaNames = {
    "annotations",
    "arguments",
    "audio",
    "choices",
    "code",
    "completion_tokens",
    "content",
    "created",
    "data",
    "default",
    "description",
    "detail",
    "enum",
    "error",
    "file",
    "file_data",
    "file_id",
    "filename",
    "finish_reason",
    "format",
    "function",
    "function_call",
    "id",
    "image_url",
    "include_usage",
    "index",
    "input_audio",
    "items",
    "json_schema",
    "logprobs",
    "max_completion_tokens",
    "max_tokens",
    "message",
    "messages",
    "metadata",
    "model",
    "n",
    "name",
    "object",
    "param",
    "parameters",
    "prompt_tokens",
    "properties",
    "reasoning_content",
    "refusal",
    "required",
    "response_format",
    "role",
    "schema",
    "seed",
    "service_tier",
    "stop",
    "stream",
    "stream_options",
    "strict",
    "system_fingerprint",
    "temperature",
    "text",
    "tool_call_id",
    "tool_calls",
    "tool_choice",
    "tools",
    "top_p",
    "total_tokens",
    "type",
    "url",
    "usage",
    "user",
};

// The scanned form of a member name, or absent when it stands.
class Scanner;
std::optional<std::string> scanName(Scanner& scan, std::string_view name);

bool at(const json::Path& path, const Place& place) {
  if (path.size() != place.size()) return false;
  size_t i = 0;
  for (std::string_view step : place) {
    const json::PathStep& p = path[i++];
    if (step == "*") continue;
    if (!p.Is(step)) return false;
  }
  return true;
}

bool vocabulary(const json::Path& path, const std::vector<Place>& places) {
  for (const Place& place : places) {
    if (at(path, place)) return true;
  }
  return false;
}

// How deep texts holding JSON are opened: arguments, and JSON inside them.
constexpr int kMaxNesting = 2;

bool looksLikeDocument(std::string_view text) {
  const std::string_view trimmed = json::TrimSpace(text);
  return !trimmed.empty() && (trimmed.front() == '{' || trimmed.front() == '[');
}

// Runs the engine over texts and remembers what it found.
class Scanner {
 public:
  explicit Scanner(const PIIEngine& engine) : engine_(engine) {}

  // The redacted form of `text`, or absent when it stands. A blocking find
  // sets blockedHit().
  std::optional<std::string> Text(std::string_view text, int nesting);

  // A number is scanned as the digits it spells; a changed one becomes a
  // JSON string.
  std::optional<std::string> Number(std::string_view literal);

  // True when a blocking detector matched since the last call.
  bool TakeBlock() { return std::exchange(blockedHit_, false); }

  void Report(TextScan& scan) const {
    for (const auto& [name, action] : found_) scan.Detected.push_back(Detection{name, action});
    scan.Blocked.assign(blocked_.begin(), blocked_.end());
  }

 private:
  std::optional<std::string> apply(std::string_view text) {
    PIIResult result = engine_.Apply(text);
    for (Detection& d : result.Detected) found_[d.Name] = std::move(d.Action);
    if (!result.Blocked.empty()) {
      blocked_.insert(result.Blocked.begin(), result.Blocked.end());
      blockedHit_ = true;
      return std::nullopt;
    }
    if (result.Out == text) return std::nullopt;
    return std::move(result.Out);
  }

  const PIIEngine& engine_;
  std::map<std::string, std::string, std::less<>> found_;
  std::set<std::string, std::less<>> blocked_;
  bool blockedHit_ = false;
};

// Everything inside a text that is a JSON document is a text: no member is
// vocabulary there.
class EmbeddedVisitor final : public json::RewriteVisitor {
 public:
  EmbeddedVisitor(Scanner& scan, int nesting) : scan_(scan), nesting_(nesting) {}

  std::optional<std::string> String(const json::Path&, std::string_view text) override {
    return scan_.Text(text, nesting_);
  }
  std::optional<std::string> Name(const json::Path&, std::string_view name) override { return scanName(scan_, name); }
  std::optional<std::string> Number(const json::Path&, std::string_view literal) override {
    return scan_.Number(literal);
  }

 private:
  Scanner& scan_;
  int nesting_;
};

std::optional<std::string> Scanner::Text(std::string_view text, int nesting) {
  std::optional<std::string> walked;
  if (nesting < kMaxNesting && looksLikeDocument(text)) {
    EmbeddedVisitor inner(*this, nesting + 1);
    Result<std::optional<std::string>> rewritten = json::Rewrite(text, inner);
    if (rewritten.ok()) walked = std::move(*rewritten);
  }
  // The text as a whole too: a value may run across what the walk saw as
  // separate parts, and text that only looks like JSON is still text.
  std::optional<std::string> redacted = apply(walked.has_value() ? std::string_view(*walked) : text);
  return redacted.has_value() ? std::move(redacted) : std::move(walked);
}

std::optional<std::string> Scanner::Number(std::string_view literal) {
  std::optional<std::string> redacted = apply(literal);
  if (!redacted.has_value()) return std::nullopt;
  Result<std::string> encoded = json::Encode(*redacted);
  if (!encoded.ok()) return std::nullopt;
  return std::move(*encoded);
}

std::optional<std::string> scanName(Scanner& scan, std::string_view name) {
  if (kSchemaNames.contains(name)) return std::nullopt;
  return scan.Text(name, kMaxNesting);
}

// A request: every text but the vocabulary; any blocking find refuses the
// whole request.
class RequestVisitor final : public json::RewriteVisitor {
 public:
  explicit RequestVisitor(Scanner& scan) : scan_(scan) {}

  json::Entry Enter(const json::Path& path, json::Kind) override {
    return vocabulary(path, kRequestVocabulary) ? json::Entry::Keep() : json::Entry::Visit();
  }
  std::optional<std::string> String(const json::Path&, std::string_view text) override { return scan_.Text(text, 0); }
  std::optional<std::string> Name(const json::Path&, std::string_view name) override { return scanName(scan_, name); }

 private:
  Scanner& scan_;
};

// The request's vocabulary left out of a read's notes, as RequestVisitor
// keeps it.
class RequestFilter final : public json::TextFilter {
 public:
  bool Notes(const json::Path& path, json::Kind) const override { return !vocabulary(path, kRequestVocabulary); }
};

// The choice a path lies in, when it lies in one.
std::optional<size_t> choiceOf(const json::Path& path) {
  if (path.size() < 2 || !path[0].Is("choices") || !path[1].element) return std::nullopt;
  return path[1].index;
}

// What the first pass over an answer learnt about its choices, by
// position in the list.
struct ChoiceFacts {
  std::set<size_t> Blocked;
  std::set<size_t> Redacted;
  std::set<size_t> WithLogprobs;
  std::map<size_t, std::string> Indexes;  // the "index" member as spelled
};

// An answer. The first pass scans and learns; when a choice must be
// withheld or lose its log probabilities, a second pass writes the answer
// with that done (it scans again, for the texts of the other choices, and
// its finds are not reported a second time).
class AnswerVisitor final : public json::RewriteVisitor {
 public:
  AnswerVisitor(Scanner& scan, ChoiceFacts& facts, bool final) : scan_(scan), facts_(facts), final_(final) {}

  json::Entry Enter(const json::Path& path, json::Kind kind) override {
    const std::optional<size_t> choice = choiceOf(path);
    if (final_ && choice.has_value()) {
      if (path.size() == 2 && facts_.Blocked.contains(*choice)) return json::Entry::Replace(withheldChoice(*choice));
      if (path.size() == 3 && path[2].Is("logprobs") && facts_.Redacted.contains(*choice)) {
        return json::Entry::Replace("null");
      }
    }
    if (!final_ && choice.has_value() && path.size() == 3 && path[2].Is("logprobs") && kind != json::Kind::kNull) {
      facts_.WithLogprobs.insert(*choice);
    }
    if (!vocabulary(path, kAnswerVocabulary)) return json::Entry::Visit();
    // The index is vocabulary, but the withheld choice repeats it.
    return kind == json::Kind::kNumber && path.size() == 3 && path[2].Is("index") ? json::Entry::Visit()
                                                                                  : json::Entry::Keep();
  }

  std::optional<std::string> String(const json::Path& path, std::string_view text) override {
    return settle(path, scan_.Text(text, 0));
  }
  std::optional<std::string> Name(const json::Path& path, std::string_view name) override {
    return settle(path, scanName(scan_, name));
  }
  std::optional<std::string> Number(const json::Path& path, std::string_view literal) override {
    if (const std::optional<size_t> choice = choiceOf(path);
        choice.has_value() && path.size() == 3 && path[2].Is("index")) {
      facts_.Indexes[*choice] = std::string(literal);
    }
    return std::nullopt;
  }

 private:
  std::optional<std::string> settle(const json::Path& path, std::optional<std::string> redacted) {
    const bool blocked = scan_.TakeBlock();
    const std::optional<size_t> choice = choiceOf(path);
    if (choice.has_value()) {
      if (blocked) facts_.Blocked.insert(*choice);
      if (redacted.has_value()) facts_.Redacted.insert(*choice);
      return redacted;
    }
    // Outside the choices there is no choice to withhold: the text itself
    // is.
    if (blocked) return std::string(kWithheldContent);
    return redacted;
  }

  std::string withheldChoice(size_t choice) const {
    const auto index = facts_.Indexes.find(choice);
    std::string out = R"({"index":)";
    out += index != facts_.Indexes.end() ? index->second : std::to_string(choice);
    out += R"(,"message":{"role":"assistant","content":)";
    json::Writer w(out);
    w.String(kWithheldContent);
    out += R"(},"finish_reason":"content_filter"})";
    return out;
  }

  Scanner& scan_;
  ChoiceFacts& facts_;
  bool final_;
};

}  // namespace

Result<TextScan> scanRequestTexts(std::string_view body, const PIIEngine& engine) {
  Scanner scan(engine);
  RequestVisitor visitor(scan);
  Result<std::optional<std::string>> out = json::Rewrite(body, visitor);
  if (!out.ok()) return out.error();
  TextScan result;
  scan.Report(result);
  if (result.Blocked.empty()) result.Out = std::move(*out);
  return result;
}

const json::TextFilter& requestTextFilter() {
  static const RequestFilter filter;
  return filter;
}

TextScan scanNotedRequestTexts(std::string_view body, const json::TextNotes& notes, const PIIEngine& engine) {
  Scanner scan(engine);
  std::optional<std::string> out =
      json::RewriteNoted(body, notes, [&scan](const json::NotedText& noted, std::string_view text) {
        return noted.Name ? scanName(scan, text) : scan.Text(text, 0);
      });
  TextScan result;
  scan.Report(result);
  if (result.Blocked.empty()) result.Out = std::move(out);
  return result;
}

Result<TextScan> scanAnswerTexts(std::string_view body, const PIIEngine& engine) {
  Scanner scan(engine);
  ChoiceFacts facts;
  AnswerVisitor first(scan, facts, false);
  Result<std::optional<std::string>> out = json::Rewrite(body, first);
  if (!out.ok()) return out.error();
  TextScan result;
  scan.Report(result);

  bool again = !facts.Blocked.empty();
  for (size_t choice : facts.Redacted) again = again || facts.WithLogprobs.contains(choice);
  if (again) {
    Scanner rescan(engine);
    AnswerVisitor second(rescan, facts, true);
    out = json::Rewrite(body, second);
    if (!out.ok()) return out.error();
  }
  result.Out = std::move(*out);
  return result;
}

}  // namespace gw::pipeline
