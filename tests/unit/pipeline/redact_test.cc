#include "pipeline/redact.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "json/value.h"
#include "llm/stream.h"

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
                                    [this](const Detection& d, bool blocked) { reports.push_back({d, blocked}); })) {}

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
  return R"(data: {"id":"c1","object":"chat.completion.chunk","created":7,"model":"m","choices":[)" + choice +
         "]}\n\n";
}

struct event {
  std::string raw;
  json::Value data;  // null for non-JSON data
};

std::vector<event> eventsOf(std::string_view stream) {
  std::vector<event> out;
  for (;;) {
    const llm::SSESplit split = llm::SplitSSEFrame(stream);
    if (!split.ok) break;
    event e{std::string(split.frame), {}};
    auto parsed = json::Parse(llm::sseFrameData(split.frame));
    if (parsed.ok()) e.data = *parsed;
    out.push_back(std::move(e));
    stream = split.rest;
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
  fixture f(engineOf({{"ssn", "", ""}}, 64));
  std::vector<std::string> released;
  for (int i = 0; i < 10; ++i) {
    const std::string piece(10, static_cast<char>('a' + i));  // 10 bytes, no find
    const std::string out = f.decode(contentEvent(0, piece));
    const auto text = textByChoice(out);
    released.push_back(text.contains(0) ? text.at(0) : "");
    if (i < 6) {
      EXPECT_EQ(out, "") << "chunk " << i << " must be suppressed while the text fits the window";
    }
  }
  // 70 bytes held: the first 6 leave; every later delta releases 10.
  EXPECT_EQ(released[6], "aaaaaa");
  EXPECT_EQ(released[7], "aaaabbbbbb");
  EXPECT_EQ(released[8], "bbbbcccccc");
  EXPECT_EQ(released[9], "ccccdddddd");
  const std::string fin = f.decode(contentEvent(0, "", "stop"));
  EXPECT_EQ(textByChoice(fin).at(0), "ddddeeeeeeeeeeffffffffffgggggggggghhhhhhhhhhiiiiiiiiiijjjjjjjjjj");
  EXPECT_THAT(fin, HasSubstr(R"("finish_reason":"stop")"));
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
  EXPECT_EQ(textByChoice(got), (std::map<int, std::string>{{0, "ssn [REDACTED_SSN] ok"},
                                                           {1, "card **** **** **** **** done"}}));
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
  out += f.decode("data: [DONE]\n\n") + f.flush();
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
       R"(data: {"id":"c","choices":[{"index":0,"delta":{"role":"assistant","content":""}}]})" "\n\n",
       R"(data: {"choices":[{"delta":{"content":"","role":"assistant"},"index":0}],"id":"c"})" "\n\n"},
      {"tool-call-only delta gains content",
       R"(data: {"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"t"}]}}]})" "\n\n",
       R"(data: {"choices":[{"delta":{"content":"","tool_calls":[{"id":"t","index":0}]},"index":0}]})" "\n\n"},
      {"usage-only chunk re-encoded",
       R"(data: {"usage":{"total_tokens":3,"prompt_tokens":1},"choices":[]})" "\n\n",
       R"(data: {"choices":[],"usage":{"prompt_tokens":1,"total_tokens":3}})" "\n\n"},
      {"suppressed choices but usage kept",
       R"(data: {"choices":[{"index":0,"delta":{"content":"hi"}}],"usage":{"total_tokens":3}})" "\n\n",
       R"(data: {"choices":[],"usage":{"total_tokens":3}})" "\n\n"},
      {"held choice with null usage suppressed",
       R"(data: {"choices":[{"index":0,"delta":{"content":"hi"}}],"usage":null})" "\n\n", ""},
      {"held choice suppressed, chunk dropped", R"(data: {"choices":[{"index":0,"delta":{"content":"hi"}}]})" "\n\n",
       ""},
      {"non-object choice stays", R"(data: {"choices":[7,{"index":0,"delta":{"content":"hi"}}]})" "\n\n",
       R"(data: {"choices":[7]})" "\n\n"},
      {"crlf separator normalised", "data: {\"a\":1}\r\n\r\n", "data: {\"a\":1}\n\n"},
      {"comment passes unchanged", ": keep-alive\n\n", ": keep-alive\n\n"},
      {"event name passes unchanged", "event: ping\n\n", "event: ping\n\n"},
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

TEST(RedactingDecoder, FlushWithoutDoneReleasesHoldsFromLastIdentity) {
  fixture f(engineOf({{"ssn", "", ""}}));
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
  EXPECT_EQ(f.flush(),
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
  fixture f(engineOf({{"ssn", "", ""}}, 3));
  // The cut for a 3-byte window falls inside "€" (3 bytes) and moves back
  // to its first byte, even when that releases nothing.
  std::string out = f.decode(contentEvent(0, "ab\xE2\x82\xAC" "c"));
  EXPECT_EQ(textByChoice(out).at(0), "ab");
  EXPECT_EQ(f.decode(contentEvent(0, "d")), "");
  out = f.decode(contentEvent(0, "e"));
  EXPECT_EQ(textByChoice(out).at(0), "\xE2\x82\xAC");
}

TEST(RedactingDecoder, FindsCountedOncePerStream) {
  fixture f(engineOf({{"ssn", "", "off"}, {"email", "", ""}}));
  for (int i = 0; i < 5; ++i) f.decode(contentEvent(i % 2, "id 123-45-6789 x@y.io "));
  f.decode(contentEvent(0, "", "stop"));
  f.flush();
  EXPECT_THAT(f.reports, ElementsAre(reported{{"email", "placeholder"}, false}, reported{{"ssn", "off"}, false}));
}

TEST(RedactingDecoder, MatchLongerThanWindowMayLeaveInPart) {
  // The window bounds what is held; a find longer than it can start
  // leaving before it is complete, and what left is not taken back.
  fixture f(engineOf({{"email", "", ""}}, 4));
  std::string out = f.decode(contentEvent(0, "averylongname"));
  out += f.decode(contentEvent(0, "@example.com", "stop"));
  EXPECT_EQ(textByChoice(out).at(0), "averylong[REDACTED_EMAIL]");
}

TEST(RedactingDecoder, InnerErrorsPassThroughWithOutput) {
  fixture f(engineOf({{"ssn", "", ""}}));
  f.inner->decodeErr = Error("openai: decode stream frame: bad");
  providers::DecodeResult r = f.decoder->Decode(contentEvent(0, "x 123-45-6789", "stop"));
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
  EXPECT_THAT(out, Not(HasSubstr("123-45-6789")));
  EXPECT_EQ(textByChoice(out).at(0), "after");
  EXPECT_EQ(eventsOf(out).size(), 1u);
}

}  // namespace
}  // namespace gw::pipeline
