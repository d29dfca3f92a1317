#pragma once

// What a reservation charges, before the provider has said anything.
//
// Prompt tokens are estimated as the bytes of every text the model reads
// (message contents, text parts, message names, tool-call names and
// arguments, and the tool definitions as written), divided by 4 and rounded
// up. Four bytes per token is the usual rule of thumb for English text with
// the common tokenizers; it overestimates code and non-Latin scripts less
// than it underestimates them, and settlement corrects the difference once
// the provider reports real usage.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "errors/error.h"
#include "limits/config.h"

namespace gw::limits {

// The facts of one request body a reservation needs.
struct RequestFacts {
  std::string Model;
  int64_t PromptBytes = 0;  // bytes of every text the model reads
  std::optional<int64_t> MaxCompletionTokens;
  std::optional<int64_t> MaxTokens;

  friend bool operator==(const RequestFacts&, const RequestFacts&) = default;
};

// Reads the facts from a chat request body (the canonical format). Members
// it does not need are skipped; a body that is not a JSON object, or whose
// members have the wrong types, fails with "limits: ...".
Result<RequestFacts> ReadRequestFacts(std::string_view body);

// The bytes of generated text in one canonical answer or stream chunk: the
// content (a string or text parts), refusal and reasoning texts of every
// choice's message or delta, and its tool calls' names and arguments.
// Anything that is not such a JSON object (the end-of-stream marker, an
// error event) counts 0.
int64_t GeneratedTextBytes(std::string_view json);

// ceil(bytes / 4); 0 for no text.
int64_t PromptTokensOf(int64_t bytes);

// The completion allowance: max_completion_tokens when set, else
// max_tokens, else the rule's DefaultMaxTokens.
int64_t CompletionAllowance(const RequestFacts& facts, const Rule& rule);

// Spend of the given tokens at `price`.
double SpendOf(const Price& price, int64_t promptTokens, int64_t completionTokens);

}  // namespace gw::limits
