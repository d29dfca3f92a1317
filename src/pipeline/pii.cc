#include "pipeline/pii.h"

#include <locale.h>
#include <re2/re2.h>
#include <re2/set.h>
#include <wctype.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <utility>

#include "errors/quote.h"
#include "llm/chat.h"

namespace gw::pipeline {
namespace {

constexpr std::string_view kOff = "off";

constexpr int kDefaultHoldback = 64;
constexpr char32_t kReplacementChar = 0xFFFD;

using Validator = bool (*)(std::string_view);

constexpr PIIAction kActions[] = {PIIAction::kOff, PIIAction::kMask, PIIAction::kBlock, PIIAction::kPlaceholder};
constexpr PIIScope kScopes[] = {PIIScope::kRequest, PIIScope::kResponse, PIIScope::kBoth};

// Policy values are matched exactly: "Block" and "BOTH" are not values.
std::optional<PIIAction> parseAction(std::string_view text) {
  for (PIIAction a : kActions) {
    if (PIIActionName(a) == text) return a;
  }
  return std::nullopt;
}

std::optional<PIIScope> parseScope(std::string_view text) {
  for (PIIScope s : kScopes) {
    if (PIIScopeName(s) == text) return s;
  }
  return std::nullopt;
}

// Every pattern is compiled with the same options, so the built-ins, the
// custom detectors and the combined prefilter agree on what matches:
// case-sensitive, leftmost-first, "." not matching a line feed, ASCII \d \w
// \b. Compile errors are reported through error(), never logged.
RE2::Options patternOptions() {
  RE2::Options options;
  options.set_log_errors(false);
  return options;
}

// Decodes one code point at the start of `s` (not empty). An invalid,
// overlong, surrogate or truncated sequence reads as U+FFFD of width 1.
std::pair<char32_t, size_t> decodeRune(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  size_t width;
  char32_t cp;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    width = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    width = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    width = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {kReplacementChar, 1};
  }
  if (s.size() < width) return {kReplacementChar, 1};
  for (size_t i = 1; i < width; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return {kReplacementChar, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {kReplacementChar, 1};
  return {cp, width};
}

void appendRune(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Unicode simple upper-case mapping. The C.UTF-8 locale carries the full
// Unicode case tables; without it only ASCII letters change.
char32_t toUpper(char32_t cp) {
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') ? cp - ('a' - 'A') : cp;
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  if (utf8 == locale_t{}) return cp;
  return static_cast<char32_t>(towupper_l(static_cast<wint_t>(cp), utf8));
}

std::string upperCase(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    auto [cp, width] = decodeRune(s);
    appendRune(out, toUpper(cp));
    s.remove_prefix(width);
  }
  return out;
}

bool isAlphanumeric(char32_t cp) {
  return (cp >= '0' && cp <= '9') || (cp >= 'A' && cp <= 'Z') || (cp >= 'a' && cp <= 'z');
}

// Calls `f(begin, end)` for every match of `re` in `text`, left to right and
// non-overlapping. An empty match right after the previous match is skipped,
// and the search always advances by at least one character, so patterns
// that can match the empty string terminate.
template <typename F>
void forEachMatch(const RE2& re, std::string_view text, F&& f) {
  const re2::StringPiece input(text.data(), text.size());
  re2::StringPiece match;
  size_t pos = 0;
  size_t lastEnd = 0;
  while (pos <= text.size()) {
    if (!re.Match(input, pos, text.size(), RE2::UNANCHORED, &match, 1)) break;
    const size_t begin = static_cast<size_t>(match.data() - text.data());
    const size_t end = begin + match.size();
    if (end > lastEnd || begin == 0) f(begin, end);
    lastEnd = end;
    const size_t width = pos < text.size() ? decodeRune(text.substr(pos)).second : 0;
    if (pos + width > end) {
      pos += width;
    } else if (pos + 1 > end) {
      ++pos;
    } else {
      pos = end;
    }
  }
}

struct builtinSpec {
  std::shared_ptr<const RE2> re;
  Validator validate = nullptr;
};

const std::map<std::string, builtinSpec, std::less<>>& builtinDetectors() {
  static const auto* table = [] {
    const std::pair<const char*, std::pair<const char*, Validator>> specs[] = {
        {"ssn", {R"(\b\d{3}-\d{2}-\d{4}\b)", nullptr}},
        {"credit_card", {R"(\b\d(?:[ -]?\d){12,18}\b)", &luhnValid}},
        // Secret keys of the LLM vendor ("sk-...") and cloud access-key IDs
        // ("AKIA" and sixteen capitals or digits).
        {"api_key", {R"(\b(?:sk-[A-Za-z0-9_-]{16,}|AKIA[0-9A-Z]{16})\b)", nullptr}},
        {"email", {R"(\b[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,}\b)", nullptr}},
    };
    auto* built = new std::map<std::string, builtinSpec, std::less<>>();
    for (const auto& [name, spec] : specs) {
      auto re = std::make_shared<const RE2>(spec.first, patternOptions());
      if (!re->ok()) {
        std::fprintf(stderr, "pii: built-in detector %s does not compile: %s\n", name, re->error().c_str());
        std::abort();
      }
      built->emplace(name, builtinSpec{std::move(re), spec.second});
    }
    return built;
  }();
  return *table;
}

// Finds by detector name (views of the engine's own names), the action
// recorded last winning.
using Finds = std::map<std::string_view, PIIAction>;

std::vector<Detection> sortedDetections(const Finds& found) {
  std::vector<Detection> out;
  out.reserve(found.size());
  for (const auto& [name, action] : found)
    out.push_back(Detection{std::string(name), std::string(PIIActionName(action))});
  return out;
}

std::vector<std::string> sortedSet(const std::set<std::string, std::less<>>& names) {
  return std::vector<std::string>(names.begin(), names.end());
}

}  // namespace

struct PIIEngine::detector {
  std::string name;
  std::shared_ptr<const RE2> re;
  Validator validate = nullptr;
  PIIAction action = PIIAction::kPlaceholder;
  std::string placeholder;  // "[REDACTED_<NAME>]"
};

std::string_view PIIActionName(PIIAction action) {
  switch (action) {
    case PIIAction::kOff:
      return "off";
    case PIIAction::kMask:
      return "mask";
    case PIIAction::kBlock:
      return "block";
    case PIIAction::kPlaceholder:
      break;
  }
  return "placeholder";
}

std::string_view PIIScopeName(PIIScope scope) {
  switch (scope) {
    case PIIScope::kResponse:
      return "response";
    case PIIScope::kBoth:
      return "both";
    case PIIScope::kRequest:
      break;
  }
  return "request";
}

std::string piiActionLabel(const Detection& detection) { return detection.Action == kOff ? "observe" : "redact"; }

bool luhnValid(std::string_view text) {
  int digits[19];
  int count = 0;
  for (char c : text) {
    if (c < '0' || c > '9') continue;
    if (count == 19) return false;
    digits[count++] = c - '0';
  }
  if (count < 13) return false;
  int sum = 0;
  bool doubled = false;
  for (int i = count - 1; i >= 0; --i) {
    int d = digits[i];
    if (doubled) {
      d *= 2;
      if (d > 9) d -= 9;
    }
    sum += d;
    doubled = !doubled;
  }
  return sum % 10 == 0;
}

struct PIIEngine::prefilter {
  RE2::Set set{patternOptions(), RE2::UNANCHORED};
};

PIIEngine::PIIEngine() = default;
PIIEngine::~PIIEngine() = default;

std::vector<bool> PIIEngine::candidates(std::string_view text) const {
  std::vector<bool> out(detectors_.size(), prefilter_ == nullptr);
  if (prefilter_ == nullptr) return out;
  std::vector<int> hits;
  RE2::Set::ErrorInfo info{RE2::Set::kNoError};
  if (!prefilter_->set.Match(re2::StringPiece(text.data(), text.size()), &hits, &info) &&
      info.kind != RE2::Set::kNoError) {
    // The combined automaton gave up (out of memory); scan with every
    // detector instead.
    out.assign(detectors_.size(), true);
    return out;
  }
  for (int i : hits) out[static_cast<size_t>(i)] = true;
  return out;
}

std::string PIIEngine::mask(std::string_view match) const {
  size_t runes = 0;
  for (std::string_view rest = match; !rest.empty(); ++runes) rest.remove_prefix(decodeRune(rest).second);
  // A match shorter than the visible tail is masked whole.
  size_t masked = runes >= static_cast<size_t>(keepLast_) ? runes - static_cast<size_t>(keepLast_) : runes;
  std::string out;
  out.reserve(match.size());
  for (size_t i = 0; !match.empty(); ++i) {
    auto [cp, width] = decodeRune(match);
    appendRune(out, i < masked && isAlphanumeric(cp) ? maskChar_ : cp);
    match.remove_prefix(width);
  }
  return out;
}

PIIResult PIIEngine::Apply(std::string_view body) const {
  const std::vector<bool> candidate = candidates(body);
  Finds found;
  std::set<std::string, std::less<>> blocked;

  for (size_t i = 0; i < detectors_.size(); ++i) {
    const detector& d = detectors_[i];
    if (d.action != PIIAction::kBlock || !candidate[i]) continue;
    forEachMatch(*d.re, body, [&](size_t begin, size_t end) {
      if (d.validate != nullptr && !d.validate(body.substr(begin, end - begin))) return;
      found[d.name] = d.action;
      blocked.insert(d.name);
    });
  }
  if (!blocked.empty()) return PIIResult{std::string(body), sortedDetections(found), sortedSet(blocked)};

  std::string text(body);
  // Until a detector rewrites the text, the prefilter's answer for the input
  // holds for the running text too.
  bool rewritten = false;
  std::string out;
  for (size_t i = 0; i < detectors_.size(); ++i) {
    const detector& d = detectors_[i];
    if (d.action == PIIAction::kBlock || (!rewritten && !candidate[i])) continue;
    const std::string_view current(text);
    out.clear();
    size_t copied = 0;
    bool changed = false;
    forEachMatch(*d.re, current, [&](size_t begin, size_t end) {
      const std::string_view match = current.substr(begin, end - begin);
      if (d.validate != nullptr && !d.validate(match)) return;
      found[d.name] = d.action;
      if (d.action == PIIAction::kOff) return;
      out.append(current.substr(copied, begin - copied));
      if (d.action == PIIAction::kMask) {
        out.append(mask(match));
      } else {
        out.append(d.placeholder);
      }
      copied = end;
      changed = true;
    });
    if (!changed) continue;
    out.append(current.substr(copied));
    text.swap(out);
    rewritten = true;
  }
  return PIIResult{std::move(text), sortedDetections(found), {}};
}

PIIResponseResult PIIEngine::RedactResponse(llm::ChatResponse& response) const {
  std::map<std::string, std::string, std::less<>> found;
  std::set<std::string, std::less<>> blocked;
  for (llm::Choice& choice : response.Choices) {
    PIIResult scanned = Apply(choice.Message.Content);
    for (Detection& d : scanned.Detected) found[d.Name] = std::move(d.Action);
    if (scanned.Blocked.empty()) {
      choice.Message.Content = std::move(scanned.Out);
      continue;
    }
    blocked.insert(scanned.Blocked.begin(), scanned.Blocked.end());
    choice.Message.Content = std::string(kWithheldContent);
    choice.FinishReason = "content_filter";
  }
  std::vector<Detection> detected;
  detected.reserve(found.size());
  for (auto& [name, action] : found) detected.push_back(Detection{name, std::move(action)});
  return PIIResponseResult{std::move(detected), sortedSet(blocked)};
}

Result<std::shared_ptr<const PIIEngine>> NewPIIEngine(const std::optional<PIIConfig>& config) {
  if (!config.has_value() || config->Detectors.empty()) return std::shared_ptr<const PIIEngine>();

  // Actions and scopes are parsed here, once; the engine compares enums.
  std::optional<PIIAction> defaultAction = PIIAction::kPlaceholder;
  if (!config->DefaultAction.empty()) defaultAction = parseAction(config->DefaultAction);
  if (!defaultAction.has_value()) return Error("pii: invalid DefaultAction " + Quote(config->DefaultAction));
  std::optional<PIIScope> scope = PIIScope::kRequest;
  if (!config->Scope.empty()) scope = parseScope(config->Scope);
  if (!scope.has_value()) return Error("pii: invalid Scope " + Quote(config->Scope));

  std::shared_ptr<PIIEngine> engine(new PIIEngine());
  engine->scope_ = *scope;
  engine->holdback_ = config->StreamHoldbackBytes > 0 ? config->StreamHoldbackBytes : kDefaultHoldback;
  if (config->Mask.has_value()) {
    if (!config->Mask->Char.empty()) engine->maskChar_ = decodeRune(config->Mask->Char).first;
    // A negative count would widen the masked range past the match.
    engine->keepLast_ = std::max(config->Mask->KeepLast, 0);
  }

  for (const PIIDetector& spec : config->Detectors) {
    PIIEngine::detector d;
    d.name = spec.Name;
    const std::optional<PIIAction> action = spec.Action.empty() ? defaultAction : parseAction(spec.Action);
    if (!action.has_value()) {
      return Error("pii: detector " + Quote(spec.Name) + ": invalid action " + Quote(spec.Action));
    }
    d.action = *action;
    if (!spec.Regex.empty()) {
      auto re = std::make_shared<const RE2>(spec.Regex, patternOptions());
      if (!re->ok()) {
        const Error cause(re->error());
        return Error::Wrapping("pii: detector " + Quote(spec.Name) + ": invalid regex: " + cause.message(), cause);
      }
      d.re = std::move(re);
    } else {
      const auto& table = builtinDetectors();
      const auto it = table.find(spec.Name);
      if (it == table.end()) {
        return Error("pii: detector " + Quote(spec.Name) + ": unknown built-in (supply a Regex for custom detectors)");
      }
      d.re = it->second.re;
      d.validate = it->second.validate;
    }
    d.placeholder = "[REDACTED_" + upperCase(d.name) + "]";
    engine->detectors_.push_back(std::move(d));
  }

  // One combined pass tells which detectors can match a text at all, so a
  // clean text costs one scan instead of one per detector.
  auto prefilter = std::make_unique<PIIEngine::prefilter>();
  bool usable = true;
  for (const auto& d : engine->detectors_) {
    if (prefilter->set.Add(d.re->pattern(), nullptr) < 0) {
      usable = false;
      break;
    }
  }
  if (usable && prefilter->set.Compile()) engine->prefilter_ = std::move(prefilter);

  return std::shared_ptr<const PIIEngine>(std::move(engine));
}

}  // namespace gw::pipeline
