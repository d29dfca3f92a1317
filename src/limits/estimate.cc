/*
 * Estimates what an exchange will cost by walking request and answer JSON with a streaming reader
 * and summing the byte length of text the model reads or writes. ReadRequestFacts collects the
 * model, the prompt bytes and both completion caps, while GeneratedTextBytes sums the text under
 * each choice's message or delta. The add* helpers nest in the order of the JSON (messages,
 * content parts, tool calls, function members), each adding into the caller's byte counter and
 * skipping members it does not count. PromptTokensOf, CompletionAllowance and SpendOf turn those
 * bytes and caps into tokens and spend.
 */
#include "limits/estimate.h"

#include "json/reader.h"

namespace gw::limits {

namespace {

// Accepts the exact name or any key json::MemberNameFolds matches to it, so every member lookup
// below goes through this one comparison.
bool named(std::string_view key, std::string_view name) { return key == name || json::MemberNameFolds(key, name); }

// Adds the byte length of a string value; null adds nothing.
Status addString(json::Reader& r, int64_t& bytes) {
  if (r.ConsumeNull()) return {};
  std::string s;
  Status st = r.ReadString(s);
  if (st.ok()) bytes += static_cast<int64_t>(s.size());
  return st;
}

// A content value: a string, or an array of parts whose "text" members
// count (other parts, such as images, are not text).
Status addContent(json::Reader& r, int64_t& bytes) {
  // Inside an array, parts that are not objects are skipped and only the text members of object
  // parts add; any other value must be a string or null.
  Result<json::Kind> kind = r.Type();
  if (!kind.ok()) return kind.error();
  if (*kind == json::Kind::kArray) {
    return r.ForEachElement([&bytes](json::Reader& part) -> Status {
      Result<json::Kind> k = part.Type();
      if (!k.ok()) return k.error();
      if (*k != json::Kind::kObject) return part.Skip();
      return part.ForEachMember([&bytes](std::string_view key, json::Reader& v) -> Status {
        return named(key, "text") ? addString(v, bytes) : v.Skip();
      });
    });
  }
  return addString(r, bytes);
}

Status addToolCalls(json::Reader& r, int64_t& bytes) {
  if (r.ConsumeNull()) return {};
  return r.ForEachElement([&bytes](json::Reader& call) -> Status {
    // A null tool call adds nothing instead of failing the body.
    if (call.ConsumeNull()) return {};
    return call.ForEachMember([&bytes](std::string_view key, json::Reader& v) -> Status {
      // Only the function member is read; every other member of a call adds nothing.
      if (!named(key, "function") || v.ConsumeNull()) return v.Skip();
      return v.ForEachMember([&bytes](std::string_view k, json::Reader& f) -> Status {
        return named(k, "name") || named(k, "arguments") ? addString(f, bytes) : f.Skip();
      });
    });
  });
}

Status addMessages(json::Reader& r, int64_t& bytes) {
  if (r.ConsumeNull()) return {};
  return r.ForEachElement([&bytes](json::Reader& msg) -> Status {
    if (msg.ConsumeNull()) return {};
    return msg.ForEachMember([&bytes](std::string_view key, json::Reader& v) -> Status {
      if (named(key, "content")) return addContent(v, bytes);
      if (named(key, "name")) return addString(v, bytes);
      if (named(key, "tool_calls")) return addToolCalls(v, bytes);
      return v.Skip();
    });
  });
}

// A choice's message (whole answers) or delta (stream chunks).
Status addGenerated(json::Reader& r, int64_t& bytes) {
  if (r.ConsumeNull()) return {};
  return r.ForEachMember([&bytes](std::string_view key, json::Reader& v) -> Status {
    if (named(key, "content")) return addContent(v, bytes);
    if (named(key, "refusal") || named(key, "reasoning_content")) return addString(v, bytes);
    if (named(key, "tool_calls")) return addToolCalls(v, bytes);
    return v.Skip();
  });
}

Status addChoices(json::Reader& r, int64_t& bytes) {
  if (r.ConsumeNull()) return {};
  return r.ForEachElement([&bytes](json::Reader& choice) -> Status {
    if (choice.ConsumeNull()) return {};
    return choice.ForEachMember([&bytes](std::string_view key, json::Reader& v) -> Status {
      return named(key, "message") || named(key, "delta") ? addGenerated(v, bytes) : v.Skip();
    });
  });
}

// Null clears the cap, so CompletionAllowance falls through to the next one: max_tokens null with
// no max_completion_tokens uses the rule's default.
Status readLimit(json::Reader& r, std::optional<int64_t>& out) {
  if (r.ConsumeNull()) {
    out.reset();
    return {};
  }
  int64_t v = 0;
  Status st = r.ReadInt64(v);
  if (!st.ok()) return st;
  // A negative allowance would shrink the estimate below the prompt; the
  // provider refuses such a body anyway.
  out = v < 0 ? 0 : v;
  return {};
}

}  // namespace

Result<RequestFacts> ReadRequestFacts(std::string_view body) {
  RequestFacts facts;
  Status st = json::ParseDocument(body, [&facts](json::Reader& root) -> Status {
    // Starts from empty facts each time the callback runs, so no member read earlier leaks into
    // the result.
    facts = RequestFacts{};
    return root.ForEachMember([&facts](std::string_view key, json::Reader& v) -> Status {
      Status s;
      if (named(key, "model")) {
        s = v.ConsumeNull() ? Status() : v.ReadString(facts.Model);
      } else if (named(key, "messages")) {
        s = addMessages(v, facts.PromptBytes);
      } else if (named(key, "max_completion_tokens")) {
        s = readLimit(v, facts.MaxCompletionTokens);
      } else if (named(key, "max_tokens")) {
        s = readLimit(v, facts.MaxTokens);
      } else if (named(key, "tools")) {
        std::string raw;
        // Tool definitions count as their raw JSON text, braces, quotes and keys included, so
        // {"type":"function"} adds 19 bytes; a literal null adds nothing.
        s = v.ReadRaw(raw);
        if (s.ok() && raw != "null") facts.PromptBytes += static_cast<int64_t>(raw.size());
      } else {
        return v.Skip();
      }
      // Wraps a counted member's error with its key, so the failure names the member that had the
      // wrong type.
      return s.ok() ? s : json::MemberError(key, s.error());
    });
  });
  if (!st.ok()) return Error::Wrap("limits: read request body", st.error());
  return facts;
}

int64_t GeneratedTextBytes(std::string_view json) {
  int64_t bytes = 0;
  Status st = json::ParseDocument(json, [&bytes](json::Reader& root) -> Status {
    // Starts from zero each time the callback runs, so a partial count never carries over.
    bytes = 0;
    return root.ForEachMember([&bytes](std::string_view key, json::Reader& v) -> Status {
      return named(key, "choices") ? addChoices(v, bytes) : v.Skip();
    });
  });
  // Generated text is counted for an estimate; what cannot be read adds
  // nothing rather than a guess.
  return st.ok() ? bytes : 0;
}

// Rounds up: 1 to 4 bytes give 1 token, 5 give 2 and 10 give 3; zero or negative bytes give 0.
int64_t PromptTokensOf(int64_t bytes) { return bytes <= 0 ? 0 : (bytes + 3) / 4; }

int64_t CompletionAllowance(const RequestFacts& facts, const Rule& rule) {
  // A present max_completion_tokens wins even when it is 0, and max_tokens is then ignored.
  if (facts.MaxCompletionTokens) return *facts.MaxCompletionTokens;
  if (facts.MaxTokens) return *facts.MaxTokens;
  return rule.DefaultMaxTokens;
}

// Prices are per million tokens: 1000 prompt tokens at 2.5 and 500 completion tokens at 10 cost
// (2500 + 5000) / 1e6 = 0.0075.
double SpendOf(const Price& price, int64_t promptTokens, int64_t completionTokens) {
  return (static_cast<double>(promptTokens) * price.InputPerMillion +
          static_cast<double>(completionTokens) * price.OutputPerMillion) /
         1e6;
}

}  // namespace gw::limits
