// CPU per exchange in the stream handlers alone, without gRPC: the messages
// Envoy's two filters send for one chat exchange, each handled and answered
// by a fresh exchange per stream and completed with Finish, over the real
// pipeline and adapters, with the four built-in PII detectors applied to
// both the request and the response.
//
//   BM_WholeExchange/openai|gemini: 2 KiB request, 1 KiB whole answer.
//   BM_StreamedExchange: the same request, an answer of 200 deltas, one
//   response-body message per delta on each filter.
#include <benchmark/benchmark.h>
#include <fcntl.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "extproc/exchange.h"
#include "metering/meter.h"
#include "pipeline/pii.h"
#include "pipeline/pipeline.h"
#include "policy/store.h"
#include "providers/gemini/adapter.h"
#include "providers/openai/adapter.h"
#include "providers/registry.h"

namespace {

namespace pb = ::envoy::service::ext_proc::v3;
using gw::extproc::Dependencies;

// The PII policy enables four detectors with Scope "both". It travels as the string value of the
// "pii" field in the listener metadata, so quoted() escapes its inner quotes there.
constexpr std::string_view kPolicy =
    R"({"Scope":"both","Detectors":[{"Name":"ssn"},{"Name":"credit_card"},{"Name":"api_key"},{"Name":"email"}]})";
// The client-certificate value is sent only on the downstream request headers. It has a By= entry
// and the caller's URI= entry.
constexpr std::string_view kXFCC = "By=spiffe://td/gw;URI=spiffe://td/ap/acme/ns/team/svc/web";

// Counts settled exchanges, so a benchmark that stopped short of settling
// usage reports an error instead of a flattering figure.
class CountingMeter final : public gw::metering::Meter {
 public:
  // Each call adds one record. run() requires the total to equal the iteration count, so both
  // filters together must meter each exchange exactly once.
  void MeterRecord(const gw::telemetry::Context&, const gw::metering::Record&) override { ++records; }
  std::atomic<int64_t> records{0};
};

// Builds the dependencies once per benchmark, outside the timed loop: an adapter registry with
// OpenAI and Gemini, a pipeline, the meter and a logger. The policy store is handed the PII engine
// factory and a callback that installs each built engine into the pipeline.
std::shared_ptr<const Dependencies> gateway(std::shared_ptr<CountingMeter> meter) {
  // Log output goes to /dev/null at info level, so nothing reaches the terminal.
  gw::log::Logger logger(gw::log::NewFdSink(::open("/dev/null", O_WRONLY | O_CLOEXEC)), gw::log::kInfo);
  auto registry = gw::providers::NewRegistry();
  registry->Register(gw::providers::openai::NewAdapter());
  registry->Register(gw::providers::gemini::NewAdapter());
  auto pipe = gw::pipeline::Pipeline::New(registry, logger);
  Dependencies d(pipe, std::move(meter), logger);
  d.policy = gw::policy::NewStore(logger, gw::pipeline::NewPIIEngine,
                                  [pipe](std::shared_ptr<const gw::pipeline::PIIEngine> e) { pipe->SetPIIEngine(e); });
  return std::make_shared<const Dependencies>(std::move(d));
}

// Only '"' and '\\' are escaped, so a"b becomes "a\"b". The result serves both as a JSON string
// and as a text-format proto string literal.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

pb::ProcessingRequest headers(std::vector<std::pair<std::string, std::string>> hs,
                              std::vector<std::pair<std::string, std::string>> attrs, bool response = false) {
  pb::ProcessingRequest r;
  // The same builder makes request or response headers. Values go into raw_value rather than
  // value.
  auto* map =
      response ? r.mutable_response_headers()->mutable_headers() : r.mutable_request_headers()->mutable_headers();
  for (const auto& [k, v] : hs) {
    auto* h = map->add_headers();
    h->set_key(k);
    h->set_raw_value(v);
  }
  // operator[] creates the entry even when attrs is empty, so response-header messages carry an
  // empty attribute struct under this key.
  auto& entry = (*r.mutable_attributes())["envoy.filters.http.ext_proc"];
  for (const auto& [k, v] : attrs) (*entry.mutable_fields())[k].set_string_value(v);
  return r;
}

// A whole body uses the default end = true. Streamed frames pass false and rely on a final empty
// message to end the stream.
pb::ProcessingRequest body(std::string bytes, bool response, bool end = true) {
  pb::ProcessingRequest r;
  auto* b = response ? r.mutable_response_body() : r.mutable_request_body();
  b->set_body(std::move(bytes));
  b->set_end_of_stream(end);
  return r;
}

// About `n` bytes of ordinary prose (no personal data).
std::string prose(size_t n) {
  const std::string_view sentence = "The quick brown fox reviewed the quarterly figures before lunch. ";
  std::string out;
  while (out.size() + sentence.size() <= n) out += sentence;
  return out;
}

std::string chatRequest(bool stream) {
  std::string req = R"({"model":"gpt-4o","stream":)" + std::string(stream ? "true" : "false") +
                    R"(,"messages":[{"role":"system","content":"You are terse."},{"role":"user","content":)";
  // The prose gets whatever room is left after the prefix, less 8 bytes. Those bytes cover the two
  // quote marks and the closing "}]}", so the request stays under 2048 bytes.
  req += quoted(prose(2048 - req.size() - 8)) + "}]}";
  return req;
}

// The messages each of the two filters sends for one exchange, in order.
struct Messages {
  // Each vector is replayed in order on its own fresh Exchange in run().
  std::vector<pb::ProcessingRequest> downstream, upstream;
};

Messages requestSide(std::string_view provider, bool stream) {
  // Listener metadata is written in text-format proto. It turns on body_model_routing and carries
  // the PII policy, and both filters receive it.
  const std::string listener =
      R"(filter_metadata { key: "ostrel.inference.policy" value { fields { key: "body_model_routing" value { bool_value: true } } fields { key: "pii" value { string_value: )" +
      quoted(kPolicy) + " } } } }";
  // The cluster metadata names the adapter and its model: gemini-2.0-flash for "gemini" and gpt-4o
  // for anything else.
  const std::string cluster =
      R"(filter_metadata { key: "ostrel.inference" value { fields { key: "adapter" value { string_value: ")" +
      std::string(provider) + R"(" } } fields { key: "model" value { string_value: ")" +
      std::string(provider == "gemini" ? "gemini-2.0-flash" : "gpt-4o") + R"(" } } } })";
  Messages e;
  e.downstream.push_back(headers({{":method", "POST"},
                                  {":path", "/v1/chat/completions"},
                                  {"x-request-id", "4f1c0e1a-3b7d-4e8e-9c55-2b7e9c1d0a11"},
                                  {"x-forwarded-client-cert", std::string(kXFCC)},
                                  {"content-type", "application/json"}},
                                 {{"xds.listener_metadata", listener}}));
  e.downstream.push_back(body(chatRequest(stream), false));
  // The upstream headers add the x-ai-* and x-inference-model headers and the cluster attributes.
  // The upstream host metadata is the literal string "NULL".
  e.upstream.push_back(headers({{":method", "POST"},
                                {":path", "/v1/chat/completions"},
                                {"x-request-id", "4f1c0e1a-3b7d-4e8e-9c55-2b7e9c1d0a11"},
                                {"x-ai-request-id", "4f1c0e1a-3b7d-4e8e-9c55-2b7e9c1d0a11"},
                                {"x-ai-tenant", "acme/team"},
                                {"x-ai-requested-model", "gpt-4o"},
                                {"x-inference-model", "gpt-4o"},
                                {"x-envoy-attempt-count", "1"}},
                               {{"xds.upstream_host_metadata", "NULL"},
                                {"xds.cluster_metadata", cluster},
                                {"xds.cluster_name", std::string(provider)},
                                {"xds.listener_metadata", listener}}));
  e.upstream.push_back(body(chatRequest(stream), false));
  return e;
}

// These token counts match the usageMetadata in the Gemini answer, so both providers report the
// same usage.
const std::string kUsage = R"("usage":{"prompt_tokens":420,"completion_tokens":230,"total_tokens":650})";

Messages wholeExchange(std::string_view provider) {
  Messages e = requestSide(provider, false);
  // prose(824) yields 12 sentences, or 780 bytes. That leaves room for the surrounding envelope
  // within about 1 KiB.
  const std::string text = prose(1024 - 200);
  const std::string canonical =
      R"({"id":"chatcmpl-1","object":"chat.completion","created":1700000000,"model":"gpt-4o","choices":[{"index":0,"message":{"role":"assistant","content":)" +
      quoted(text) + R"(},"finish_reason":"stop"}],)" + kUsage + "}";
  // The upstream filter sees the provider's native shape. The downstream filter always sees the
  // canonical answer.
  const std::string answer =
      provider == "gemini"
          ? R"({"candidates":[{"content":{"parts":[{"text":)" + quoted(text) +
                R"(}],"role":"model"},"finishReason":"STOP","index":0}],"usageMetadata":{"promptTokenCount":420,"candidatesTokenCount":230,"totalTokenCount":650},"modelVersion":"gemini-2.0-flash"})"
          : canonical;
  e.upstream.push_back(
      headers({{":status", "200"}, {"content-type", "application/json"}, {"content-length", "1024"}}, {}, true));
  e.upstream.push_back(body(answer, true));
  e.downstream.push_back(headers({{":status", "200"}, {"content-type", "application/json"}}, {}, true));
  e.downstream.push_back(body(canonical, true));
  return e;
}

Messages streamedExchange(int deltas) {
  // Both filters get the same 200 delta frames, none marked end-of-stream. Only the upstream side
  // receives the usage chunk with empty choices. Each side then closes with "[DONE]" and an empty
  // end-of-stream message.
  Messages e = requestSide("openai", true);
  e.upstream.push_back(headers({{":status", "200"}, {"content-type", "text/event-stream"}}, {}, true));
  e.downstream.push_back(headers({{":status", "200"}, {"content-type", "text/event-stream"}}, {}, true));
  for (int i = 0; i < deltas; ++i) {
    const std::string frame =
        R"(data: {"id":"chatcmpl-1","object":"chat.completion.chunk","created":1700000000,"model":"gpt-4o","choices":[{"index":0,"delta":{"content":"word )" +
        std::to_string(i) + R"( "},"finish_reason":null}]})" + "\n\n";
    e.upstream.push_back(body(frame, true, false));
    e.downstream.push_back(body(frame, true, false));
  }
  const std::string tail =
      R"(data: {"id":"chatcmpl-1","object":"chat.completion.chunk","created":1700000000,"model":"gpt-4o","choices":[],)" +
      kUsage + "}\n\ndata: [DONE]\n\n";
  e.upstream.push_back(body(tail, true, false));
  e.upstream.push_back(body("", true, true));
  e.downstream.push_back(body("data: [DONE]\n\n", true, false));
  e.downstream.push_back(body("", true, true));
  return e;
}

void run(benchmark::State& state, const Messages& e) {
  auto meter = std::make_shared<CountingMeter>();
  const auto deps = gateway(meter);
  for (auto _ : state) {
    // Downstream runs first, then upstream. Each side gets a new Exchange, so the two share only
    // what the dependencies hold, such as the policy store and the meter.
    for (const auto* side : {&e.downstream, &e.upstream}) {
      gw::extproc::Exchange d(deps);
      for (const auto& m : *side) {
        auto answer = d.Handle(m);
        // A failed Handle or an immediate response counts as a refusal. Either one ends the run
        // before the metering check.
        if (!answer.ok() || answer->has_immediate_response()) {
          state.SkipWithError("the exchange was refused");
          return;
        }
        benchmark::DoNotOptimize(answer);
      }
      // The exchange is closed with the end-of-stream error. Only this call and Handle are timed
      // per message.
      d.Finish(gw::extproc::ErrEndOfStream());
    }
  }
  // Exactly one record per iteration is required. For example, 1000 iterations with 0 or 2000
  // records is reported as an error, not as a timing.
  if (meter->records != static_cast<int64_t>(state.iterations())) {
    state.SkipWithError("an exchange was not metered");
    return;
  }
  state.SetLabel("one exchange, both filters");
}

// The provider comes from BENCHMARK_CAPTURE. The message set is built once, before run() starts
// timing.
void BM_WholeExchange(benchmark::State& state, std::string_view provider) { run(state, wholeExchange(provider)); }
BENCHMARK_CAPTURE(BM_WholeExchange, openai, "openai")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_WholeExchange, gemini, "gemini")->Unit(benchmark::kMicrosecond);

// The streamed answer is fixed at 200 deltas.
void BM_StreamedExchange(benchmark::State& state) { run(state, streamedExchange(200)); }
BENCHMARK(BM_StreamedExchange)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
