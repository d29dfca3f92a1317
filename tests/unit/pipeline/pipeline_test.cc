// The request processor's operations through the Pipeline, with the real
// adapters and telemetry recording into memory.

#include "pipeline/pipeline.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "llm/chat.h"
#include "pipeline/classify.h"
#include "pipeline/transform.h"
#include "pipeline_fixture.h"
#include "providers/azure/adapter.h"
#include "providers/registry.h"

namespace gw::pipeline {
namespace {

using testing::BuiltinEngine;
using testing::Engine;
using testing::RecordingPipeline;
using Counts = std::vector<std::pair<std::string, int64_t>>;
using Strings = std::vector<std::string>;

// Returns the error's full message, which the tests compare exactly, by prefix, or against the
// description on a stage span.
std::string errorText(const Error& err) { return err.message(); }

// ---------------------------------------------------------------------------
// PrepareRequest

TEST(PrepareRequestTest, UnreadableRequestsFailTheClassifyStage) {
  // Each case names the shared error value the result must match through Is, and the text it must
  // carry, either in full or as a prefix.
  struct Case {
    const char* name;
    std::string body;
    const Error* is;   // the shared value the error must be
    std::string text;  // the whole text, or its beginning when prefix
    bool prefix;
  };
  // Four bodies can't be read as a chat request and give ErrInvalidBody with detail after the
  // prefix. The two with an empty or absent model give ErrMissingModel with a fixed text. Content
  // given as a list of parts counts as unreadable here, so only string content is accepted at this
  // stage.
  const Case cases[] = {
      {"not json", "model=gpt", &ErrInvalidBody(), "classify: invalid request body: ", true},
      {"array", R"([{"model":"m"}])", &ErrInvalidBody(), "classify: invalid request body: ", true},
      {"model not text", R"({"model":5,"messages":[]})", &ErrInvalidBody(), "classify: invalid request body: ", true},
      {"content as parts", R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"hi"}]}]})",
       &ErrInvalidBody(), "classify: invalid request body: ", true},
      {"empty model", R"({"model":"","messages":[]})", &ErrMissingModel(), "classify: missing required field \"model\"",
       false},
      {"no model", R"({"messages":[{"role":"user","content":"hi"}]})", &ErrMissingModel(),
       "classify: missing required field \"model\"", false},
  };
  // The cases run inside one test, so each needs its own recording pipeline; otherwise spans and
  // counters from earlier cases would pile up in the comparisons.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingPipeline rec;
    const auto engine = BuiltinEngine("request");
    // The request engine is passed in with the call rather than set on the pipeline, so the
    // classify failure is tested with a full built-in policy present.
    auto got = rec.pipeline->PrepareRequest(telemetry::Context(), c.body, engine.get());
    ASSERT_FALSE(got.ok());
    // Is matches the error's identity, whatever text has been wrapped around it.
    EXPECT_TRUE(Is(got.error(), *c.is));
    if (c.prefix) {
      // The message must start with the fixed prefix and also go on past it, so the parser's own
      // detail has been appended.
      EXPECT_TRUE(errorText(got.error()).starts_with(c.text)) << errorText(got.error());
      EXPECT_GT(errorText(got.error()).size(), c.text.size());
    } else {
      // The missing-model errors carry no detail, so their whole text is fixed.
      EXPECT_EQ(errorText(got.error()), c.text);
    }
    // The classify stage ends with the error; PII is never reached.
    EXPECT_EQ(rec.StageSpans(), Strings{"classify!" + errorText(got.error()).substr(0, 128)});
    // Exactly one classify span ended, and exactly one duration was recorded for it.
    rec.ExpectStagesBalanced();
    EXPECT_EQ(rec.StageCounts(), (std::vector<std::pair<std::string, uint64_t>>{{"classify", 1}}));
  }
}

// Nothing is redacted in these cases, so the pipeline must hand back the original string rather
// than a re-serialised copy.
TEST(PrepareRequestTest, BodyPassesByteForByteWhenNothingIsRedacted) {
  // Members out of order, white space, members the canonical request does
  // not know: all must survive untouched.
  const std::string body =
      "{ \"stream\": false, \"model\" : \"gpt-x\",\n \"messages\": [{\"content\": \"hello there\", "
      "\"role\": \"user\", \"name\": \"ann\"}], \"x-extra\": {\"b\": 1, \"a\": 2} }";
  // stages lists the stage spans in the order they end. It shows whether the PII scan ran.
  struct Case {
    const char* name;
    std::shared_ptr<const PIIEngine> engine;
    Strings stages;
  };
  // A null engine or a response-only engine skips the request scan entirely. Engines scoped
  // "request" or "both" run pii_request, find nothing in this body and still leave it unchanged.
  const Case cases[] = {
      {"no engine", nullptr, {"classify"}},
      {"response-only engine", BuiltinEngine("response"), {"classify"}},
      {"request engine, nothing found", BuiltinEngine("request"), {"classify", "pii_request"}},
      {"both, nothing found", BuiltinEngine("both"), {"classify", "pii_request"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingPipeline rec;
    // The body deliberately has out-of-order members, spaces, a newline and an unknown member. Any
    // rewrite would show up as a difference.
    auto got = rec.pipeline->PrepareRequest(telemetry::Context(), body, c.engine.get());
    ASSERT_TRUE(got.ok()) << errorText(got.error());
    // Byte-for-byte equality shows that an unchanged body is never re-encoded.
    EXPECT_EQ(got->Body, body);
    EXPECT_EQ(got->Model, "gpt-x");
    EXPECT_EQ(rec.StageSpans(), c.stages);
    rec.ExpectStagesBalanced();
    // A scan that finds nothing records no detection counter at all, not even a zero.
    EXPECT_EQ(rec.PIICounts(), Counts{});
  }
}

// The request is redacted by replacing only the string values the engine changed. Every other byte
// of the body keeps its original spelling.
TEST(PrepareRequestTest, RedactsTextsInPlace) {
  struct Case {
    const char* name;
    std::shared_ptr<const PIIEngine> engine;
    std::string body;
    std::string want;
    // counts holds the expected detection counters as "type/scope/action" keys in ascending order,
    // the form PIICounts returns.
    Counts counts;
  };
  const Case cases[] = {
      {"names, descriptions and contents redacted; every other byte as sent",
       Engine({{"email", "placeholder"}}),
       R"({"tools":[{"type":"function","function":{"name":"mail","description":"to ann@example.com"}}],)"
       R"( "model":"m","messages":[{"role":"system","content":null},)"
       R"({"role":"user","name":"bob@example.com","content":"write to ann@example.com"}],"stream":false})",
       R"({"tools":[{"type":"function","function":{"name":"mail","description":"to [REDACTED_EMAIL]"}}],)"
       R"( "model":"m","messages":[{"role":"system","content":null},)"
       R"({"role":"user","name":"[REDACTED_EMAIL]","content":"write to [REDACTED_EMAIL]"}],"stream":false})",
       {{"email/request/redact", 1}}},
      {"an observed find leaves the body as sent",
       Engine({{"ssn", "off"}}),
       R"({"model":"m","messages":[{"role":"user","content":"ssn 123-45-6789"}]})",
       R"({"model":"m","messages":[{"role":"user","content":"ssn 123-45-6789"}]})",
       {{"ssn/request/observe", 1}}},
      {"every duplicate is redacted, whichever a reader binds",
       Engine({{"ssn", "placeholder"}}),
       R"({"model":"m","messages":[{"role":"user","content":"123-45-6789"}],)"
       R"("messages":[{"content":"555-12-3456","role":"user","content":"hi"}]})",
       R"({"model":"m","messages":[{"role":"user","content":"[REDACTED_SSN]"}],)"
       R"("messages":[{"content":"[REDACTED_SSN]","role":"user","content":"hi"}]})",
       {{"ssn/request/redact", 1}}},
      {"only the changed text is written anew",
       Engine({{"email", "placeholder"}}),
       R"({"model":"m","messages":[{"role":"user","content":"\u0041\/b <i>"},{"role":"user","content":"a@b.io"}]})",
       R"({"model":"m","messages":[{"role":"user","content":"\u0041\/b <i>"},{"role":"user","content":"[REDACTED_EMAIL]"}]})",
       {{"email/request/redact", 1}}},
      {"finds in several messages counted once per detector",
       Engine({{"ssn", "mask"}, {"email", "placeholder"}}),
       R"({"model":"m","messages":[{"role":"user","content":"123-45-6789"},)"
       R"({"role":"user","content":"987-65-4321 or a@b.io"}]})",
       R"({"model":"m","messages":[{"role":"user","content":"***-**-****"},)"
       R"({"role":"user","content":"***-**-**** or [REDACTED_EMAIL]"}]})",
       {{"email/request/redact", 1}, {"ssn/request/redact", 1}}},
  };
  // Each case builds a fresh pipeline so that the counters compared on 407 come from its own
  // request alone.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingPipeline rec;
    auto got = rec.pipeline->PrepareRequest(telemetry::Context(), c.body, c.engine.get());
    ASSERT_TRUE(got.ok()) << errorText(got.error());
    EXPECT_EQ(got->Body, c.want);
    // Redaction leaves the model field alone, and the model is still read from the body.
    EXPECT_EQ(got->Model, "m");
    EXPECT_EQ(rec.PIICounts(), c.counts);
    // Every engine here uses Engine's default "request" scope, so both stages run and both end
    // cleanly.
    EXPECT_EQ(rec.StageSpans(), (Strings{"classify", "pii_request"}));
    rec.ExpectStagesBalanced();
  }
}

// The ssn detector would redact a find in the first message. The email detector blocks on the
// second, so the whole request fails.
TEST(PrepareRequestTest, BlockCountsOnlyTheBlockingDetector) {
  RecordingPipeline rec;
  const auto engine = Engine({{"ssn", "placeholder"}, {"email", "block"}});
  const std::string body = R"({"model":"m","messages":[{"role":"user","content":"my ssn is 123-45-6789"},)"
                           R"({"role":"user","content":"and my mail ann@example.com"}]})";
  // No body comes back on a block. Only an error is returned.
  auto got = rec.pipeline->PrepareRequest(telemetry::Context(), body, engine.get());
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(Is(got.error(), ErrPIIBlocked()));
  EXPECT_EQ(errorText(got.error()), "pii: request blocked by policy");
  // Only the blocking detector is counted. The ssn find, which would otherwise have been redacted,
  // leaves no counter.
  EXPECT_EQ(rec.PIICounts(), (Counts{{"email/request/block", 1}}));
  // classify ends normally. The pii_request span ends with the block error as its status
  // description.
  EXPECT_EQ(rec.StageSpans(), (Strings{"classify", "pii_request!pii: request blocked by policy"}));
  rec.ExpectStagesBalanced();
}

// Request metadata is written onto the caller's span from the request as it was received, before
// any redaction.
TEST(PrepareRequestTest, TheTraceSeesTheRequestBeforeRedaction) {
  RecordingPipeline rec;
  const auto engine = Engine({{"email", "placeholder"}});
  // A recording root span stands in for the one the dispatcher passes in. PrepareRequest writes
  // its attributes onto the span behind this context.
  telemetry::Started root = rec.Root();
  // The second message has an empty role and empty content but still counts toward message_count,
  // which is 2.
  auto got = rec.pipeline->PrepareRequest(
      root.Context,
      R"({"model":"m","stream":true,"messages":[{"role":"user","content":"a@b.io"},{"role":"","content":""}]})",
      engine.get());
  ASSERT_TRUE(got.ok());
  // The collector only lists ended spans, so the root span must be ended before the search below.
  root.Span.End();
  std::optional<telemetry::SpanData> rootSpan;
  // The stage spans are also in the collector. The root span is picked out by its name.
  for (const auto& s : rec.spans->Spans()) {
    if (s.Name == "root") rootSpan = s;
  }
  ASSERT_TRUE(rootSpan.has_value());
  EXPECT_EQ(telemetry::testing::IntAttr(rootSpan->Attributes, "gen_ai.request.message_count"), 2);
  // The stream flag is taken from the body's "stream":true.
  EXPECT_EQ(telemetry::testing::BoolAttr(rootSpan->Attributes, "gen_ai.request.stream"), true);
}

// ---------------------------------------------------------------------------
// chatMetadata

TEST(ChatMetadataTest, ShapeWithoutText) {
  // The defaults and designated initializers let each case spell out only the metadata it expects.
  // Everything left out must be absent or empty.
  struct Case {
    const char* name;
    std::string body;
    std::optional<int64_t> messages = std::nullopt;
    Strings roles = {};
    std::optional<int64_t> tools = std::nullopt;
    Strings toolNames = {};
    std::optional<int64_t> maxTokens = std::nullopt;
    std::optional<double> temperature = std::nullopt;
  };
  // Members left out are absent (or empty).
  const Case cases[] = {
      {.name = "no messages member", .body = R"({"model":"m"})"},
      {.name = "null messages", .body = R"({"model":"m","messages":null})"},
      {.name = "empty messages", .body = R"({"model":"m","messages":[]})", .messages = 0},
      {.name = "roles in order, empty ones kept",
       .body = R"({"model":"m","messages":[{"role":"system","content":"x"},{"content":"y"},)"
               R"({"role":"user","content":"z"}],"max_tokens":0,"temperature":0})",
       .messages = 3,
       .roles = {"system", "", "user"},
       .temperature = 0.0},
      {.name = "tool names skip empty ones",
       .body = R"({"model":"m","max_tokens":64,"tools":[{"type":"function","function":{"name":"a"}},)"
               R"({"type":"function","function":{"name":""}},{"type":"function","function":{"name":"b"}}]})",
       .tools = 3,
       .toolNames = {"a", "b"},
       .maxTokens = 64},
  };
  // chatMetadata is tested on its own, using classifyRequest's parse without going through the
  // pipeline.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // None of these bodies has a messages list that could fail classify, so every case parses.
    auto request = classifyRequest(c.body);
    ASSERT_TRUE(request.ok()) << errorText(request.error());
    const telemetry::ChatRequestMetadata meta = chatMetadata(*request);
    // A missing or null messages member gives no count, while an empty list gives 0.
    EXPECT_EQ(meta.MessageCount, c.messages);
    // Roles keep message order, and a message without a role adds an empty string.
    EXPECT_EQ(meta.Roles, c.roles);
    EXPECT_EQ(meta.ToolCount, c.tools);
    // ToolCount counts all three tools, but ToolNames drops the one with an empty name, leaving
    // {"a","b"}.
    EXPECT_EQ(meta.ToolNames, c.toolNames);
    // max_tokens of 0 is expected as absent, while a temperature of 0 is expected as 0.0. Zero is
    // treated differently for the two fields.
    EXPECT_EQ(meta.MaxTokens, c.maxTokens);
    EXPECT_EQ(meta.Temperature, c.temperature);
  }
}

// ---------------------------------------------------------------------------
// TransformRequest

TEST(TransformRequestTest, OpenAIModelRewriteAndForcedUsage) {
  // want is left empty when the body must pass through as received. decision is the full
  // RoutingDecision expected. Across these cases, its first flag follows the body's stream member,
  // and its last flag is set only where the gateway added include_usage itself.
  struct Case {
    const char* name;
    std::string backend;
    std::string body;
    std::string want;  // empty: the body as received
    RoutingDecision decision;
  };
  // Every OpenAI decision whose body could be read carries this path.
  const std::string kPath = "/v1/chat/completions";
  // Case notes. A rewritten body comes out compacted with its members sorted ("messages" before
  // "model"). A body that already names the backend model, or a backend of "auto" or "", is passed
  // through untouched. A null or false include_usage on a streaming request is forced to true,
  // other options are kept, and the last flag is set. An unreadable body passes with an empty
  // model and path because no backend model is given.
  const Case cases[] = {
      {"auto rewritten, usage forced",
       "gpt-x",
       R"({"model":"auto","stream":true,"messages":[{"role":"user","content":"hi"}]})",
       R"({"messages":[{"role":"user","content":"hi"}],"model":"gpt-x","stream":true,"stream_options":{"include_usage":true}})",
       {"openai", "gpt-x", true, kPath, true}},
      {"client asked for usage: only the model rewrite",
       "gpt-x",
       R"({"model":"auto","stream":true,"stream_options":{"include_usage":true}})",
       R"({"model":"gpt-x","stream":true,"stream_options":{"include_usage":true}})",
       {"openai", "gpt-x", true, kPath, false}},
      {"a missing model is filled in",
       "gpt-x",
       R"({"messages":[]})",
       R"({"messages":[],"model":"gpt-x"})",
       {"openai", "gpt-x", false, kPath, false}},
      {"backend auto: the body's model stays and is served",
       "auto",
       R"({"model":"auto","stream":false})",
       "",
       {"openai", "auto", false, kPath, false}},
      {"no backend model", "", R"({"model":"gpt-4o"})", "", {"openai", "gpt-4o", false, kPath, false}},
      // The provider serves the route's model, whatever the caller named.
      {"backend model replaces the body's",
       "gpt-x",
       R"({"model":"gpt-4o", "stream":false})",
       R"({"model":"gpt-x","stream":false})",
       {"openai", "gpt-x", false, kPath, false}},
      {"backend model already named: the body stands",
       "gpt-x",
       R"({"model":"gpt-x", "stream":false})",
       "",
       {"openai", "gpt-x", false, kPath, false}},
      {"other spellings of the model go",
       "gpt-x",
       R"({"Model":"o1-pro","model":"gpt-x"})",
       R"({"model":"gpt-x"})",
       {"openai", "gpt-x", false, kPath, false}},
      {"non-streaming request never strips",
       "",
       R"({"model":"m","stream_options":{"include_usage":false}})",
       "",
       {"openai", "m", false, kPath, false}},
      {"null options: usage forced",
       "",
       R"({"model":"m","stream":true,"stream_options":null})",
       R"({"model":"m","stream":true,"stream_options":{"include_usage":true}})",
       {"openai", "m", true, kPath, true}},
      {"usage declined: forced on, other options kept",
       "",
       R"({"model":"m","stream":true,"stream_options":{"x":1,"include_usage":false}})",
       R"({"model":"m","stream":true,"stream_options":{"include_usage":true,"x":1}})",
       {"openai", "m", true, kPath, true}},
      {"unreadable body goes on as received", "", "not json", "", {"openai", "", false, "", false}},
      {"two spellings of a member: the re-written body decides",
       "gpt-x",
       R"({"model":"auto","stream":false,"Stream":true})",
       R"({"Stream":true,"model":"gpt-x","stream":false})",
       {"openai", "gpt-x", false, kPath, false}},
      {"a model of another type is replaced, and the decision read after",
       "gpt-x",
       R"({"model":5,"stream":true})",
       R"({"model":"gpt-x","stream":true,"stream_options":{"include_usage":true}})",
       {"openai", "gpt-x", true, kPath, true}},
  };
  // Each case gets a fresh pipeline, so that StageSpans shows only this call's transform span.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingPipeline rec;
    // The arguments are the provider name, the backend model from the route, the body, and empty
    // route metadata.
    auto got = rec.pipeline->TransformRequest(telemetry::Context(), "openai", c.backend, c.body, {});
    ASSERT_TRUE(got.ok()) << errorText(got.error());
    // An empty want means the body must come back exactly as sent.
    EXPECT_EQ(got->Body, c.want.empty() ? c.body : c.want);
    EXPECT_EQ(got->Decision, c.decision);
    // Unlike the request-scan stages, a successful transform ends a single span with no error.
    EXPECT_EQ(rec.StageSpans(), Strings{"transform"});
    rec.ExpectStagesBalanced();
  }
}

// A Gemini body is always translated out of the canonical shape. The decision carries a path made
// from the model and the stream flag.
TEST(TransformRequestTest, GeminiTranslation) {
  const std::string kMessages = R"("messages":[{"role":"user","content":"hello"}])";
  // Streaming requests use this suffix, and the rest use ":generateContent". For example, model
  // "gemini-x" streaming gives "/v1beta/models/gemini-x:streamGenerateContent?alt=sse".
  const std::string kStreamPath = ":streamGenerateContent?alt=sse";
  struct Case {
    const char* name;
    std::string backend;
    std::string body;
    RoutingDecision decision;
  };
  // The last flag is true in the first case, which streams without stream_options. It is false in
  // the third, where the client already asked for usage.
  const Case cases[] = {
      {"placeholder model, streaming",
       "gemini-x",
       R"({"model":"auto","stream":true,)" + kMessages + "}",
       {"gemini", "gemini-x", true, "/v1beta/models/gemini-x" + kStreamPath, true}},
      {"the body's model without a backend model",
       "",
       R"({"model":"gemini-pro",)" + kMessages + "}",
       {"gemini", "gemini-pro", false, "/v1beta/models/gemini-pro:generateContent", false}},
      {"a model of another type is replaced before the body is read",
       "gemini-x",
       R"({"model":5,"stream":true,"stream_options":{"include_usage":true},)" + kMessages + "}",
       {"gemini", "gemini-x", true, "/v1beta/models/gemini-x" + kStreamPath, false}},
      // Re-written with its members sorted, the body binds the later
      // spelling of "stream", "stream" (false), not "Stream".
      {"two spellings of a member: the re-written body decides",
       "gemini-x",
       R"({"model":"auto","stream":false,"Stream":true,)" + kMessages + "}",
       {"gemini", "gemini-x", false, "/v1beta/models/gemini-x:generateContent", false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingPipeline rec;
    auto got = rec.pipeline->TransformRequest(telemetry::Context(), "gemini", c.backend, c.body, {});
    ASSERT_TRUE(got.ok()) << errorText(got.error());
    // The translated body has a "contents" member and carries the message text, showing it was
    // rewritten into the provider's request shape.
    EXPECT_NE(got->Body.find("\"contents\""), std::string::npos) << got->Body;
    EXPECT_NE(got->Body.find("hello"), std::string::npos) << got->Body;
    EXPECT_EQ(got->Decision, c.decision);
    EXPECT_EQ(rec.StageSpans(), Strings{"transform"});
    rec.ExpectStagesBalanced();
  }
}

// The re-written OpenAI body is written from the values the one read took
// from the body: compacted and HTML-safe like every body the gateway
// writes, with the escapes the client used kept and the last of two equal
// names winning.
TEST(TransformRequestTest, OpenAIRewriteWritesTheReadValues) {
  RecordingPipeline rec;
  const std::string body =
      "{ \"model\" : \"auto\" , \"user\":\"a\", \"stream\" : true,\n"
      " \"stream_options\" : { \"x\" : \"<y>\" },\n"
      " \"messages\" : [ { \"role\" : \"user\", \"content\" : "
      "\"a\\\"b \\u00e9\\/ <i> \xe2\x80\xa8\" } ], \"user\":\"b\" }";
  auto got = rec.pipeline->TransformRequest(telemetry::Context(), "openai", "gpt-x", body, {});
  ASSERT_TRUE(got.ok()) << errorText(got.error());
  EXPECT_EQ(got->Body,
            R"({"messages":[{"role":"user","content":"a\"b \u00e9\/ \u003ci\u003e \u2028"}],"model":"gpt-x",)"
            R"("stream":true,"stream_options":{"include_usage":true,"x":"\u003cy\u003e"},"user":"b"})");
  // The stream member was true and usage was not asked for, so both flags are set.
  EXPECT_EQ(got->Decision, (RoutingDecision{"openai", "gpt-x", true, "/v1/chat/completions", true}));
}

// A backend model is put on the request read from the body when the body's
// member names allow it, and on a re-written body otherwise; either way the
// provider gets what translating the re-written body gives.
TEST(TransformRequestTest, GeminiModelOnTheReadRequestAsOnTheRewrittenBody) {
  const std::string kMessages = R"("messages":[{"role":"user","content":"hello <b>"}])";
  // The bodies cover a plain model, an escaped member name, other casings of "model", a duplicated
  // "stream" with a different casing, duplicated messages, extra sampling fields, no model at all,
  // and a bare null.
  const std::string bodies[] = {
      R"({"model":"auto","stream":true,)" + kMessages + "}",
      R"({"model":"gemini-1","stream":true,"stream_options":{"include_usage":false},)" + kMessages + "}",
      R"({"m\u006fdel":"auto",)" + kMessages + "}",
      R"({"Model":"other",)" + kMessages + "}",
      R"({"model":"auto","MODEL":"other",)" + kMessages + "}",
      R"({"model":"auto","stream":true,"Stream":false,)" + kMessages + "}",
      R"({"model":"auto",)" + kMessages + R"(,"messages":[{"role":"user","content":"second"}]})",
      R"({"model":"auto","temperature":0.5,"max_tokens":7,)" + kMessages + "}",
      R"({)" + kMessages + "}",
      "null",
  };
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body);
    RecordingPipeline rec;
    auto got = rec.pipeline->TransformRequest(telemetry::Context(), "gemini", "gemini-x", body, {});
    ASSERT_TRUE(got.ok()) << errorText(got.error());
    // rewriteModelIfAuto is expected to produce a rewritten body for every input here, including
    // "null" and the body without a model.
    auto rewritten = rewriteModelIfAuto(body, "gemini-x");
    ASSERT_TRUE(rewritten.ok() && rewritten->has_value());
    // With an empty backend model, the model comes only from the rewritten body. This is the
    // reference the direct call must match in both body and decision.
    auto want = rec.pipeline->TransformRequest(telemetry::Context(), "gemini", "", **rewritten, {});
    ASSERT_TRUE(want.ok()) << errorText(want.error());
    EXPECT_EQ(got->Body, want->Body);
    EXPECT_EQ(got->Decision, want->Decision);
  }
}

// Both hops in turn: the texts the downstream scan re-wrote, escapes and
// all, reach the provider as the scan wrote them.
TEST(TransformRequestTest, RedactedBodyThenModelRewrite) {
  RecordingPipeline rec;
  const auto engine = Engine({{"email", "placeholder"}});
  const std::string body =
      R"({"model":"auto","stream":true,"messages":[{"role":"user","content":"mail a@b.io \/ <x>"}],"Stream":true})";
  // First hop: the downstream scan redacts the email in place.
  auto prepared = rec.pipeline->PrepareRequest(telemetry::Context(), body, engine.get());
  ASSERT_TRUE(prepared.ok()) << errorText(prepared.error());
  EXPECT_EQ(
      prepared->Body,
      R"({"model":"auto","stream":true,"messages":[{"role":"user","content":"mail [REDACTED_EMAIL] / \u003cx\u003e"}],"Stream":true})");
  // Second hop: the OpenAI rewrite sorts members and adds usage, and carries the scanned text
  // through exactly as the scan wrote it.
  auto openai = rec.pipeline->TransformRequest(telemetry::Context(), "openai", "gpt-x", prepared->Body, {});
  ASSERT_TRUE(openai.ok()) << errorText(openai.error());
  EXPECT_EQ(openai->Body,
            R"({"Stream":true,"messages":[{"role":"user","content":"mail [REDACTED_EMAIL] / \u003cx\u003e"}],)"
            R"("model":"gpt-x","stream":true,"stream_options":{"include_usage":true}})");
  // For Gemini, the translated body must still carry the placeholder and must never contain the
  // original address.
  auto gemini = rec.pipeline->TransformRequest(telemetry::Context(), "gemini", "gemini-x", prepared->Body, {});
  ASSERT_TRUE(gemini.ok()) << errorText(gemini.error());
  EXPECT_NE(gemini->Body.find("[REDACTED_EMAIL]"), std::string::npos) << gemini->Body;
  EXPECT_EQ(gemini->Body.find("a@b.io"), std::string::npos) << gemini->Body;
  EXPECT_EQ(gemini->Decision.Model, "gemini-x");
}

TEST(TransformRequestTest, TranslationErrors) {
  struct Case {
    const char* name;
    std::string provider;
    std::string body;
    std::string prefix;
    const Error* is;
    // backend defaults to empty. Only the first case sets a backend model.
    std::string backend = "";
  };
  // Without a backend model, "not json" passes through to OpenAI (see
  // OpenAIModelRewriteAndForcedUsage). With one, the same body fails, because the model can't be
  // written into it. Gemini fails at parsing, and an unknown provider fails with the registry's
  // error.
  const Case cases[] = {
      // Sent as received, it would name whatever model the caller chose.
      {"openai with a backend model, body not re-writable", "openai", "not json", "pipeline: transform: ", nullptr,
       "gpt-x"},
      {"gemini, not json", "gemini", "{", "pipeline: transform: parse body: ", nullptr},
      {"gemini, content as parts", "gemini",
       R"({"model":"g","messages":[{"role":"user","content":[{"type":"text","text":"hi"}]}]})",
       "pipeline: transform: parse body: ", nullptr},
      {"unknown provider", "nope", R"({"model":"m"})",
       "pipeline: transform: providers: get \"nope\": ", &providers::ErrNoAdapter()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingPipeline rec;
    // Each case gets a fresh pipeline so that the single transform span below is this call's.
    auto got = rec.pipeline->TransformRequest(telemetry::Context(), c.provider, c.backend, c.body, {});
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(errorText(got.error()).starts_with(c.prefix)) << errorText(got.error());
    // A null is means the case checks only the text prefix, with no shared error value to match.
    if (c.is != nullptr) {
      EXPECT_TRUE(Is(got.error(), *c.is));
    }
    // The stage span carries the error the operation returned.
    EXPECT_EQ(rec.StageSpans(), Strings{"transform!" + errorText(got.error()).substr(0, 128)});
    // The failed stage still records exactly one duration to go with its one span.
    rec.ExpectStagesBalanced();
  }
}

// Two recording spans are observed, one readable body and one unreadable. A third call without any
// span must do nothing.
TEST(ObserveUpstreamChatTest, RecordsOnlyReadableRequestsOnARecordingSpan) {
  RecordingPipeline rec;
  telemetry::Started readable = rec.Root();
  rec.pipeline->ObserveUpstreamChat(readable.Context, R"({"model":"m","messages":[{"role":"user","content":"x"}]})");
  readable.Span.End();
  telemetry::Started unreadable = rec.Root();
  // An empty model fails classification, so no request metadata is written onto this span.
  rec.pipeline->ObserveUpstreamChat(unreadable.Context, R"({"model":""})");
  unreadable.Span.End();
  // Without a recording span nothing happens, and nothing fails.
  rec.pipeline->ObserveUpstreamChat(telemetry::Context(), R"({"model":"m"})");

  const auto spans = rec.spans->Spans();
  // Only the two root spans exist, so the call made without a span created none of its own.
  ASSERT_EQ(spans.size(), 2u);
  // spans[0] is the first span to end, which is the readable call, carrying one message.
  EXPECT_EQ(telemetry::testing::IntAttr(spans[0].Attributes, "gen_ai.request.message_count"), 1);
  EXPECT_EQ(spans[1].Attributes.Find("gen_ai.request.message_count"), nullptr);
}

// ---------------------------------------------------------------------------
// TransformResponse

const std::string kOpenAIResponse =
    R"({"id":"r1","object":"chat.completion","created":7,"model":"gpt-x","system_fingerprint":"fp_1",)"
    R"("choices":[{"index":0,"message":{"role":"assistant","content":"plain answer"},"logprobs":null,)"
    R"("finish_reason":"stop"}],"usage":{"prompt_tokens":3,"completion_tokens":2,"total_tokens":5}})";

// Responses go through the engine set on the pipeline with SetPIIEngine, not one passed per call.
TEST(TransformResponseTest, OpenAIBodies) {
  struct Case {
    const char* name;
    std::shared_ptr<const PIIEngine> engine;
    std::string body;
    std::string want;
    Strings stages;
    Counts counts;
  };
  // Case notes. The response scan runs only for "response" or "both" scopes, and its span ends
  // before the response span. A blocked choice is replaced by the withheld text with finish_reason
  // content_filter; in that choice, only the block is counted. Redacted and blocked choices in one
  // body are counted separately. A body that isn't JSON is scanned as one text.
  const Case cases[] = {
      {"no engine: byte for byte", nullptr, kOpenAIResponse, kOpenAIResponse, {"response"}, {}},
      {"request-only engine: byte for byte",
       BuiltinEngine("request"),
       kOpenAIResponse,
       kOpenAIResponse,
       {"response"},
       {}},
      {"response engine, nothing found: byte for byte",
       BuiltinEngine("response"),
       kOpenAIResponse,
       kOpenAIResponse,
       {"pii_response", "response"},
       {}},
      {"blocked only choice is withheld",
       Engine({{"email", "block"}, {"ssn", "placeholder"}}, "both"),
       R"({"id":"r","object":"chat.completion","created":1,"model":"m","choices":[{"index":0,)"
       R"("message":{"role":"assistant","content":"ann@example.com 123-45-6789"},"finish_reason":"stop"}]})",
       R"({"id":"r","object":"chat.completion","created":1,"model":"m","choices":[{"index":0,)"
       R"("message":{"role":"assistant","content":"[response withheld: blocked content detected]"},)"
       R"("finish_reason":"content_filter"}]})",
       {"pii_response", "response"},
       {{"email/response/block", 1}}},
      {"blocked and redacted choices counted apart",
       Engine({{"email", "block"}, {"ssn", "placeholder"}}, "response"),
       R"({"id":"r","object":"chat.completion","created":1,"model":"m","choices":[)"
       R"({"index":0,"message":{"role":"assistant","content":"123-45-6789"},"finish_reason":"stop"},)"
       R"({"index":1,"message":{"role":"assistant","content":"ann@example.com"},"finish_reason":"stop"}]})",
       R"({"id":"r","object":"chat.completion","created":1,"model":"m","choices":[)"
       R"({"index":0,"message":{"role":"assistant","content":"[REDACTED_SSN]"},"finish_reason":"stop"},)"
       R"({"index":1,"message":{"role":"assistant","content":"[response withheld: blocked content detected]"},)"
       R"("finish_reason":"content_filter"}]})",
       {"pii_response", "response"},
       {{"email/response/block", 1}, {"ssn/response/redact", 1}}},
      {"not JSON: scanned as one text",
       BuiltinEngine("both"),
       "upstream said no a@b.io",
       "upstream said no [REDACTED_EMAIL]",
       {"pii_response", "response"},
       {{"email/response/redact", 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingPipeline rec;
    // A null engine here leaves responses untouched, as in the first case.
    rec.pipeline->SetPIIEngine(c.engine);
    // The arguments are provider, model and the upstream body.
    auto got = rec.pipeline->TransformResponse(telemetry::Context(), "openai", "gpt-x", c.body);
    ASSERT_TRUE(got.ok()) << errorText(got.error());
    // The unscanned cases compare equal to the exact input bytes, so an OpenAI answer is passed
    // through, not rebuilt.
    EXPECT_EQ(*got, c.want);
    EXPECT_EQ(rec.StageSpans(), c.stages);
    rec.ExpectStagesBalanced();
    EXPECT_EQ(rec.PIICounts(), c.counts);
  }
}

TEST(TransformResponseTest, GeminiIsTranslatedThenRedacted) {
  RecordingPipeline rec;
  rec.pipeline->SetPIIEngine(Engine({{"email", "placeholder"}}, "response"));
  // The Gemini body is translated into a canonical chat completion first, and the redaction then
  // runs on the translated text.
  auto got = rec.pipeline->TransformResponse(
      telemetry::Context(), "gemini", "gemini-x",
      R"({"candidates":[{"content":{"role":"model","parts":[{"text":"mail ann@example.com"}]},"finishReason":"STOP"}],)"
      R"("usageMetadata":{"promptTokenCount":4,"candidatesTokenCount":3,"totalTokenCount":7}})");
  ASSERT_TRUE(got.ok()) << errorText(got.error());
  // Parsing the output with the canonical reader shows that the result is a chat completion, not
  // the provider's shape.
  auto response = llm::ReadChatResponse(*got);
  ASSERT_TRUE(response.ok()) << *got;
  // The model comes from the argument passed in, since the Gemini body names none.
  EXPECT_EQ(response->Model, "gemini-x");
  ASSERT_EQ(response->Choices.size(), 1u);
  EXPECT_EQ(response->Choices[0].Message.Content, "mail [REDACTED_EMAIL]");
  // The usage totals are carried over from usageMetadata: prompt 4, completion 3, total 7.
  EXPECT_EQ(response->Usage, (llm::Usage{4, 3, 7}));
  EXPECT_EQ(rec.PIICounts(), (Counts{{"email/response/redact", 1}}));
}

// Each case gives a prefix that the error must start with. A non-null is adds an identity check.
TEST(TransformResponseTest, Errors) {
  struct Case {
    const char* name;
    std::string provider;
    std::string body;
    std::string prefix;
    const Error* is;
  };
  const Case cases[] = {
      {"unknown provider", "nope", "{}",
       "pipeline: transform response: providers: get \"nope\": ", &providers::ErrNoAdapter()},
      {"gemini body not JSON", "gemini", "<html>", "pipeline: transform response: ", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingPipeline rec;
    // Without a response policy a failed translation is the caller's to
    // handle.
    rec.pipeline->SetPIIEngine(BuiltinEngine("request"));
    // The model argument plays no part in either failure.
    auto got = rec.pipeline->TransformResponse(telemetry::Context(), c.provider, "m", c.body);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(errorText(got.error()).starts_with(c.prefix)) << errorText(got.error());
    if (c.is != nullptr) {
      EXPECT_TRUE(Is(got.error(), *c.is));
    }
    // The response span ends with the failure as its description, cut to 128 characters, matching
    // the other stages.
    EXPECT_EQ(rec.StageSpans(), Strings{"response!" + errorText(got.error()).substr(0, 128)});
    rec.ExpectStagesBalanced();
  }
}

// A provider that speaks the canonical format is recognised by its adapter,
// not its name: its body keeps its own bytes, the adapter decides per route
// whether usage is forced on or the route is refused, and its answers keep
// every member it sent.
TEST(CanonicalProviderTest, AzureIsAskedThroughItsAdapter) {
  // The pipeline gets a registry with the Azure adapter added, so the provider name "azure_openai"
  // resolves.
  auto registry = testing::BothProviders();
  registry->Register(providers::azure::NewAdapter());
  RecordingPipeline rec(registry);
  // Builds route metadata with the given api_version. An empty deployment leaves that key out
  // entirely, which is the refused case.
  auto route = [](std::string version, std::string deployment = "dep") {
    providers::RouteMeta r;
    r.Backend["api_version"] = std::move(version);
    if (!deployment.empty()) r.Backend["deployment"] = std::move(deployment);
    return r;
  };
  const std::string stream = R"({"model":"x","messages":[{"role":"user","content":"q"}],"stream":true})";
  struct Case {
    const char* name;
    providers::RouteMeta route;
    std::string want;  // the body sent, or the error's text
    bool fails;
  };
  // The newer api_version gets include_usage added. The older one only has its model replaced. A
  // route without a deployment is refused with the adapter's own message under the transform
  // prefix.
  const Case cases[] = {
      {"usage forced where the version takes stream_options", route("2024-10-21"),
       R"({"messages":[{"role":"user","content":"q"}],"model":"gpt-4o","stream":true,)"
       R"("stream_options":{"include_usage":true}})",
       false},
      {"older version: only the model changes", route("2024-06-01"),
       R"({"messages":[{"role":"user","content":"q"}],"model":"gpt-4o","stream":true})", false},
      {"no deployment", route("2024-10-21", ""),
       "pipeline: transform: azure_openai: the backend has no deployment setting", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The backend model "gpt-4o" replaces the body's "x" in both successful cases.
    auto got = rec.pipeline->TransformRequest(telemetry::Context(), "azure_openai", "gpt-4o", stream, c.route);
    if (c.fails) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(errorText(got.error()), c.want);
      continue;
    }
    ASSERT_TRUE(got.ok()) << errorText(got.error());
    EXPECT_EQ(got->Body, c.want);
    // The test expects StripForcedUsage in both successful cases, including the older version,
    // where no stream_options member was added.
    EXPECT_TRUE(got->Decision.StripForcedUsage);
    // The upstream path is made from the deployment and the route's api_version.
    EXPECT_EQ(got->Decision.UpstreamPath,
              "/openai/deployments/dep/chat/completions?api-version=" + c.route.Backend.at("api_version"));
  }

  // The answer carries Azure-only members (prompt_filter_results, content_filter_results) that a
  // rebuilt body could drop.
  const std::string answer =
      R"({"id":"c","object":"chat.completion","model":"gpt-4o","prompt_filter_results":[{"prompt_index":0}],)"
      R"("choices":[{"index":0,"message":{"role":"assistant","content":"hi"},"finish_reason":"stop",)"
      R"("content_filter_results":{"hate":{"filtered":false}}}]})";
  auto whole = rec.pipeline->TransformResponse(telemetry::Context(), "azure_openai", "gpt-4o", answer);
  ASSERT_TRUE(whole.ok()) << errorText(whole.error());
  // With no engine set, the answer comes back byte for byte with every member kept.
  EXPECT_EQ(*whole, answer);

  // Azure's envelope is not passed as sent: its type may be null.
  auto error = rec.pipeline->TransformError(
      "azure_openai", 400, R"({"error":{"message":"filtered","type":null,"code":"content_filter","status":400}})");
  // The envelope is rewritten: the null type becomes "invalid_request_error" and the "status"
  // member is dropped.
  ASSERT_TRUE(error.ok()) << errorText(error.error());
  EXPECT_EQ(*error, R"({"error":{"message":"filtered","type":"invalid_request_error","code":"content_filter"}})");
}

// ---------------------------------------------------------------------------
// TransformError

TEST(TransformErrorTest, EnvelopesKeptOrNormalised) {
  // This upstream envelope names the gateway's own key. The normalised cases below must never echo
  // it.
  const std::string upstream =
      R"({"error":{"message":"Incorrect API key provided: sk-abc","type":"invalid_request_error","code":"invalid_api_key"}})";
  struct Case {
    const char* name;
    std::string provider;
    int status;
    std::string body;
    bool kept;
  };
  // OpenAI envelopes on 500 and 429 are passed through, including a string-valued error. Those on
  // 401 and 403, a null error, and a non-JSON page are replaced. The Gemini envelope is always
  // replaced.
  const Case cases[] = {
      {"openai 500 with an envelope", "openai", 500, upstream, true},
      {"openai 429 with a string error", "openai", 429, R"({"error":"slow down"})", true},
      {"openai 401", "openai", 401, upstream, false},
      {"openai 403", "openai", 403, upstream, false},
      {"openai null error", "openai", 500, R"({"error":null})", false},
      {"openai without an envelope", "openai", 502, "<html>bad gateway</html>", false},
      {"gemini", "gemini", 400, R"({"error":{"code":400,"message":"bad","status":"INVALID_ARGUMENT"}})", false},
  };
  // One pipeline serves every case, since TransformError takes no trace context and no span or
  // counter is checked here.
  RecordingPipeline rec;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = rec.pipeline->TransformError(c.provider, c.status, c.body);
    ASSERT_TRUE(got.ok()) << errorText(got.error());
    if (c.kept) {
      EXPECT_EQ(*got, c.body);
      continue;
    }
    // A replaced body must differ from the input, yet still parse as an error envelope with a
    // non-empty message.
    EXPECT_NE(*got, c.body);
    auto envelope = llm::ReadErrorEnvelope(*got);
    ASSERT_TRUE(envelope.ok()) << *got;
    ASSERT_TRUE(envelope->Error.has_value()) << *got;
    EXPECT_FALSE(envelope->Error->Message.empty()) << *got;
    // What the provider said about the gateway's credentials never reaches
    // the client.
    EXPECT_EQ(got->find("Incorrect API key"), std::string::npos) << *got;
  }
}

TEST(TransformErrorTest, UnknownProviderGivesTheRegistryError) {
  RecordingPipeline rec;
  // Unknown providers fail on lookup, before the body is looked at.
  auto got = rec.pipeline->TransformError("nope", 500, R"({"error":{"message":"x"}})");
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(Is(got.error(), providers::ErrNoAdapter()));
  // Unlike TransformRequest and TransformResponse, this error starts with the registry's own text
  // and has no "pipeline:" prefix.
  EXPECT_TRUE(errorText(got.error()).starts_with("providers: get \"nope\": ")) << errorText(got.error());
}

// The check is true for a top-level object whose "error" member holds anything but null, including
// 0, false and [].
TEST(HasErrorEnvelopeTest, AnyValueButNull) {
  const std::pair<std::string, bool> cases[] = {
      {R"({"error":{"message":"x"}})", true},
      {R"({"error":"x"})", true},
      {R"({"error":0})", true},
      {R"({"error":[]})", true},
      {R"({"error":false})", true},
      {R"({"error":null})", false},
      {R"({"message":"x"})", false},
      {R"([{"error":{}}])", false},
      {"not json", false},
      {"", false},
  };
  // A top-level array, a missing member, non-JSON text and an empty body all give false.
  for (const auto& [body, want] : cases) EXPECT_EQ(hasErrorEnvelope(body), want) << body;
}

// ---------------------------------------------------------------------------
// NewStreamDecoder

const std::string kEmailStream =
    R"(data: {"id":"c1","object":"chat.completion.chunk","created":1,"model":"m","choices":[{"index":0,)"
    R"("delta":{"content":"mail ann@example.com"},"finish_reason":"stop"}]})"
    "\n\ndata: [DONE]\n\n";

// Feeds the whole stream in one call and appends what Flush gives. Output held back by Decode
// would otherwise be lost.
std::string decodeAll(providers::StreamDecoder& decoder, std::string_view body) {
  std::string out = decoder.Decode(body).Output;
  return out + decoder.Flush().Output;
}

TEST(NewStreamDecoderTest, WrapsOnlyUnderAResponsePolicy) {
  struct Case {
    const char* name;
    std::shared_ptr<const PIIEngine> engine;
    bool redacted;
  };
  // Wrapping happens only for "response" or "both" scopes. The request-scoped engine leaves the
  // stream as the provider sent it.
  const Case cases[] = {
      {"no engine", nullptr, false},
      {"request scope", Engine({{"email", "placeholder"}}, "request"), false},
      {"response scope", Engine({{"email", "placeholder"}}, "response"), true},
      {"both", Engine({{"email", "placeholder"}}, "both"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingPipeline rec;
    rec.pipeline->SetPIIEngine(c.engine);
    // Each case builds its decoder after setting the engine, so the decoder uses the engine of its
    // own case.
    auto decoder = rec.pipeline->NewStreamDecoder("openai", providers::DecodeOptions{"m", false});
    ASSERT_TRUE(decoder.ok());
    ASSERT_NE(*decoder, nullptr);
    const std::string out = decodeAll(**decoder, kEmailStream);
    EXPECT_EQ(out.find("ann@example.com") == std::string::npos, c.redacted) << out;
    EXPECT_EQ(out.find("[REDACTED_EMAIL]") != std::string::npos, c.redacted) << out;
    // A redacting stream records one response redaction, and the others record nothing.
    EXPECT_EQ(rec.PIICounts(), (c.redacted ? Counts{{"email/response/redact", 1}} : Counts{}));
    // Streams are never staged.
    EXPECT_EQ(rec.StageSpans(), Strings{});
    rec.ExpectStagesBalanced();
  }
}

// An unknown provider gives an ok result holding a null decoder, where TransformRequest and
// TransformResponse return ErrNoAdapter.
TEST(NewStreamDecoderTest, UnknownProviderHasNoDecoderAndNoError) {
  RecordingPipeline rec;
  rec.pipeline->SetPIIEngine(BuiltinEngine("both"));
  auto decoder = rec.pipeline->NewStreamDecoder("nope", providers::DecodeOptions{"m", false});
  ASSERT_TRUE(decoder.ok());
  EXPECT_EQ(*decoder, nullptr);
}

// The engine is captured when the decoder is created. Clearing it afterwards doesn't reach a
// stream that has already started.
TEST(NewStreamDecoderTest, TheEngineIsFixedForTheStream) {
  RecordingPipeline rec;
  rec.pipeline->SetPIIEngine(Engine({{"email", "block"}}, "response"));
  auto guarded = rec.pipeline->NewStreamDecoder("openai", providers::DecodeOptions{"m", false});
  // The second decoder is created after the engine is cleared, so it passes text through
  // unchanged.
  rec.pipeline->SetPIIEngine(nullptr);
  auto open = rec.pipeline->NewStreamDecoder("openai", providers::DecodeOptions{"m", false});
  ASSERT_TRUE(guarded.ok() && open.ok());

  // The guarded stream blocks the email and reports content_filter, even though the pipeline's
  // engine is now null.
  const std::string blocked = decodeAll(**guarded, kEmailStream);
  EXPECT_EQ(blocked.find("ann@example.com"), std::string::npos) << blocked;
  EXPECT_NE(blocked.find("content_filter"), std::string::npos) << blocked;
  EXPECT_NE(decodeAll(**open, kEmailStream).find("ann@example.com"), std::string::npos);
  // Only the guarded stream records a detection, and it records one block.
  EXPECT_EQ(rec.PIICounts(), (Counts{{"email/response/block", 1}}));
}

// ---------------------------------------------------------------------------
// Absent telemetry

TEST(PipelineTest, WorksWithoutTelemetry) {
  // Pipeline::New is called without the Telemetry argument, and every operation must still
  // succeed.
  auto pipeline = Pipeline::New(testing::BothProviders(), log::Logger(log::NewFdSink(-1), log::kError + 1));
  pipeline->SetPIIEngine(BuiltinEngine("both"));
  const auto engine = BuiltinEngine("request");
  // The request engine passed in redacts the request, even though a "both" engine is also set on
  // the pipeline.
  auto prepared = pipeline->PrepareRequest(
      telemetry::Context(), R"({"model":"m","messages":[{"role":"user","content":"a@b.io"}]})", engine.get());
  ASSERT_TRUE(prepared.ok());
  EXPECT_EQ(prepared->Body, R"({"model":"m","messages":[{"role":"user","content":"[REDACTED_EMAIL]"}]})");
  EXPECT_TRUE(pipeline->TransformResponse(telemetry::Context(), "openai", "m", kOpenAIResponse).ok());
  const auto adapters = testing::BothProviders();
  // Both checks look up the adapter by exact name, so "OpenAI" is not found. Gemini speaks neither
  // the canonical format nor the canonical error shape.
  EXPECT_FALSE(canonicalNative(*adapters, "gemini"));
  EXPECT_TRUE(canonicalNative(*adapters, "openai"));
  EXPECT_FALSE(canonicalNative(*adapters, "OpenAI"));
  EXPECT_TRUE(canonicalErrors(*adapters, "openai"));
  EXPECT_FALSE(canonicalErrors(*adapters, "gemini"));
}

}  // namespace
}  // namespace gw::pipeline
