#include "pipeline/redact.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "json/value.h"
#include "llm/stream.h"
#include "providers/openai/adapter.h"

namespace gw::pipeline {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Hands every chunk through unchanged, so the tests write the canonical
// stream the redacting decoder sees. Flush returns `flushTail` once.
class passThroughDecoder final : public providers::StreamDecoder {
 public:
  struct shared {
    std::optional<Error> decodeErr;
    std::optional<Error> flushErr;
    std::string flushTail;
    std::optional<llm::Usage> usage;
  };
  explicit passThroughDecoder(std::shared_ptr<shared> s) : s_(std::move(s)) {}

  providers::DecodeResult Decode(std::string_view chunk) override {
    return providers::DecodeResult{std::string(chunk), s_->decodeErr};
  }
  providers::DecodeResult Flush() override {
    return providers::DecodeResult{std::exchange(s_->flushTail, ""), s_->flushErr};
  }
  std::optional<llm::Usage> Usage() const override { return s_->usage; }

 private:
  std::shared_ptr<shared> s_;
};

std::shared_ptr<const PIIEngine> engineOf(std::vector<PIIDetector> detectors, int window = 0) {
  PIIConfig config;
  config.Detectors = std::move(detectors);
  config.Scope = "response";
  config.StreamHoldbackBytes = window;
  auto engine = NewPIIEngine(config);
  EXPECT_TRUE(engine.ok());
  return engine.ok() ? *engine : nullptr;
}

// The built-in patterns as an operator would write them: custom detectors,
// whose streamed text is held behind the window (the built-ins' cuts are
// final; see the tests at the end).
const PIIDetector kWindowedSSN{"ssn", R"(\b\d{3}-\d{2}-\d{4}\b)", ""};
const PIIDetector kWindowedKey{"api_key", R"(\bsk-[A-Za-z0-9_-]{16,}\b)", ""};
const PIIDetector kWindowedEmail{"email", R"(\b[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,}\b)", ""};

struct reported {
  Detection detection;
  bool blocked;
  friend bool operator==(const reported&, const reported&) = default;
};

// A redacting decoder over a pass-through inner decoder, recording what it
// reports.
struct fixture {
  explicit fixture(std::shared_ptr<const PIIEngine> engine)
      : inner(std::make_shared<passThroughDecoder::shared>()),
        decoder(NewRedactingDecoder(std::make_unique<passThroughDecoder>(inner), std::move(engine),
                                    [this](const Detection& d, bool blocked) {
                                      reports.push_back({d, blocked});
                                    })) {}

  std::string decode(std::string_view chunk) { return decoder->Decode(chunk).Output; }
  std::string flush() { return decoder->Flush().Output; }

  std::shared_ptr<passThroughDecoder::shared> inner;
  std::vector<reported> reports;
  std::unique_ptr<providers::StreamDecoder> decoder;
};

std::string jsonString(std::string_view s) {
  auto w = json::WriteValue(json::Value(s));
  return w.ok() ? *w : "";
}

// One canonical content chunk.
std::string contentEvent(int index, std::string_view content, std::string_view finish = "") {
  std::string choice = R"({"index":)" + std::to_string(index) + R"(,"delta":{"content":)" + jsonString(content) + "}";
  if (!finish.empty()) choice += R"(,"finish_reason":)" + jsonString(finish);
  choice += "}";
  return R"(data: {"id":"c1","object":"chat.completion.chunk","created":7,"model":"m","choices":[)" + choice + "]}\n\n";
}

struct event {
  std::string raw;
  json::Value data;  // null for non-JSON data
};

std::vector<event> eventsOf(std::string_view stream) {
  std::vector<event> out;
  for (;;) {
    const llm::SSESplit split = llm::SplitSSEFrame(stream);
    if (!split.Ok) break;
    event e{std::string(split.Frame), {}};
    auto parsed = json::Parse(llm::sseFrameData(split.Frame));
    if (parsed.ok()) e.data = *parsed;
    out.push_back(std::move(e));
    stream = split.Rest;
  }
  return out;
}

// The text each choice index received, in stream order.
std::map<int, std::string> textByChoice(std::string_view stream) {
  std::map<int, std::string> out;
  for (const event& e : eventsOf(stream)) {
    const json::Object* chunk = e.data.if_object();
    if (chunk == nullptr || !chunk->contains("choices")) continue;
    const json::Array* choices = chunk->at("choices").if_array();
    if (choices == nullptr) continue;
    for (const json::Value& c : *choices) {
      const json::Object& choice = *c.if_object();
      const int index = static_cast<int>(*choice.at("index").if_number());
      const json::Object& delta = *choice.at("delta").if_object();
      if (delta.contains("content")) out[index] += *delta.at("content").if_string();
    }
  }
  return out;
}

TEST(RedactingDecoder, NullEngineReturnsInnerDecoder) {
  auto inner = std::make_unique<passThroughDecoder>(std::make_shared<passThroughDecoder::shared>());
  providers::StreamDecoder* raw = inner.get();
  EXPECT_EQ(NewRedactingDecoder(std::move(inner), nullptr).get(), raw);
}

TEST(RedactingDecoder, HoldsBackTheWindowThenReleasesBeforeIt) {
  fixture f(engineOf({kWindowedSSN}, 64));
  std::vector<std::string> released;
  for (int i = 0; i < 10; ++i) {
    const std::string piece = std::string(9, static_cast<char>('a' + i)) + " ";  // 10 bytes, no find
    const std::string out = f.decode(contentEvent(0, piece));
    const auto text = textByChoice(out);
    released.push_back(text.contains(0) ? text.at(0) : "");
    if (i < 7) {
      EXPECT_EQ(out, "") << "chunk " << i << " must be suppressed while no cut lies before the window";
    }
  }
  // The text is only cut after a byte that is no word character: from 80
  // bytes on, each delta releases the word that left the window.
  EXPECT_EQ(released[7], "aaaaaaaaa ");
  EXPECT_EQ(released[8], "bbbbbbbbb ");
  EXPECT_EQ(released[9], "ccccccccc ");
  // The finish reason waits with the held text, and both leave at the end.
  EXPECT_EQ(f.decode(contentEvent(0, "", "stop")), "");
  const std::string fin = f.decode("data: [DONE]\n\n");
  EXPECT_EQ(textByChoice(fin).at(0), "ddddddddd eeeeeeeee fffffffff ggggggggg hhhhhhhhh iiiiiiiii jjjjjjjjj ");
  EXPECT_THAT(fin, HasSubstr(R"("finish_reason":"stop")"));
  EXPECT_TRUE(fin.ends_with(llm::kSSEDone));
  EXPECT_EQ(f.flush(), "");
}

TEST(RedactingDecoder, EmailSplitAcrossDeltasOnlyReachesClientRedacted) {
  std::string middle = contentEvent(0, "oe@example.com please");
  middle.replace(middle.size() - 2, 2, "\r\n\r\n");  // a separator that can straddle two reads
  const std::string stream = contentEvent(0, "write to jane.d") + middle + ": keep-alive\r\n\r\n" +
                             contentEvent(0, " now", "stop") + "data: [DONE]\n\n";
  // Every way of cutting the stream into two pieces gives the same output.
  std::string first;
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    fixture f(engineOf({{"email", "", ""}}));
    std::string out = f.decode(stream.substr(0, cut));
    out += f.decode(stream.substr(cut));
    out += f.flush();
    if (cut == 0) first = out;
    ASSERT_EQ(out, first) << "cut at " << cut;
    EXPECT_THAT(out, Not(HasSubstr("jane")));
    EXPECT_THAT(out, Not(HasSubstr("example")));
    EXPECT_THAT(f.reports, ElementsAre(reported{{"email", "placeholder"}, false}));
  }
  EXPECT_EQ(textByChoice(first).at(0), "write to [REDACTED_EMAIL] please now");
  EXPECT_TRUE(first.ends_with("data: [DONE]\n\n"));
}

TEST(RedactingDecoder, ByteAtATimeMatchesWholeStream) {
  const std::string stream = contentEvent(0, "ssn 123-") + contentEvent(1, "card 4111 1111 ") +
                             contentEvent(0, "45-6789 ok") + contentEvent(1, "1111 1111 done", "length") +
                             "data: [DONE]\n\n";
  auto engine = engineOf({{"ssn", "", ""}, {"credit_card", "", "mask"}}, 24);
  fixture whole(engine);
  const std::string want = whole.decode(stream) + whole.flush();
  fixture bytes(engine);
  std::string got;
  for (char c : stream) got += bytes.decode(std::string_view(&c, 1));
  got += bytes.flush();
  EXPECT_EQ(got, want);
  EXPECT_EQ(textByChoice(got),
            (std::map<int, std::string>{{0, "ssn [REDACTED_SSN] ok"}, {1, "card **** **** **** **** done"}}));
}

TEST(RedactingDecoder, BlockedChoiceStopsWhileOtherChoiceStreams) {
  fixture f(engineOf({{"ssn", "", "block"}}, 4));
  std::string out = f.decode(contentEvent(0, "abc"));
  out += f.decode(contentEvent(1, "hello there "));
  const std::string blockedOut = f.decode(contentEvent(0, "my ssn is 123-45-6789"));
  const auto events = eventsOf(blockedOut);
  ASSERT_EQ(events.size(), 1u);
  const json::Object& choice = *events[0].data.if_object()->at("choices").if_array()->at(0).if_object();
  EXPECT_EQ(*choice.at("finish_reason").if_string(), "content_filter");
  EXPECT_EQ(*choice.at("delta").if_object()->at("content").if_string(), "");
  EXPECT_THAT(blockedOut, Not(HasSubstr("abc")));

  // Everything choice 0 sends afterwards disappears, finish included.
  EXPECT_EQ(f.decode(contentEvent(0, "more text", "stop")), "");
  out += f.decode(contentEvent(1, "general kenobi", "stop"));
  out += f.decode("data: [DONE]\n\n");
  out += f.flush();
  EXPECT_EQ(textByChoice(out), (std::map<int, std::string>{{1, "hello there general kenobi"}}));
  EXPECT_THAT(out, Not(HasSubstr("123-45")));
  EXPECT_THAT(f.reports, ElementsAre(reported{{"ssn", "block"}, true}));
}

TEST(RedactingDecoder, ChunkShapesThatPass) {
  struct Case {
    std::string name;
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"role-only first chunk",
       R"(data: {"id":"c","choices":[{"index":0,"delta":{"role":"assistant","content":""}}]})"
       "\n\n",
       R"(data: {"choices":[{"delta":{"content":"","role":"assistant"},"index":0}],"id":"c"})"
       "\n\n"},
      {"tool-call-only delta gains content",
       R"(data: {"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"t"}]}}]})"
       "\n\n",
       R"(data: {"choices":[{"delta":{"content":"","tool_calls":[{"id":"t","index":0}]},"index":0}]})"
       "\n\n"},
      {"usage-only chunk re-encoded",
       R"(data: {"usage":{"total_tokens":3,"prompt_tokens":1},"choices":[]})"
       "\n\n",
       R"(data: {"choices":[],"usage":{"prompt_tokens":1,"total_tokens":3}})"
       "\n\n"},
      {"suppressed choices but usage kept",
       R"(data: {"choices":[{"index":0,"delta":{"content":"hi"}}],"usage":{"total_tokens":3}})"
       "\n\n",
       R"(data: {"choices":[],"usage":{"total_tokens":3}})"
       "\n\n"},
      {"held choice with null usage suppressed",
       R"(data: {"choices":[{"index":0,"delta":{"content":"hi"}}],"usage":null})"
       "\n\n",
       ""},
      {"held choice suppressed, chunk dropped",
       R"(data: {"choices":[{"index":0,"delta":{"content":"hi"}}]})"
       "\n\n",
       ""},
      {"non-object choice stays",
       R"(data: {"choices":[7,{"index":0,"delta":{"content":"hi"}}]})"
       "\n\n",
       R"(data: {"choices":[7]})"
       "\n\n"},
      {"crlf separator normalised", "data: {\"a\":1}\r\n\r\n", "data: {\"a\":1}\n\n"},
      {"comment dropped", ": keep-alive\n\n", ""},
      {"event without data dropped", "event: ping\n\n", ""},
      {"empty data dropped", "data:\n\n", ""},
      {"non-JSON payload normalised", "data:   not json  \n\n", "data: not json\n\n"},
      {"JSON array payload normalised", "data:[1, 2]\r\n\r\n", "data: [1, 2]\n\n"},
      {"done marker", "data: [DONE]\n\n", "data: [DONE]\n\n"},
  };
  for (const Case& c : cases) {
    fixture f(engineOf({{"ssn", "", ""}}));
    EXPECT_EQ(f.decode(c.in), c.want) << c.name;
  }
}

// Text outside the held deltas: a provider's error event, members the
// gateway does not know, and log probabilities that list the tokens.
TEST(RedactingDecoder, TextOutsideTheDeltasNeverPassesUnscanned) {
  struct Case {
    std::string name;
    std::string in;
    std::string mustNotHold;
    std::string mustHold;
  };
  const std::vector<Case> cases = {
      {"error event message",
       R"(data: {"error":{"message":"bad input from ann@example.com","type":"invalid_request_error"}})"
       "\n\n",
       "ann@example.com", "[REDACTED_EMAIL]"},
      {"unknown member of a chunk without choices",
       R"(data: {"choices":[],"note":"ask bob@example.org","usage":{"total_tokens":3}})"
       "\n\n",
       "bob@example.org", R"("total_tokens":3)"},
      {"log probabilities of a delta",
       R"(data: {"choices":[{"index":0,"delta":{"content":"ok "},)"
       R"("logprobs":{"content":[{"token":"eve@example.net","logprob":-0.1}]}}]})"
       "\n\n",
       "eve@example.net", ""},
  };
  for (const Case& c : cases) {
    fixture f(engineOf({{"email", "", ""}}));
    const std::string out = f.decode(c.in) + f.decode("data: [DONE]\n\n") + f.flush();
    EXPECT_THAT(out, Not(HasSubstr(c.mustNotHold))) << c.name;
    EXPECT_THAT(out, HasSubstr(c.mustHold)) << c.name;
  }
}

TEST(RedactingDecoder, FlushWithoutDoneReleasesHoldsFromLastIdentity) {
  fixture f(engineOf({kWindowedSSN}));
  EXPECT_EQ(f.decode(R"(data: {"id":"a","model":"m1","created":3,"choices":[{"index":1,"delta":{"content":"one"}}]})"
                     "\n\n"),
            "");
  EXPECT_EQ(f.decode(R"(data: {"id":"","model":"m2","created":9.75,"choices":[{"index":0,"delta":{"content":"zero"}}]})"
                     "\n\n"),
            "");
  EXPECT_EQ(f.decode(R"(data: {"id":"b","created":0,"choices":[{"index":0,"delta":{"content":" 123-45-6789"}}]})"
                     "\n\n"
                     "data: {\"partial\":"),
            "");
  EXPECT_EQ(
      f.flush(),
      R"(data: {"id":"b","object":"chat.completion.chunk","created":9,"model":"m2","choices":[{"index":0,"delta":{"content":"zero [REDACTED_SSN]"}}]})"
      "\n\n"
      R"(data: {"id":"b","object":"chat.completion.chunk","created":9,"model":"m2","choices":[{"index":1,"delta":{"content":"one"}}]})"
      "\n\n");
  EXPECT_EQ(f.flush(), "");
}

TEST(RedactingDecoder, DoneReleasesHoldsFirst) {
  fixture f(engineOf({{"ssn", "", ""}}));
  f.decode(contentEvent(2, "two") + contentEvent(0, "zero"));
  const auto events = eventsOf(f.decode("data: [DONE]\n\n"));
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(textByChoice(events[0].raw + "\n\n"), (std::map<int, std::string>{{0, "zero"}}));
  EXPECT_EQ(textByChoice(events[1].raw + "\n\n"), (std::map<int, std::string>{{2, "two"}}));
  EXPECT_EQ(events[2].raw, "data: [DONE]");
}

TEST(RedactingDecoder, MultibyteCharacterNeverSplitAtCut) {
  fixture f(engineOf({kWindowedSSN}, 4));
  // The cut for a 4-byte window falls inside "€" (3 bytes) and moves back
  // to its first byte; then inside "€" again, with nothing before it.
  std::string out = f.decode(contentEvent(0,
                                          "ab \xE2\x82\xAC"
                                          "cd"));
  EXPECT_EQ(textByChoice(out).at(0), "ab ");
  EXPECT_EQ(f.decode(contentEvent(0, "e")), "");
  // A cut right after a multi-byte character is fine: it is no word
  // character.
  out = f.decode(contentEvent(0, " f"));
  EXPECT_EQ(textByChoice(out).at(0), "\xE2\x82\xAC");
}

TEST(RedactingDecoder, NeverCutsInsideAWord) {
  // Cut after "x", the rest would start with a key the whole text does not
  // hold ("xsk-..." has no word boundary before "sk-").
  fixture f(engineOf({{"api_key", "", ""}}, 8));
  std::string out = f.decode(contentEvent(0, "see xsk-abc"));
  out += f.decode(contentEvent(0, "defghijklmnopqrst and more words"));
  out += f.decode(contentEvent(0, "", "stop"));
  out += f.flush();
  EXPECT_EQ(textByChoice(out).at(0), "see xsk-abcdefghijklmnopqrst and more words");
}

TEST(RedactingDecoder, FindsCountedOncePerStream) {
  fixture f(engineOf({{"ssn", "", "off"}, {"email", "", ""}}));
  for (int i = 0; i < 5; ++i) f.decode(contentEvent(i % 2, "id 123-45-6789 x@y.io "));
  f.decode(contentEvent(0, "", "stop"));
  f.flush();
  EXPECT_THAT(f.reports, ElementsAre(reported{{"email", "placeholder"}, false}, reported{{"ssn", "off"}, false}));
}

TEST(RedactingDecoder, MatchLongerThanWindowMayLeaveInPart) {
  // A text that is no find yet may leave once it lies before the window; a
  // find longer than the window that only becomes one later is then split,
  // and what left is not taken back. The built-in detector holds the whole
  // run of address characters instead.
  for (const auto& [detector, want] : {std::pair{kWindowedEmail, "a.very.long.[REDACTED_EMAIL]"},
                                       std::pair{PIIDetector{"email", "", ""}, "[REDACTED_EMAIL]"}}) {
    fixture f(engineOf({detector}, 4));
    std::string out = f.decode(contentEvent(0, "a.very.long.name"));
    out += f.decode(contentEvent(0, "@example.com", "stop"));
    out += f.flush();
    EXPECT_EQ(textByChoice(out).at(0), want) << detector.Regex;
  }
}

TEST(RedactingDecoder, GrowingFindLongerThanWindowIsHeldUntilItEnds) {
  // Once a find is one, it is held while it grows, even past the window,
  // and leaves whole when text after it arrives.
  fixture f(engineOf({kWindowedKey}, 8));
  std::string out = f.decode(contentEvent(0, "key sk-0123456789abcdef"));
  for (int i = 0; i < 8; ++i) out += f.decode(contentEvent(0, "ghij"));
  EXPECT_EQ(textByChoice(out).at(0), "key ");
  out += f.decode(contentEvent(0, " and more plain text after it"));
  EXPECT_EQ(textByChoice(out).at(0), "key [REDACTED_API_KEY] and more plain text ");
}

TEST(RedactingDecoder, HoldIsBoundedAndReleasedRedacted) {
  // A pattern that never stops matching gives no safe cut; past 64 windows
  // all but the last window is released as the engine redacts it then.
  fixture f(engineOf({{"run", "[a-z]+", "mask"}}, 2));
  std::string out;
  for (int i = 0; i < 64; ++i) out += f.decode(contentEvent(0, "ab"));
  EXPECT_EQ(out, "");
  out = f.decode(contentEvent(0, "c"));
  EXPECT_EQ(textByChoice(out).at(0), std::string(127, '*'));
  out = f.decode(contentEvent(0, "d", "stop"));
  out += f.flush();
  EXPECT_EQ(textByChoice(out).at(0), "***");
}

TEST(RedactingDecoder, FindBeginningAtTheBoundIsStillMatchedWhole) {
  // One word of 64 windows offers no cut; the number that begins as the
  // hold passes its bound stays held and leaves redacted whole.
  fixture f(engineOf({{"ssn", "", ""}}, 16));
  std::string out = f.decode(contentEvent(0, std::string(1024, 'x')));
  EXPECT_EQ(out, "");
  out += f.decode(contentEvent(0, " 123-4"));
  out += f.decode(contentEvent(0, "5-6789 done", "stop"));
  out += f.flush();
  EXPECT_EQ(textByChoice(out).at(0), std::string(1024, 'x') + " [REDACTED_SSN] done");
}

TEST(RedactingDecoder, BlockingMatchOnOneSideOfAForcedCutBlocksNothing) {
  // One word that offers no cut passes the bound; cut there, the last
  // window would be a number of its own. The whole text holds none ("x"
  // before it is no word boundary), so nothing is blocked and the text
  // leaves unchanged.
  fixture f(engineOf({{"ssn", "", "block"}}, 11));
  const std::string text = std::string(694, 'x') + "123-45-6789";
  std::string out = f.decode(contentEvent(0, text));
  out += f.decode(contentEvent(0, "", "stop"));
  EXPECT_EQ(textByChoice(out).at(0), text);
  EXPECT_THAT(out, Not(HasSubstr("content_filter")));
}

TEST(RedactingDecoder, InnerErrorsPassThroughWithOutput) {
  fixture f(engineOf({{"ssn", "", ""}}));
  f.inner->decodeErr = Error("openai: decode stream frame: bad");
  providers::DecodeResult r = f.decoder->Decode(contentEvent(0, "x 123-45-6789", "stop") + "data: [DONE]\n\n");
  ASSERT_TRUE(r.Err.has_value());
  EXPECT_EQ(r.Err->message(), "openai: decode stream frame: bad");
  EXPECT_EQ(textByChoice(r.Output).at(0), "x [REDACTED_SSN]");

  f.inner->flushErr = Error("flush failed");
  f.inner->flushTail = contentEvent(1, "tail");
  f.inner->usage = llm::Usage{1, 2, 3};
  r = f.decoder->Flush();
  ASSERT_TRUE(r.Err.has_value());
  EXPECT_EQ(textByChoice(r.Output).at(1), "tail");
  EXPECT_EQ(f.decoder->Usage(), (llm::Usage{1, 2, 3}));
}

TEST(RedactingDecoder, OversizedEventIsDroppedWhole) {
  fixture f(engineOf({{"ssn", "", ""}}));
  // An event that never ends within the bound, carrying a find in its tail.
  std::string big = R"(data: {"choices":[{"index":0,"delta":{"content":")";
  big += std::string(kRedactFrameLimit, 'x');
  EXPECT_EQ(f.decode(big), "");
  const std::string tail = "ssn 123-45-6789\"}}]}\n\n";
  std::string out = f.decode(tail + contentEvent(0, "after", "stop"));
  out += f.flush();
  EXPECT_THAT(out, Not(HasSubstr("123-45-6789")));
  EXPECT_EQ(textByChoice(out).at(0), "after");
  EXPECT_EQ(eventsOf(out).size(), 1u);
}

TEST(RedactingDecoder, EveryEventTheOpenAIDecoderAcceptsIsScanned) {
  // Behind the real OpenAI decoder: an event sent as bare JSON, without
  // "data: ", and keep-alive comments between the events, still have their
  // text redacted, and the stream ends as usual.
  const std::string streams[] = {
      R"({"id":"c","choices":[{"index":0,"delta":{"content":"ssn 123-45-6789"},"finish_reason":"stop"}]})"
      "\n\ndata: [DONE]\n\n",
      ": keep-alive\n\n"
      R"({"id":"c","choices":[{"index":0,"delta":{"content":"ssn 123-"}}]})"
      "\r\n\r\n: ping\n\n"
      R"(data: {"id":"c","choices":[{"index":0,"delta":{"content":"45-6789 ok"},"finish_reason":"stop"}]})"
      "\n\n:\n\ndata: [DONE]\n\n",
  };
  for (const std::string& stream : streams) {
    for (size_t piece : {size_t{1}, size_t{7}, stream.size()}) {
      auto decoder = NewRedactingDecoder(providers::openai::NewAdapter()->NewStreamDecoder({.Model = "m"}),
                                         engineOf({{"ssn", "", ""}}));
      std::string out;
      for (size_t pos = 0; pos < stream.size(); pos += piece) {
        providers::DecodeResult got = decoder->Decode(std::string_view(stream).substr(pos, piece));
        EXPECT_TRUE(got.ok()) << got.Err->message();
        out += got.Output;
      }
      out += decoder->Flush().Output;
      EXPECT_THAT(out, Not(HasSubstr("6789"))) << out;
      EXPECT_THAT(textByChoice(out).at(0), HasSubstr("[REDACTED_SSN]"));
      EXPECT_TRUE(out.ends_with(llm::kSSEDone)) << out;
    }
  }
}

// --- What the client receives equals the engine's output for the whole text.

// Ways to cut a choice's text into deltas. Cuts never split a UTF-8
// character: providers stream whole characters.
std::vector<std::vector<std::string>> splitsOf(std::string_view text) {
  auto isStart = [&](size_t i) { return i >= text.size() || (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80; };
  auto piecesOfSizes = [&](auto nextSize) {
    std::vector<std::string> pieces;
    size_t pos = 0;
    while (pos < text.size()) {
      size_t end = std::min(text.size(), pos + nextSize());
      while (!isStart(end)) ++end;
      pieces.emplace_back(text.substr(pos, end - pos));
      pos = end;
    }
    return pieces;
  };
  std::vector<std::vector<std::string>> out;
  for (size_t cut = 0; cut <= text.size(); ++cut) {
    if (isStart(cut)) out.push_back({std::string(text.substr(0, cut)), std::string(text.substr(cut))});
  }
  out.push_back(piecesOfSizes([] { return size_t{1}; }));
  for (size_t first = 3; first <= 5; ++first) {
    out.push_back(piecesOfSizes([n = first]() mutable { return 3 + (n++ % 3); }));
  }
  for (uint32_t seed = 1; seed <= 8; ++seed) {
    std::mt19937 rng(seed);
    out.push_back(piecesOfSizes([&] { return size_t{1} + rng() % 23; }));
  }
  return out;
}

// How a choice's stream ends: a finish on the last delta, a finish in a
// chunk of its own, only "[DONE]", or nothing before Flush.
enum class ending { kFinishOnLastDelta, kFinishChunk, kDone, kFlush };

std::string streamOf(const std::vector<std::string>& pieces, ending end) {
  std::string stream;
  for (size_t i = 0; i < pieces.size(); ++i) {
    const bool last = i + 1 == pieces.size();
    stream += contentEvent(0, pieces[i], last && end == ending::kFinishOnLastDelta ? "stop" : "");
  }
  if (end == ending::kFinishChunk) stream += contentEvent(0, "", "stop");
  if (end == ending::kDone) stream += llm::kSSEDone;
  return stream;
}

// Decodes each event of `stream` in a call of its own, then flushes.
std::string decodeByEvent(const std::shared_ptr<const PIIEngine>& engine, std::string_view stream,
                          std::vector<reported>* reports = nullptr) {
  fixture f(engine);
  std::string out;
  for (const event& e : eventsOf(stream)) out += f.decode(e.raw + "\n\n");
  out += f.flush();
  if (reports != nullptr) *reports = f.reports;
  return out;
}

struct policyCase {
  std::string name;
  std::vector<PIIDetector> detectors;
  int window;
  std::vector<std::string> texts;  // every find at most `window` bytes
};

std::vector<policyCase> policyCases() {
  const std::string prose = "Here is the summary you asked for, with the details below. ";
  const std::string key = "sk-" + std::string("abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLM");  // 52 bytes
  return {
      {"email placeholder",
       {{"email", "", ""}},
       64,
       {"mail john@mail.example.com now", prose + "mail john@mail.example.com now " + prose,
        prose + prose + "write to x.y+z@sub.mail.example.co.uk, or a@b.io. " + prose}},
      {"api key placeholder",
       {{"api_key", "", ""}},
       64,
       {"key " + key + " ok", prose + "the key " + key + " leaked; also AKIAIOSFODNN7EXAMPLE. " + prose}},
      {"api key masked keeping 4",
       {{"api_key", "", "mask"}},
       64,
       {"key " + key + " ok", prose + "the key " + key + " leaked " + prose}},
      {"ssn and card with a checksum",
       {{"ssn", "", ""}, {"credit_card", "", "mask"}},
       32,
       {prose + "ssn 123-45-6789, not 123-45-67890; card 4111 1111 1111 1111, not 4111 1111 1111 1112. " + prose}},
      {"every built-in, multi-byte text",
       {{"ssn", "", ""}, {"credit_card", "", ""}, {"api_key", "", "mask"}, {"email", "", ""}},
       64,
       {"Résumé € " + prose + "é-mail jane@example.com, clé " + key + ", n° 123-45-6789, carte 4111111111111111 " +
        "— fin € " + prose}},
      {"card right after a run that fails its checksum",
       {{"credit_card", "", ""}},
       48,
       // Matched from its first digit, the run fails the checksum and the
       // card is the next match; matched from most later digits it is not.
       {prose + "digits 4 2 7 9 2 8 7 7 5 7 4 4 7 6 2 1 6 8 2 7 5 2 1 7 4 8 8 8 5 1 5 9 0 4 5 8 4 7 end. " + prose}},
      {"custom pattern of varying length",
       {{"order", "ORD-[0-9]{2,12}", ""}},
       24,
       {prose + "orders ORD-12 and ORD-123456789012 and ORD-1234 shipped. " + prose}},
  };
}

TEST(RedactingDecoderProperty, ClientReceivesTheEngineOutputForTheWholeText) {
  for (const policyCase& pc : policyCases()) {
    PIIConfig config;
    config.Detectors = pc.detectors;
    config.Scope = "response";
    config.StreamHoldbackBytes = pc.window;
    config.Mask = PIIMask{"*", 4};
    auto built = NewPIIEngine(config);
    ASSERT_TRUE(built.ok()) << pc.name;
    const std::shared_ptr<const PIIEngine> engine = *built;
    for (const std::string& text : pc.texts) {
      const std::string want = engine->Apply(text).Out;
      ASSERT_NE(want, text) << pc.name << ": the case must hold a find";
      for (const auto& pieces : splitsOf(text)) {
        for (ending end : {ending::kFinishOnLastDelta, ending::kFinishChunk, ending::kDone, ending::kFlush}) {
          const std::string out = decodeByEvent(engine, streamOf(pieces, end));
          const auto got = textByChoice(out);
          ASSERT_EQ(got.contains(0) ? got.at(0) : "", want)
              << pc.name << ", " << pieces.size() << " deltas, first " << pieces.front().size() << " bytes, ending "
              << static_cast<int>(end);
        }
      }
    }
  }
}

TEST(RedactingDecoderProperty, BlockingFindNeverReachesTheClient) {
  const std::string prose = "Here is the summary you asked for, with the details below. ";
  const std::string key = "sk-" + std::string("abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLM");
  const struct {
    std::string detector;
    std::string text;
    std::string find;
  } cases[] = {
      {"api_key", prose + "the key " + key + " leaked " + prose, key},
      {"email", prose + prose + "mail john@mail.example.com now " + prose, "john@mail.example.com"},
      {"credit_card", prose + "card 4111 1111 1111 1111 ok " + prose, "4111 1111 1111 1111"},
  };
  for (const auto& c : cases) {
    const auto engine = engineOf({{c.detector, "", "block"}}, 64);
    const std::string before = c.text.substr(0, c.text.find(c.find));
    for (const auto& pieces : splitsOf(c.text)) {
      std::vector<reported> reports;
      const std::string out = decodeByEvent(engine, streamOf(pieces, ending::kFinishChunk), &reports);
      const auto got = textByChoice(out);
      const std::string received = got.contains(0) ? got.at(0) : "";
      // Only text before the find leaves, and the choice ends filtered.
      ASSERT_TRUE(before.starts_with(received)) << c.detector << ": " << received;
      ASSERT_THAT(out, HasSubstr(R"("finish_reason":"content_filter")")) << c.detector;
      ASSERT_THAT(out, Not(HasSubstr(R"("finish_reason":"stop")"))) << c.detector;
      ASSERT_THAT(reports, ElementsAre(reported{{c.detector, "block"}, true})) << c.detector;
    }
  }
}

// --- Every generated text, not only content.

// A generated text of choice 0: a delta member, or the arguments of the
// tool call with `call` as its index.
struct textField {
  std::string name;  // "content", "refusal", ... or "arguments"
  int call = -1;
};

std::string fieldDelta(const textField& f, std::string_view text) {
  if (f.call < 0) return "{" + jsonString(f.name) + ":" + jsonString(text) + "}";
  return R"({"tool_calls":[{"index":)" + std::to_string(f.call) + R"(,"function":{"arguments":)" + jsonString(text) +
         "}}]}";
}

std::string fieldEvent(const textField& f, std::string_view text, std::string_view finish = "") {
  std::string choice = R"({"index":0,"delta":)" + fieldDelta(f, text);
  if (!finish.empty()) choice += R"(,"finish_reason":)" + jsonString(finish);
  return R"(data: {"id":"c1","object":"chat.completion.chunk","created":7,"model":"m","choices":[)" + choice +
         "}]}\n\n";
}

// The first delta of a tool call, as providers send it: id, type and name,
// with empty arguments.
std::string toolCallStart(int call) {
  return R"(data: {"id":"c1","choices":[{"index":0,"delta":{"tool_calls":[{"index":)" + std::to_string(call) +
         R"(,"id":"call_)" + std::to_string(call) +
         R"(","type":"function","function":{"name":"send","arguments":""}}]}}]})"
         "\n\n";
}

// What the client received of each text of choice 0 ("content", ...,
// "arguments/<call>"), and the finish reasons in the order they came.
struct received {
  std::map<std::string, std::string> texts;
  std::vector<std::string> finishes;
  bool textAfterFinish = false;
};

received receivedOf(std::string_view stream) {
  received out;
  for (const event& e : eventsOf(stream)) {
    const json::Object* chunk = e.data.if_object();
    const json::Array* choices =
        chunk != nullptr && chunk->contains("choices") ? chunk->at("choices").if_array() : nullptr;
    if (choices == nullptr) continue;
    for (const json::Value& c : *choices) {
      const json::Object& choice = *c.if_object();
      const json::Object& delta = *choice.at("delta").if_object();
      for (const auto& [name, value] : delta) {
        if (const std::string* text = value.if_string(); text != nullptr && name != "role") {
          if (!out.finishes.empty() && !text->empty()) out.textAfterFinish = true;
          out.texts[name] += *text;
        }
      }
      if (delta.contains("tool_calls")) {
        for (const json::Value& call : *delta.at("tool_calls").if_array()) {
          const json::Object& o = *call.if_object();
          const std::string key = "arguments/" + std::to_string(static_cast<int>(*o.at("index").if_number()));
          const json::Object& fn = *o.at("function").if_object();
          if (!fn.contains("arguments")) continue;
          if (!out.finishes.empty() && !fn.at("arguments").if_string()->empty()) out.textAfterFinish = true;
          out.texts[key] += *fn.at("arguments").if_string();
        }
      }
      if (choice.contains("finish_reason") && choice.at("finish_reason").if_string() != nullptr) {
        out.finishes.push_back(*choice.at("finish_reason").if_string());
      }
    }
  }
  std::erase_if(out.texts, [](const auto& kv) { return kv.second.empty(); });
  return out;
}

std::string keyOf(const textField& f) { return f.call < 0 ? f.name : "arguments/" + std::to_string(f.call); }

const std::vector<textField> kTextFields = {
    {"content"}, {"refusal"}, {"reasoning_content"}, {"reasoning"}, {"arguments", 0}, {"arguments", 3},
};

// Field x split point x action: each text is held and redacted as content
// is, the split-versus-whole property holds for each, and a finish reason
// that arrives in the middle of a find (text after it) never lets the
// first half out.
TEST(RedactingDecoderFields, EveryGeneratedTextGetsTheEngineOutputForTheWhole) {
  const std::string prose = "Here is what you asked for, with details below. ";
  const struct {
    std::string name;
    std::vector<PIIDetector> detectors;
    std::string text;
    std::string planted;
  } policies[] = {
      {"email placeholder",
       {{"email", "", ""}},
       prose + R"({"to":"jane.doe@example.com","cc":"x"} )" + prose,
       "jane.doe@example.com"},
      {"card mask",
       {{"credit_card", "", "mask"}},
       prose + "card 4111 1111 1111 1111 ok " + prose,
       "4111 1111 1111 1111"},
  };
  for (const auto& policy : policies) {
    PIIConfig config;
    config.Detectors = policy.detectors;
    config.Scope = "response";
    config.StreamHoldbackBytes = 40;
    config.Mask = PIIMask{"*", 4};
    auto built = NewPIIEngine(config);
    ASSERT_TRUE(built.ok());
    const std::shared_ptr<const PIIEngine> engine = *built;
    const std::string want = engine->Apply(policy.text).Out;
    ASSERT_EQ(want.find(policy.planted), std::string::npos);
    const size_t at = policy.text.find(policy.planted);
    for (const textField& field : kTextFields) {
      // Every cut around and inside the planted value, and byte by byte.
      std::vector<std::vector<std::string>> splits;
      for (size_t cut = at - 2; cut <= at + policy.planted.size() + 2; ++cut) {
        splits.push_back({policy.text.substr(0, cut), policy.text.substr(cut)});
      }
      std::vector<std::string> bytes;
      for (char c : policy.text) bytes.emplace_back(1, c);
      splits.push_back(bytes);
      for (const auto& pieces : splits) {
        // The finish reason rides on the first piece: the rest of the text
        // comes after it.
        for (const bool finishEarly : {false, true}) {
          std::string stream = field.call >= 0 ? toolCallStart(field.call) : "";
          for (size_t i = 0; i < pieces.size(); ++i)
            stream += fieldEvent(field, pieces[i], finishEarly && i == 0 ? "stop" : "");
          if (!finishEarly) stream += fieldEvent(field, "", "stop");
          stream += llm::kSSEDone;
          const std::string out = decodeByEvent(engine, stream);
          const received got = receivedOf(out);
          const std::string where = policy.name + ", " + keyOf(field) + ", " + std::to_string(pieces.size()) +
                                    " pieces, first " + std::to_string(pieces.front().size()) +
                                    (finishEarly ? ", finish early" : "");
          ASSERT_THAT(out, Not(HasSubstr(policy.planted.substr(0, 8)))) << where;
          ASSERT_EQ(got.texts, (std::map<std::string, std::string>{{keyOf(field), want}})) << where;
          ASSERT_EQ(got.finishes, std::vector<std::string>{"stop"}) << where;
          ASSERT_FALSE(got.textAfterFinish) << where;
          ASSERT_TRUE(out.ends_with(llm::kSSEDone)) << where;
        }
      }
    }
  }
}

TEST(RedactingDecoderFields, BlockInAnyTextEndsTheChoice) {
  const std::string ssn = "123-45-6789";
  for (const textField& field : kTextFields) {
    for (size_t cut = 0; cut <= ssn.size(); ++cut) {
      fixture f(engineOf({{"ssn", "", "block"}}, 16));
      std::string out = f.decode(contentEvent(0, "Sure. "));
      if (field.call >= 0) out += f.decode(toolCallStart(field.call));
      out += f.decode(fieldEvent(field, "it is " + ssn.substr(0, cut)));
      out += f.decode(fieldEvent(field, ssn.substr(cut) + " ok"));
      // Whatever the choice sends afterwards is gone.
      out += f.decode(contentEvent(0, "and more", "stop"));
      out += f.decode(std::string(llm::kSSEDone));
      out += f.flush();
      const received got = receivedOf(out);
      const std::string where = keyOf(field) + ", cut " + std::to_string(cut);
      EXPECT_THAT(out, Not(HasSubstr("6789"))) << where;
      EXPECT_THAT(out, Not(HasSubstr("and more"))) << where;
      EXPECT_EQ(got.finishes, std::vector<std::string>{"content_filter"}) << where;
      EXPECT_THAT(f.reports, ElementsAre(reported{{"ssn", "block"}, true})) << where;
    }
  }
}

// Texts of several kinds and choices interleave; each is held on its own
// and the flushed rest carries the field, the call index and the choice it
// came from.
TEST(RedactingDecoderFields, InterleavedTextsFlushToTheirOwnFields) {
  fixture f(engineOf({{"email", "", ""}}, 64));
  std::string out = f.decode(toolCallStart(1));
  out += f.decode(fieldEvent({"arguments", 1}, R"({"to":"bob@exa)"));
  out += f.decode(fieldEvent({"reasoning_content"}, "ask ann@"));
  out += f.decode(fieldEvent({"content"}, "Sending now"));
  out += f.decode(
      R"(data: {"id":"c1","choices":[{"index":1,"delta":{"refusal":"cannot mail eve@evil.org"},"finish_reason":"stop"}]})"
      "\n\n");
  out += f.decode(fieldEvent({"arguments", 1}, R"(mple.com"})", "tool_calls"));
  out += f.decode(fieldEvent({"reasoning_content"}, "corp.io first"));
  EXPECT_THAT(out, Not(HasSubstr("@"))) << "no address leaves before it is complete";
  out += f.decode(std::string(llm::kSSEDone));
  EXPECT_THAT(out, Not(HasSubstr("bob@")));
  EXPECT_THAT(out, Not(HasSubstr("ann@")));
  EXPECT_THAT(out, Not(HasSubstr("eve@")));
  const received zero = receivedOf(out);
  EXPECT_EQ(zero.texts.at("arguments/1"), R"({"to":"[REDACTED_EMAIL]"})");
  EXPECT_EQ(zero.texts.at("reasoning_content"), "ask [REDACTED_EMAIL] first");
  EXPECT_EQ(zero.texts.at("content"), "Sending now");
  EXPECT_EQ(zero.texts.at("refusal"), "cannot mail [REDACTED_EMAIL]");
  // One closing chunk per choice, in index order, then the end marker.
  const auto events = eventsOf(out);
  ASSERT_GE(events.size(), 3u);
  EXPECT_THAT(events[events.size() - 3].raw, HasSubstr(R"("finish_reason":"tool_calls")"));
  EXPECT_THAT(events[events.size() - 3].raw, HasSubstr(R"("index":0)"));
  // "cannot mail " left at once; the address waited for the end.
  EXPECT_THAT(events[events.size() - 2].raw, HasSubstr(R"("refusal":"[REDACTED_EMAIL]")"));
  EXPECT_THAT(events[events.size() - 2].raw, HasSubstr(R"("index":1)"));
  EXPECT_EQ(events.back().raw, "data: [DONE]");
}

// --- Built-in detectors: final cuts, no window.

const std::vector<PIIDetector> kEveryBuiltin = {
    {"ssn", "", ""}, {"credit_card", "", ""}, {"api_key", "", ""}, {"email", "", ""}};

TEST(RedactingDecoderFinalCuts, ProseLeavesAtEachWordEnd) {
  fixture f(engineOf(kEveryBuiltin));
  // Each delta, and what the client has received once it is decoded: the
  // word being written waits for the character after it, nothing else does.
  const std::pair<std::string, std::string> steps[] = {
      {"Sure", ""},
      {", here", "Sure, "},
      {" is the", "Sure, here is "},
      {" summ", "Sure, here is the "},
      {"ary you", "Sure, here is the summary "},
      {" asked for.", "Sure, here is the summary you asked "},
      {" Mail jo@", "Sure, here is the summary you asked for. Mail "},
      {"x.io now", "Sure, here is the summary you asked for. Mail [REDACTED_EMAIL] "},
  };
  std::string received;
  for (const auto& [delta, want] : steps) {
    const auto text = textByChoice(f.decode(contentEvent(0, delta)));
    if (text.contains(0)) received += text.at(0);
    EXPECT_EQ(received, want) << "after " << delta;
  }
  const auto rest = textByChoice(f.decode(contentEvent(0, "", "stop")) + f.flush());
  EXPECT_EQ(received + rest.at(0), "Sure, here is the summary you asked for. Mail [REDACTED_EMAIL] now");
}

TEST(RedactingDecoderFinalCuts, EveryCutOfEachBuiltinGivesTheWholeOutput) {
  // Finds far longer than the 4-byte window, near misses next to them, and
  // the spellings the engine reads through (fullwidth forms, no-break
  // spaces and hyphens, zero-width spaces). Every cut of the text into two
  // deltas, one byte at a time and runs of 3 to 5 bytes give the client the
  // engine's output for the whole text.
  const std::string nbsp = "\xC2\xA0", nbHyphen = "\xE2\x80\x91", zwsp = "\xE2\x80\x8B";
  struct Case {
    std::string name;
    PIIDetector detector;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"ssn",
       {"ssn", "", ""},
       "ssn 123-45-6789, not 123-45-67890 or x123-45-6789; 987" + nbsp + "65" + nbHyphen + "4321 and 12" + zwsp +
           "3-45-6789."},
      {"card",
       {"credit_card", "", "mask"},
       "card 4111 1111 1111 1111, not 4111 1111 1111 1112; 5500-0000-0000-0004 and 4111" + nbsp + "1111" + nbsp +
           "1111" + nbsp +
           "1111 and \xEF\xBC\x94"
           "111111111111111 end"},
      {"key",
       {"api_key", "", ""},
       "keys sk-abcdefghijklmnopqrstuvwxyz0123, xsk-abcdefghijklmnopqrst, AKIAIOSFODNN7EXAMPLE, "
       "\xEF\xBD\x93\xEF\xBD\x8B-abcdefghijklmnopq_- and sk-short"},
      {"email",
       {"email", "", ""},
       "mail jane.doe@mail.example.com, x.y+z@sub.example.co.uk; not jane@ or @example.com; "
       "jane\xEF\xBC\xA0"
       "example\xEF\xBC\x8E"
       "org."},
      // Runs far longer than what a search for a cut remembers between
      // deltas: a long word, an address whose local part is one, a key
      // that keeps growing, and one that begins right after a word.
      {"long address runs",
       {"email", "", ""},
       std::string(150, 'w') + " then " + std::string(120, 'a') + ".b@example.com, and " + std::string(90, 'x') +
           ".y.z@q" + std::string(70, 'r') + ".io."},
      {"long key runs",
       {"api_key", "", ""},
       "key sk-" + std::string(130, 'k') + " and " + std::string(90, 'y') + "sk-abcdefghijklmnopqrstuv_" +
           std::string(40, '-') + " end"},
  };
  for (const Case& c : cases) {
    PIIConfig config;
    config.Detectors = {c.detector};
    config.Scope = "response";
    config.StreamHoldbackBytes = 4;
    config.Mask = PIIMask{"*", 4};
    const auto engine = *NewPIIEngine(config);
    ASSERT_TRUE(engine->StreamCutsFinal()) << c.name;
    const std::string want = engine->Apply(c.text).Out;
    ASSERT_NE(want, c.text) << c.name << ": the case must hold a find";
    for (const auto& pieces : splitsOf(c.text)) {
      for (ending end : {ending::kFinishOnLastDelta, ending::kDone, ending::kFlush}) {
        const auto got = textByChoice(decodeByEvent(engine, streamOf(pieces, end)));
        ASSERT_EQ(got.contains(0) ? got.at(0) : "", want)
            << c.name << ", " << pieces.size() << " deltas, first " << pieces.front().size() << " bytes";
      }
    }
  }
}

TEST(RedactingDecoderFinalCuts, BlockingFindLongerThanTheWindowNeverReachesTheClient) {
  const std::string key = "sk-abcdefghijklmnopqrstuvwxyz0123456789";
  const std::string text = "Here it is: the key " + key + " leaked, sorry.";
  const auto engine = engineOf({{"api_key", "", "block"}}, 4);
  const std::string before = text.substr(0, text.find(key));
  for (const auto& pieces : splitsOf(text)) {
    const std::string out = decodeByEvent(engine, streamOf(pieces, ending::kFinishChunk));
    const auto got = textByChoice(out);
    ASSERT_TRUE(before.starts_with(got.contains(0) ? got.at(0) : "")) << out;
    ASSERT_THAT(out, HasSubstr(R"("finish_reason":"content_filter")"));
  }
}

}  // namespace
}  // namespace gw::pipeline
