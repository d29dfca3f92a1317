/*
 * Tests Tracer and Span against an enabled tracer whose spans end in a SpanCollector. Each test
 * builds a fresh Fixture, starts spans through the tracer, ends them, and reads back what the
 * processor received. The tests cover no-op tracers, how inbound headers choose parent, sampling
 * and links, and how names, values, events and counts are cut to their limits. They also cover the
 * chat and provider observations, the headers handed on to the upstream request, and use from
 * several threads. Spans that are never sampled never reach the collector, so several checks rest
 * on whether Only finds a span.
 */
#include "telemetry/tracer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "span_collector.h"
#include "telemetry/propagation.h"
#include "telemetry/tracing.h"

namespace gw::telemetry {
namespace {

using testing::BoolAttr;
using testing::DoubleAttr;
using testing::IntAttr;
using testing::SpanCollector;
using testing::StrAttr;

// A sampled inbound parent in traceparent form. kInboundUnsampled differs from it only in the
// final flags field. kOtherTrace carries a different trace and span, which later tests expect to
// see as the target of an upstream link.
constexpr char kInbound[] = "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01";
constexpr char kInboundUnsampled[] = "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-00";
constexpr char kOtherTrace[] = "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01";

// An enabled tracer over an in-memory collector.
struct Fixture {
  // The ratio goes to Sampler. At 1 a new root is recorded; at 0 it is not, but a sampled inbound
  // parent is still recorded. The resulting tracer starts with CaptureContent false, as the
  // WithCaptureContent test checks.
  explicit Fixture(double ratio = 1, std::string service = "svc")
      : collector(std::make_shared<SpanCollector>()),
        tracer(NewTracer(collector, Sampler(ratio), std::move(service), false)) {}

  // A recording span from a fresh root, ended by the test.
  Span Root() const { return tracer.Step(Context(), "root").Span; }

  // Shared with the tracer's pipeline, so the test reads every sampled span it ended.
  std::shared_ptr<SpanCollector> collector;
  Tracer tracer;
};

// An absent Tracer() and one from NewDisabledTracer must both do nothing. Every start returns a
// span that is not present and hands back the caller's context, so callers can use the tracer
// without checking whether tracing is on.
TEST(TracerOffTest, EveryOperationIsANoOpOnAbsentAndDisabledTracers) {
  auto collector = std::make_shared<SpanCollector>();
  const std::vector<std::pair<std::string, Tracer>> tracers = {{"absent", Tracer()},
                                                               {"disabled", NewDisabledTracer("svc")}};
  for (const auto& [name, tracer] : tracers) {
    // A context that already carries a span must come back unchanged.
    Span carried = Span::FromContext(ParseTraceparent(kInbound));
    Context ctx(carried);
    StreamStart start{"downstream", "req-1", {{"traceparent", kInbound}}, "openai", "c", "t"};
    // Each start method is checked the same way: the returned Context must still hold the carried
    // span's id, meaning no new span was put in its place.
    for (const Started& s : {tracer.StartStream(ctx, start), tracer.Stage(ctx, "classify"), tracer.Step(ctx, "meter"),
                             tracer.ProviderCall(ctx, {"openai", "auto", "gpt", "c"})}) {
      EXPECT_FALSE(s.Span.present()) << name;
      EXPECT_EQ(s.Context.span().context().SpanID, carried.context().SpanID) << name;
    }
    EXPECT_FALSE(tracer.on()) << name;
    EXPECT_FALSE(tracer.Recording(ctx)) << name;
    EXPECT_FALSE(tracer.TraceHeaders(ctx).has_value()) << name;
    EXPECT_FALSE(tracer.CaptureContent()) << name;
    // Only checks that the call returns on an empty request without touching anything.
    tracer.ObserveChatRequest(ctx, {});
  }
  // On an absent tracer WithCaptureContent stays absent with a null state. On a disabled tracer
  // the flag is kept while the tracer stays off.
  EXPECT_EQ(Tracer().WithCaptureContent(true).state(), nullptr);
  EXPECT_TRUE(NewDisabledTracer("svc").WithCaptureContent(true).CaptureContent());
  EXPECT_FALSE(NewDisabledTracer("svc").WithCaptureContent(true).on());

  // The absent span: nothing happens and nothing is reported.
  Span absent;
  absent.SetName("x");
  absent.SetAttrs({"k", "v"});
  absent.SetStructuredAttrs({"k", "v"});
  absent.SetInt("k", 1);
  absent.SetBool("k", true);
  absent.SetDouble("k", 1.5);
  // SetStringSlice reports whether it cut anything; an absent span stores nothing, so it reports
  // false.
  EXPECT_FALSE(absent.SetStringSlice("k", {"a"}));
  absent.AddEvent("e");
  absent.ObserveStreaming(true);
  absent.ObserveChatResponse({});
  absent.EndProviderCall({});
  absent.EndStream("served", 200);
  absent.End();
  EXPECT_FALSE(absent.Recording());
  EXPECT_FALSE(absent.context().IsValid());
  EXPECT_TRUE(collector->Spans().empty());
}

// WithCaptureContent returns a new Tracer and leaves f.tracer as it was; both feed the same
// collector.
TEST(TracerTest, WithCaptureContentCopiesAndKeepsTheOriginal) {
  Fixture f;
  Tracer capturing = f.tracer.WithCaptureContent(true);
  EXPECT_TRUE(capturing.CaptureContent());
  EXPECT_FALSE(f.tracer.CaptureContent());
  // The copy records into the same pipeline.
  capturing.Step(Context(), "x").Span.End();
  EXPECT_EQ(f.collector->Spans().size(), 1u);
}

// recorded is whether the span is sampled, and joins_inbound whether it continues the inbound
// trace. invalid_marker is whether invalid_inbound_traceparent=true is set. A sampled parent
// forces recording whatever the ratio, and an unsampled one prevents it. An empty header acts as
// no header, while a present but unusable one starts a marked root.
TEST(StartStreamTest, InboundTraceparentDecidesParentAndSampling) {
  struct Case {
    std::string name;
    double ratio;
    std::map<std::string, std::string> headers;
    bool recorded;
    bool joins_inbound;  // continues trace 4bf9... under span 00f0...
    bool invalid_marker;
  };
  const std::vector<Case> cases = {
      {"no traceparent: a root", 1, {}, true, false, false},
      {"empty traceparent counts as none", 1, {{"traceparent", ""}}, true, false, false},
      {"valid sampled parent", 1, {{"traceparent", kInbound}}, true, true, false},
      {"sampled parent is recorded at ratio 0", 0, {{"traceparent", kInbound}}, true, true, false},
      {"no parent at ratio 0: nothing recorded", 0, {}, false, false, false},
      {"unsampled parent is not recorded at ratio 1", 1, {{"traceparent", kInboundUnsampled}}, false, true, false},
      {"all-zero trace id: new root, marked",
       1,
       {{"traceparent", "00-00000000000000000000000000000000-00f067aa0ba902b7-01"}},
       true,
       false,
       true},
      {"garbage: new root, marked", 1, {{"traceparent", "nonsense"}}, true, false, true},
      {"garbage at ratio 0: nothing recorded", 0, {{"traceparent", "nonsense"}}, false, false, true},
  };
  const SpanContext inbound = ParseTraceparent(kInbound);
  for (const Case& c : cases) {
    Fixture f(c.ratio);
    // A fresh Context carries no span, so the header alone can supply a parent.
    Started s = f.tracer.StartStream(Context(), StreamStart{"downstream", "r", c.headers, "", "", ""});
    ASSERT_TRUE(s.Span.present()) << c.name;
    SpanContext sc = s.Span.context();
    // An unsampled span still gets a valid context, so its ids can be propagated onward.
    EXPECT_TRUE(sc.IsValid()) << c.name;
    // The returned Context carries the new span, so children started from it attach to it.
    EXPECT_EQ(s.Context.span().context().SpanID, sc.SpanID) << c.name;
    EXPECT_EQ(s.Span.Recording(), c.recorded) << c.name;
    EXPECT_EQ(f.tracer.Recording(s.Context), c.recorded) << c.name;
    EXPECT_EQ(sc.TraceID == inbound.TraceID, c.joins_inbound) << c.name;
    // In every case a new span id is made; the inbound span can only be the parent.
    EXPECT_NE(sc.SpanID, inbound.SpanID) << c.name;
    s.Span.End();
    auto spans = f.collector->Spans();
    // An unsampled span is never handed to the processor, so the collector stays empty and the
    // remaining checks are skipped.
    ASSERT_EQ(spans.size(), c.recorded ? 1u : 0u) << c.name;
    if (!c.recorded) continue;
    EXPECT_EQ(spans[0].ParentSpanID == inbound.SpanID, c.joins_inbound) << c.name;
    if (!c.joins_inbound) {
      // A root span has the zero SpanID as its parent.
      EXPECT_EQ(spans[0].ParentSpanID, SpanID{}) << c.name;
    }
    EXPECT_EQ(BoolAttr(spans[0].Attributes, "invalid_inbound_traceparent"),
              c.invalid_marker ? std::optional<bool>(true) : std::nullopt)
        << c.name;
  }
}

// For each phase the name is extproc.<phase> and the kind is server. An empty cluster reads unset,
// and the 200-byte tenant is cut to 128 bytes. Only the downstream phase gets the
// mesh.payload.kind and mesh.bind_group marks.
TEST(StartStreamTest, StartAttributesByPhase) {
  struct Case {
    std::string phase;
    bool downstream_marks;
  };
  for (const Case& c : std::vector<Case>{{"downstream", true}, {"upstream", false}, {"unclassified", false}}) {
    Fixture f;
    f.tracer.StartStream(Context(), StreamStart{c.phase, "req-1", {}, "openai", "", std::string(200, 't')}).Span.End();
    SpanData d = f.collector->Only();
    EXPECT_EQ(d.Name, "extproc." + c.phase);
    EXPECT_EQ(d.Kind, SpanKind::kServer);
    EXPECT_EQ(StrAttr(d.Attributes, "phase"), c.phase);
    EXPECT_EQ(StrAttr(d.Attributes, "request_id"), "req-1");
    EXPECT_EQ(StrAttr(d.Attributes, "provider"), "openai");
    EXPECT_EQ(StrAttr(d.Attributes, "cluster"), "unset");
    EXPECT_EQ(StrAttr(d.Attributes, "tenant"), std::string(128, 't'));
    // Start attributes are cut without a marker.
    EXPECT_EQ(d.Attributes.Find("tenant.truncated"), nullptr);
    EXPECT_EQ(StrAttr(d.Attributes, "mesh.extproc.processor"), "svc");
    EXPECT_EQ(StrAttr(d.Attributes, "mesh.payload.kind"),
              c.downstream_marks ? std::optional<std::string>("llm") : std::nullopt)
        << c.phase;
    EXPECT_EQ(IntAttr(d.Attributes, "mesh.bind_group"),
              c.downstream_marks ? std::optional<int64_t>(2101) : std::nullopt)
        << c.phase;
  }
  // An empty service name leaves mesh.extproc.processor out rather than writing unset.
  Fixture no_service(1, "");
  no_service.tracer.StartStream(Context(), StreamStart{"downstream", "r", {}, "", "", ""}).Span.End();
  EXPECT_EQ(no_service.collector->Only().Attributes.Find("mesh.extproc.processor"), nullptr);
}

TEST(StartStreamTest, AnUnusableHeaderUnderACarriedSpanContinuesThatSpan) {
  // The parent comes from the context when the header gives none; the
  // header then counts as unusable only if that leaves no parent at all.
  Fixture f;
  Span carried = f.Root();
  f.tracer.StartStream(Context(carried), StreamStart{"downstream", "r", {{"traceparent", "nonsense"}}, "", "", ""})
      .Span.End();
  // carried is never ended, so the stream span is the only one collected.
  SpanData d = f.collector->Only();
  EXPECT_EQ(d.ParentSpanID, carried.context().SpanID);
  EXPECT_EQ(d.Context.TraceID, carried.context().TraceID);
  EXPECT_EQ(d.Attributes.Find("invalid_inbound_traceparent"), nullptr);
}

// An upstream stream whose x-ai-traceparent names a valid span in another trace gets exactly one
// link to it, tagged phase=downstream. The same trace, a malformed value, a zero span id or an
// empty value give no link. A downstream stream ignores the header.
TEST(StartStreamTest, UpstreamStreamLinksToADownstreamSpanInAnotherTrace) {
  struct Case {
    std::string name;
    std::string phase;
    std::map<std::string, std::string> headers;
    bool linked;
  };
  const std::vector<Case> cases = {
      {"different trace", "upstream", {{"traceparent", kInbound}, {"x-ai-traceparent", kOtherTrace}}, true},
      {"no traceparent at all", "upstream", {{"x-ai-traceparent", kOtherTrace}}, true},
      {"same trace", "upstream", {{"traceparent", kInbound}, {"x-ai-traceparent", kInbound}}, false},
      {"malformed", "upstream", {{"traceparent", kInbound}, {"x-ai-traceparent", "00-zz"}}, false},
      {"all-zero span id",
       "upstream",
       {{"x-ai-traceparent", "00-0af7651916cd43dd8448eb211c80319c-0000000000000000-01"}},
       false},
      {"empty", "upstream", {{"traceparent", kInbound}, {"x-ai-traceparent", ""}}, false},
      {"downstream never links", "downstream", {{"traceparent", kInbound}, {"x-ai-traceparent", kOtherTrace}}, false},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.tracer.StartStream(Context(), StreamStart{c.phase, "r", c.headers, "", "", ""}).Span.End();
    SpanData d = f.collector->Only();
    if (!c.linked) {
      EXPECT_TRUE(d.Links.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(d.Links.size(), 1u) << c.name;
    EXPECT_EQ(d.Links[0].Context.TraceIDHex(), "0af7651916cd43dd8448eb211c80319c") << c.name;
    EXPECT_EQ(d.Links[0].Context.SpanIDHex(), "b7ad6b7169203331") << c.name;
    EXPECT_EQ(StrAttr(d.Links[0].Attributes, "phase"), "downstream") << c.name;
  }
}

// Known stage keys map to fixed span names, and an unknown key such as foo passes through
// unchanged. The stage attribute always keeps the raw key, and the span is an internal child in
// the stream span's trace.
TEST(StageTest, SpanNamesAndParentage) {
  const std::vector<std::pair<std::string, std::string>> names = {
      {"identity", "identity.resolve"},   {"classify", "classify"},
      {"pii_request", "pii.request"},     {"transform", "transform"},
      {"provider_call", "provider.call"}, {"response", "response.normalize"},
      {"pii_response", "pii.response"},   {"foo", "foo"},
  };
  for (const auto& [stage, want] : names) {
    Fixture f;
    Started stream = f.tracer.StartStream(Context(), StreamStart{"downstream", "r", {}, "", "", ""});
    Started s = f.tracer.Stage(stream.Context, stage);
    EXPECT_EQ(s.Context.span().context().SpanID, s.Span.context().SpanID);
    s.Span.End();
    stream.Span.End();
    auto spans = f.collector->Spans();
    ASSERT_EQ(spans.size(), 2u);
    // The stage span ends first, so it is spans[0] and the stream span is spans[1].
    EXPECT_EQ(spans[0].Name, want);
    EXPECT_EQ(spans[0].Kind, SpanKind::kInternal);
    EXPECT_EQ(StrAttr(spans[0].Attributes, "stage"), stage);
    EXPECT_EQ(spans[0].ParentSpanID, spans[1].Context.SpanID);
    EXPECT_EQ(spans[0].Context.TraceID, spans[1].Context.TraceID);
  }
}

// Unlike Stage, Step adds no attributes at all; it is only a named internal child of the context
// span.
TEST(StepTest, NamedInternalSpanWithoutAttributes) {
  Fixture f;
  Span root = f.Root();
  f.tracer.Step(Context(root), "meter").Span.End();
  SpanData d = f.collector->Only();
  EXPECT_EQ(d.Name, "meter");
  EXPECT_EQ(d.Kind, SpanKind::kInternal);
  EXPECT_TRUE(d.Attributes.Items.empty());
  EXPECT_EQ(d.ParentSpanID, root.context().SpanID);
}

// Traced from the cases: a requested auto keeps its label, and an empty request falls back to the
// routed model. A request equal to the routed model keeps it, and one that differs becomes other.
// With both empty, the name is chat followed by an empty label. gen_ai.request.model still records
// the raw request, or unset when it is empty.
TEST(ProviderCallTest, NameFollowsTheModelLabel) {
  struct Case {
    std::string requested, routed, want_name;
  };
  const std::vector<Case> cases = {
      {"auto", "gpt-4o", "chat auto"},
      {"", "gpt-4o", "chat gpt-4o"},
      {"gpt-4o", "gpt-4o", "chat gpt-4o"},
      {"gpt-4", "gpt-4o", "chat other"},
      {"", "", "chat "},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.tracer.ProviderCall(Context(), {"openai", c.requested, c.routed, "cluster-a"}).Span.End();
    SpanData d = f.collector->Only();
    EXPECT_EQ(d.Name, c.want_name) << c.requested << "/" << c.routed;
    EXPECT_EQ(d.Kind, SpanKind::kClient);
    EXPECT_EQ(StrAttr(d.Attributes, "gen_ai.request.model"), c.requested.empty() ? "unset" : c.requested);
    EXPECT_EQ(StrAttr(d.Attributes, "gen_ai.operation.name"), "chat");
    EXPECT_EQ(StrAttr(d.Attributes, "gen_ai.provider.name"), "openai");
    EXPECT_EQ(StrAttr(d.Attributes, "cluster"), "cluster-a");
    EXPECT_EQ(StrAttr(d.Attributes, "mesh.payload.kind"), "llm-provider");
    EXPECT_EQ(IntAttr(d.Attributes, "mesh.bind_group"), 2102);
    EXPECT_EQ(StrAttr(d.Attributes, "mesh.extproc.processor"), "svc");
  }
}

// SetAttrs takes alternating keys and values. Each value is cut to at most 128 bytes without
// splitting a character, and an empty value becomes unset. A cut value adds key.truncated=true.
TEST(SpanValueTest, SetAttrsCutsAndMarks) {
  const std::string e_acute = "\xc3\xa9";  // two bytes
  struct Case {
    std::string name;
    std::string value;
    std::string want;
    bool truncated;
  };
  // The two bytes of é are bytes 128 and 129, so the 128-byte limit falls inside the character and
  // the kept prefix is the 127 a characters.
  std::string split = std::string(127, 'a') + e_acute;  // byte 128 would halve the character
  const std::vector<Case> cases = {
      {"short", "v", "v", false},
      {"empty becomes unset", "", "unset", false},
      {"exactly 128 bytes", std::string(128, 'x'), std::string(128, 'x'), false},
      {"200 bytes", std::string(200, 'x'), std::string(128, 'x'), true},
      {"no half character", split + "tail", std::string(127, 'a'), true},
  };
  for (const Case& c : cases) {
    Fixture f;
    Span s = f.Root();
    s.SetAttrs({"k", c.value, "other", "o"});
    s.End();
    SpanData d = f.collector->Only();
    EXPECT_EQ(StrAttr(d.Attributes, "k"), c.want) << c.name;
    EXPECT_EQ(StrAttr(d.Attributes, "other"), "o") << c.name;
    EXPECT_EQ(BoolAttr(d.Attributes, "k.truncated"), c.truncated ? std::optional<bool>(true) : std::nullopt) << c.name;
  }
  // The markers come after every pair; an unpaired trailing key is ignored.
  Fixture f;
  Span s = f.Root();
  // 129 bytes exceeds 128, so a is cut and marked, b fits, and dangling adds nothing: a, b, then
  // a.truncated.
  s.SetAttrs({"a", std::string(129, 'x'), "b", "v", "dangling"});
  s.End();
  SpanData d = f.collector->Only();
  ASSERT_EQ(d.Attributes.Items.size(), 3u);
  EXPECT_EQ(d.Attributes.Items[0].Key, "a");
  EXPECT_EQ(d.Attributes.Items[1].Key, "b");
  EXPECT_EQ(d.Attributes.Items[2].Key, "a.truncated");
}

// Structured values may take 4096 bytes. When a value is longer, the kept prefix stops before a
// character that would be split or at the first invalid byte. A value within the limit is stored
// byte for byte even if invalid, and an empty one becomes unset.
TEST(SpanValueTest, SetStructuredAttrsKeepsAValidUtf8PrefixOf4096Bytes) {
  std::string two_byte;
  for (int i = 0; i < 2500; ++i) two_byte += "\xc3\xa9";  // 5000 bytes
  struct Case {
    std::string name;
    std::string value;
    size_t want_size;  // 0: the value "unset"
    bool truncated;
  };
  // With one leading x, each é starts at an even byte position, so byte 4096 is a first half and
  // the prefix ends at 4095. The four-byte character occupies bytes 4095 to 4098, so only the 4094
  // x characters remain.
  const std::vector<Case> cases = {
      {"aligned two-byte characters", two_byte, 4096, true},
      {"byte 4096 would split a character", "x" + two_byte, 4095, true},
      {"a four-byte character across the cut", std::string(4094, 'x') + "\xf0\x9f\x98\x80", 4094, true},
      {"exactly 4096 bytes", std::string(4096, 'x'), 4096, false},
      {"an invalid byte before the cut ends the prefix", std::string(10, 'x') + "\xff" + std::string(5000, 'x'), 10,
       true},
      {"a short value is kept as it is",
       "a\xff"
       "b",
       3, false},
      {"empty", "", 0, false},
  };
  for (const Case& c : cases) {
    Fixture f;
    Span s = f.Root();
    s.SetStructuredAttrs({"k", c.value});
    s.End();
    SpanData d = f.collector->Only();
    auto got = StrAttr(d.Attributes, "k");
    ASSERT_TRUE(got.has_value()) << c.name;
    if (c.want_size == 0) {
      EXPECT_EQ(*got, "unset") << c.name;
    } else {
      EXPECT_EQ(got->size(), c.want_size) << c.name;
      EXPECT_EQ(*got, c.value.substr(0, c.want_size)) << c.name;
    }
    EXPECT_EQ(BoolAttr(d.Attributes, "k.truncated"), c.truncated ? std::optional<bool>(true) : std::nullopt) << c.name;
  }
}

// At most sixteen elements are kept. Each is cut to 128 bytes at a character boundary and ends at
// its first invalid byte. Any cut or dropped element makes the call return true and adds
// k.truncated.
TEST(SpanValueTest, SetStringSliceKeepsSixteenCutElements) {
  struct Case {
    std::string name;
    std::vector<std::string> in;
    std::vector<std::string> want;
    bool truncated;
  };
  std::vector<std::string> seventeen;
  for (int i = 0; i < 17; ++i) seventeen.push_back("t" + std::to_string(i));
  const std::vector<Case> cases = {
      {"fits", {"a", "b"}, {"a", "b"}, false},
      {"sixteen fit", std::vector<std::string>(seventeen.begin(), seventeen.end() - 1),
       std::vector<std::string>(seventeen.begin(), seventeen.end() - 1), false},
      {"seventeenth dropped", seventeen, std::vector<std::string>(seventeen.begin(), seventeen.end() - 1), true},
      {"long element cut", {std::string(130, 'y'), "b"}, {std::string(128, 'y'), "b"}, true},
      {"cut never halves a character", {std::string(127, 'y') + "\xc3\xa9"}, {std::string(127, 'y')}, true},
      {"an invalid byte ends the element",
       {"a\xff"
        "b",
        "c"},
       {"a", "c"},
       true},
  };
  for (const Case& c : cases) {
    Fixture f;
    Span s = f.Root();
    // The return value has to agree with whether the marker was written.
    EXPECT_EQ(s.SetStringSlice("k", c.in), c.truncated) << c.name;
    s.End();
    SpanData d = f.collector->Only();
    const AttrValue* v = d.Attributes.Find("k");
    ASSERT_NE(v, nullptr) << c.name;
    EXPECT_EQ(std::get<std::vector<std::string>>(*v), c.want) << c.name;
    EXPECT_EQ(BoolAttr(d.Attributes, "k.truncated"), c.truncated ? std::optional<bool>(true) : std::nullopt) << c.name;
  }
  // Only a recording span takes it.
  Fixture unsampled(0);
  Span s = unsampled.Root();
  EXPECT_FALSE(s.SetStringSlice("k", seventeen));
}

// The name, event attribute values and the error status description follow the same 128-byte cut
// as attribute values, and an empty event value reads unset. After End the span ignores further
// changes.
TEST(SpanValueTest, NameStatusEventsAndEnd) {
  Fixture f;
  Span s = f.Root();
  s.SetName("");
  s.SetName(std::string(150, 'n'));
  s.SetInt("i", -3);
  s.SetDouble("d", 0.25);
  auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  s.AddEventAt("evt", at, {"k", "", "long", std::string(140, 'v'), "dangling"});
  Error err(std::string(200, 'e'));
  // Ending with an error sets kError with the message as its description. Only this first End
  // reaches the collector.
  s.End(err);
  // Ended: later operations and a second End change nothing.
  s.SetName("late");
  s.SetAttrs({"late", "v"});
  s.End();
  EXPECT_FALSE(s.Recording());
  SpanData d = f.collector->Only();
  EXPECT_EQ(d.Name, std::string(128, 'n'));
  EXPECT_EQ(IntAttr(d.Attributes, "i"), -3);
  EXPECT_EQ(DoubleAttr(d.Attributes, "d"), 0.25);
  EXPECT_EQ(d.Attributes.Find("late"), nullptr);
  ASSERT_EQ(d.Events.size(), 1u);
  EXPECT_EQ(d.Events[0].Name, "evt");
  // AddEventAt keeps the given time: 1700000000 seconds times 10^9 gives the nanosecond stamp.
  EXPECT_EQ(d.Events[0].TimeUnixNano, 1700000000ULL * 1000000000ULL);
  // Two items, k and long; the unpaired dangling key is skipped as in SetAttrs.
  ASSERT_EQ(d.Events[0].Attributes.Items.size(), 2u);
  EXPECT_EQ(StrAttr(d.Events[0].Attributes, "k"), "unset");
  EXPECT_EQ(StrAttr(d.Events[0].Attributes, "long"), std::string(128, 'v'));
  EXPECT_EQ(d.Status.Code, StatusCode::kError);
  EXPECT_EQ(d.Status.Description, std::string(128, 'e'));
  // The start time comes from the clock when the span started, so it is nonzero and no later than
  // the end.
  EXPECT_GE(d.EndUnixNano, d.StartUnixNano);
  EXPECT_GT(d.StartUnixNano, 0u);
}

// Attribute and event counts are capped at kMaxSpanAttributes and kMaxSpanEvents. Every attribute
// or event past the cap is counted in Dropped or DroppedEvents instead of stored.
TEST(SpanValueTest, AttributeAndEventCountsAreBounded) {
  Fixture f;
  Span s = f.Root();
  for (int i = 0; i < 200; ++i) {
    s.SetInt("k" + std::to_string(i), i);
    s.AddEvent("e");
  }
  s.SetInt("k0", 99);  // replacing an existing key still works when full
  s.End();
  SpanData d = f.collector->Only();
  // Of the 200 distinct keys, the rest beyond the cap are counted as dropped. k0 reads 99, so it
  // was among those kept.
  EXPECT_EQ(d.Attributes.Items.size(), kMaxSpanAttributes);
  EXPECT_EQ(d.Attributes.Dropped, 200 - kMaxSpanAttributes);
  EXPECT_EQ(IntAttr(d.Attributes, "k0"), 99);
  EXPECT_EQ(d.Events.size(), kMaxSpanEvents);
  EXPECT_EQ(d.DroppedEvents, 200 - kMaxSpanEvents);
}

// ObserveChatRequest writes onto the span held by the context. Empty roles are skipped and the
// rest joined with commas, and all-empty tool names leave their key out. A zero tool count and a
// false stream flag are still written.
TEST(ObserveChatRequestTest, RecordsQualifyingFieldsOnTheContextSpan) {
  Fixture f;
  Span s = f.Root();
  ChatRequestMetadata meta;
  meta.MessageCount = 3;
  meta.ToolCount = 0;
  meta.Roles = {"system", "", "user"};
  meta.ToolNames = {"", ""};
  meta.ToolChoice = "auto";
  meta.MaxTokens = 256;
  meta.Streaming = false;
  meta.Temperature = 0.7;
  f.tracer.ObserveChatRequest(Context(s), meta);
  s.End();
  SpanData d = f.collector->Only();
  EXPECT_EQ(IntAttr(d.Attributes, "gen_ai.request.message_count"), 3);
  EXPECT_EQ(StrAttr(d.Attributes, "gen_ai.request.message_roles"), "system,user");
  EXPECT_EQ(IntAttr(d.Attributes, "gen_ai.request.tool_count"), 0);
  EXPECT_EQ(d.Attributes.Find("gen_ai.request.tool_names"), nullptr);
  EXPECT_EQ(StrAttr(d.Attributes, "gen_ai.request.tool_choice"), "auto");
  EXPECT_EQ(IntAttr(d.Attributes, "gen_ai.request.max_tokens"), 256);
  EXPECT_EQ(BoolAttr(d.Attributes, "gen_ai.request.stream"), false);
  EXPECT_EQ(DoubleAttr(d.Attributes, "gen_ai.request.temperature"), 0.7);
  std::vector<std::string> keys;
  for (const auto& a : d.Attributes.Items) keys.push_back(a.Key);
  // The keys appear in the fixed order the observer writes them, not in the order the fields were
  // set.
  EXPECT_EQ(keys, (std::vector<std::string>{"gen_ai.request.message_count", "gen_ai.request.message_roles",
                                            "gen_ai.request.tool_count", "gen_ai.request.tool_choice",
                                            "gen_ai.request.max_tokens", "gen_ai.request.stream",
                                            "gen_ai.request.temperature"}));
}

// Each case changes one field of default metadata and checks only that its key is missing.
// stream=false shows that the rest of the observation still ran.
TEST(ObserveChatRequestTest, SkipsValuesThatDoNotQualify) {
  struct Case {
    std::string name;
    ChatRequestMetadata meta;
    std::string absent_key;
  };
  // Builds metadata from defaults plus the one change made by set.
  auto with = [](auto set) {
    ChatRequestMetadata m;
    set(m);
    return m;
  };
  const std::vector<Case> cases = {
      {"negative message count", with([](auto& m) { m.MessageCount = -1; }), "gen_ai.request.message_count"},
      {"negative tool count", with([](auto& m) { m.ToolCount = -1; }), "gen_ai.request.tool_count"},
      {"zero max tokens", with([](auto& m) { m.MaxTokens = 0; }), "gen_ai.request.max_tokens"},
      {"infinite temperature", with([](auto& m) { m.Temperature = std::numeric_limits<double>::infinity(); }),
       "gen_ai.request.temperature"},
      {"NaN temperature", with([](auto& m) { m.Temperature = std::nan(""); }), "gen_ai.request.temperature"},
      {"tool choice with a space", with([](auto& m) { m.ToolChoice = "a b"; }), "gen_ai.request.tool_choice"},
      {"tool choice with a slash", with([](auto& m) { m.ToolChoice = "a/b"; }), "gen_ai.request.tool_choice"},
      {"tool choice non-ASCII", with([](auto& m) { m.ToolChoice = "caf\xc3\xa9"; }), "gen_ai.request.tool_choice"},
      {"tool choice of 129 bytes", with([](auto& m) { m.ToolChoice = std::string(129, 'a'); }),
       "gen_ai.request.tool_choice"},
  };
  for (const Case& c : cases) {
    Fixture f;
    Span s = f.Root();
    f.tracer.ObserveChatRequest(Context(s), c.meta);
    s.End();
    SpanData d = f.collector->Only();
    EXPECT_EQ(d.Attributes.Find(c.absent_key), nullptr) << c.name;
    EXPECT_EQ(BoolAttr(d.Attributes, "gen_ai.request.stream"), false) << c.name;
  }
  // A tool choice of exactly 128 allowed characters qualifies.
  Fixture f;
  Span s = f.Root();
  // After resize the value is exactly 128 bytes of allowed letters and punctuation, the longest
  // that qualifies; the 129-byte case above is rejected.
  std::string longest = std::string(125, 'a') + "_-.:";
  longest.resize(128, 'Z');
  f.tracer.ObserveChatRequest(Context(s), with([&](auto& m) { m.ToolChoice = longest; }));
  s.End();
  EXPECT_EQ(StrAttr(f.collector->Only().Attributes, "gen_ai.request.tool_choice"), longest);
}

// Only the five lowercase reasons listed are recorded; another spelling, another case or empty is
// left out while the rest of the response still records. The fifth field, true, surfaces as
// gen_ai.response.tool_calls.truncated.
TEST(ObserveChatResponseTest, FinishReasonsAndIdentifiers) {
  struct Case {
    std::string finish;
    bool recorded;
  };
  for (const Case& c : std::vector<Case>{{"stop", true},
                                         {"length", true},
                                         {"tool_calls", true},
                                         {"content_filter", true},
                                         {"other", true},
                                         {"STOP", false},
                                         {"end_turn", false},
                                         {"", false}}) {
    Fixture f;
    Span s = f.Root();
    s.ObserveChatResponse({"chatcmpl-1", c.finish, 2, "[{\"name\":\"f\"}]", true, "rate limit"});
    s.End();
    SpanData d = f.collector->Only();
    EXPECT_EQ(StrAttr(d.Attributes, "gen_ai.response.finish_reason"),
              c.recorded ? std::optional<std::string>(c.finish) : std::nullopt)
        << c.finish;
    EXPECT_EQ(StrAttr(d.Attributes, "gen_ai.response.id"), "chatcmpl-1");
    EXPECT_EQ(IntAttr(d.Attributes, "gen_ai.response.tool_call_count"), 2);
    EXPECT_EQ(StrAttr(d.Attributes, "gen_ai.response.tool_calls"), "[{\"name\":\"f\"}]");
    EXPECT_EQ(BoolAttr(d.Attributes, "gen_ai.response.tool_calls.truncated"), true);
    EXPECT_EQ(d.Attributes.Find("gen_ai.error.type"), nullptr);  // has a space
  }
}

// An error gives incomplete and overrides NoUsage, NoUsage alone gives not_reported, and otherwise
// the result is reported with the three token counts. An error also drops the response model and
// sets kError, with the message cut to 128 bytes.
TEST(EndProviderCallTest, ThreeUsageCases) {
  const auto first_token = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000123));
  struct Case {
    std::string name;
    std::optional<Error> err;
    bool no_usage;
    std::string availability;
    bool usage;
  };
  const std::vector<Case> cases = {
      {"error", Error(std::string(300, 'x')), false, "incomplete", false},
      {"error wins over no usage", Error("upstream reset"), true, "incomplete", false},
      {"no usage", std::nullopt, true, "not_reported", false},
      {"reported", std::nullopt, false, "reported", true},
  };
  for (const Case& c : cases) {
    Fixture f;
    Span s = f.tracer.ProviderCall(Context(), {"openai", "auto", "gpt-4o", "c"}).Span;
    ProviderExchangeResult r;
    r.ServedModel = "gpt-4o-2024";
    r.PromptTokens = 10;
    r.CompletionTokens = 5;
    r.TotalTokens = 15;
    r.ResponseID = "chatcmpl-9";
    r.FinishReason = "stop";
    r.FirstTokenAt = first_token;
    r.Err = c.err;
    r.NoUsage = c.no_usage;
    s.EndProviderCall(r);
    EXPECT_FALSE(s.Recording()) << c.name;
    SpanData d = f.collector->Only();
    EXPECT_EQ(StrAttr(d.Attributes, "ostrel.ai.usage.availability"), c.availability) << c.name;
    EXPECT_EQ(StrAttr(d.Attributes, "gen_ai.response.model"),
              c.err ? std::nullopt : std::optional<std::string>("gpt-4o-2024"))
        << c.name;
    EXPECT_EQ(IntAttr(d.Attributes, "gen_ai.usage.input_tokens"), c.usage ? std::optional<int64_t>(10) : std::nullopt)
        << c.name;
    EXPECT_EQ(IntAttr(d.Attributes, "gen_ai.usage.output_tokens"), c.usage ? std::optional<int64_t>(5) : std::nullopt)
        << c.name;
    EXPECT_EQ(IntAttr(d.Attributes, "gen_ai.usage.total_tokens"), c.usage ? std::optional<int64_t>(15) : std::nullopt)
        << c.name;
    EXPECT_EQ(d.Status.Code, c.err ? StatusCode::kError : StatusCode::kUnset) << c.name;
    if (c.err) {
      EXPECT_EQ(d.Status.Description, c.err->message().substr(0, 128)) << c.name;
    }
    // The response observation and the first-token event apply in every case.
    EXPECT_EQ(StrAttr(d.Attributes, "gen_ai.response.id"), "chatcmpl-9") << c.name;
    EXPECT_EQ(StrAttr(d.Attributes, "gen_ai.response.finish_reason"), "stop") << c.name;
    ASSERT_EQ(d.Events.size(), 1u) << c.name;
    EXPECT_EQ(d.Events[0].Name, "gen_ai.first_token");
    // 1700000000123 milliseconds times 10^6 gives the event's nanosecond time.
    EXPECT_EQ(d.Events[0].TimeUnixNano, 1700000000123ULL * 1000000);
    EXPECT_TRUE(d.Events[0].Attributes.Items.empty());
  }
  // No token seen: no event; the served model reads "unset" when empty and
  // is cut, without a marker, when long.
  for (const auto& [served, want] : std::vector<std::pair<std::string, std::string>>{
           {"", "unset"}, {std::string(130, 'm'), std::string(128, 'm')}}) {
    Fixture f;
    Span s = f.tracer.ProviderCall(Context(), {"openai", "auto", "gpt-4o", "c"}).Span;
    ProviderExchangeResult r;
    r.ServedModel = served;
    s.EndProviderCall(r);
    SpanData d = f.collector->Only();
    EXPECT_TRUE(d.Events.empty());
    EXPECT_EQ(StrAttr(d.Attributes, "gen_ai.response.model"), want);
    EXPECT_EQ(d.Attributes.Find("gen_ai.response.model.truncated"), nullptr);
  }
}

// EndStream writes the outcome, empty as unset and a long one cut to 128 bytes without a marker,
// and the status as text with 0 reading unset. 200 and 502 also set http.response.status_code,
// while 0 and -1 do not. The span status stays unset even for 502.
TEST(EndStreamTest, OutcomeAndStatus) {
  struct Case {
    std::string outcome;
    int status;
    std::string want_outcome;
    std::string want_status;
    std::optional<int64_t> want_code;
  };
  const std::vector<Case> cases = {
      {"served", 0, "served", "unset", std::nullopt},
      {"served", 200, "served", "200", 200},
      {"", -1, "unset", "-1", std::nullopt},
      {std::string(200, 'o'), 502, std::string(128, 'o'), "502", 502},
  };
  for (const Case& c : cases) {
    Fixture f;
    Span s = f.tracer.StartStream(Context(), StreamStart{"downstream", "r", {}, "", "", ""}).Span;
    s.EndStream(c.outcome, c.status);
    EXPECT_FALSE(s.Recording());
    SpanData d = f.collector->Only();
    EXPECT_EQ(StrAttr(d.Attributes, "outcome"), c.want_outcome) << c.status;
    EXPECT_EQ(d.Attributes.Find("outcome.truncated"), nullptr) << c.status;
    EXPECT_EQ(StrAttr(d.Attributes, "status"), c.want_status) << c.status;
    EXPECT_EQ(IntAttr(d.Attributes, "http.response.status_code"), c.want_code) << c.status;
    EXPECT_EQ(d.Status.Code, StatusCode::kUnset) << c.status;
  }
}

// TraceHeaders renders the context span as traceparent, with flags 01 when recording and 00 when
// not. It copies that value into x-ai-traceparent and passes on any inbound tracestate unchanged.
TEST(TraceHeadersTest, CarryTheContextSpanAndItsCopy) {
  struct Case {
    std::string name;
    double ratio;
    std::map<std::string, std::string> inbound;
    std::string want_flags;
    std::optional<std::string> want_state;
  };
  const std::vector<Case> cases = {
      {"recording root", 1, {}, "01", std::nullopt},
      {"recording child with tracestate", 1, {{"traceparent", kInbound}, {"tracestate", "a=1"}}, "01", "a=1"},
      {"unsampled root", 0, {}, "00", std::nullopt},
      {"unsampled parent with tracestate", 1, {{"traceparent", kInboundUnsampled}, {"tracestate", "b=2"}}, "00", "b=2"},
  };
  for (const Case& c : cases) {
    Fixture f(c.ratio);
    Started s = f.tracer.StartStream(Context(), StreamStart{"downstream", "r", c.inbound, "", "", ""});
    auto headers = f.tracer.TraceHeaders(s.Context);
    ASSERT_TRUE(headers.has_value()) << c.name;
    SpanContext sc = s.Span.context();
    EXPECT_EQ(headers->at("traceparent"), "00-" + sc.TraceIDHex() + "-" + sc.SpanIDHex() + "-" + c.want_flags)
        << c.name;
    EXPECT_EQ(headers->at("x-ai-traceparent"), headers->at("traceparent")) << c.name;
    auto state = headers->find("tracestate");
    EXPECT_EQ(state == headers->end() ? std::nullopt : std::optional<std::string>(state->second), c.want_state)
        << c.name;
    // Headers made here let the upstream stream join this trace.
    Fixture upstream;
    // The trace carries over even in the unsampled cases, because a parent supplies its trace id
    // whether or not it is sampled.
    Started up = upstream.tracer.StartStream(Context(), StreamStart{"upstream", "r", *headers, "", "", ""});
    EXPECT_EQ(up.Span.context().TraceID, sc.TraceID) << c.name;
  }
  Fixture f;
  // A Context with no span gives nothing to render, so the result is nullopt.
  EXPECT_FALSE(f.tracer.TraceHeaders(Context()).has_value());
}

// TraceIDs gives two empty strings for a context without a span. At ratio 0 the span still forms
// under the sampled inbound parent, so its trace id is the inbound one.
TEST(TraceIDsTest, HexOfTheContextSpan) {
  EXPECT_EQ(TraceIDs(Context()), (std::pair<std::string, std::string>{"", ""}));
  Fixture f(0);
  Started s = f.tracer.StartStream(Context(), StreamStart{"downstream", "r", {{"traceparent", kInbound}}, "", "", ""});
  auto [trace, span] = TraceIDs(s.Context);
  EXPECT_EQ(trace, "4bf92f3577b34da6a3ce929d0e0e4736");
  EXPECT_EQ(span.size(), 16u);
  EXPECT_EQ(span, s.Span.context().SpanIDHex());
}

// Four threads write to one shared stream span and start stages from one tracer. The span and
// tracer must accept this concurrent use without losing any ended span.
TEST(SpanConcurrencyTest, SharedSpanAndTracerAcrossThreads) {
  Fixture f;
  Started stream = f.tracer.StartStream(Context(), StreamStart{"downstream", "r", {}, "", "", ""});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        stream.Span.SetInt("t" + std::to_string(t), i);
        stream.Span.AddEvent("e");
        f.tracer.Stage(stream.Context, "classify").Span.End();
      }
    });
  }
  for (auto& th : threads) th.join();
  stream.Span.End();
  auto spans = f.collector->Spans();
  // 4 threads times 200 stage spans, plus the stream span, make 801 ended spans.
  ASSERT_EQ(spans.size(), 801u);
  // The stream span ends last, so it is spans.back(), and thread 3's final write was 199.
  EXPECT_EQ(IntAttr(spans.back().Attributes, "t3"), 199);
}

}  // namespace
}  // namespace gw::telemetry
