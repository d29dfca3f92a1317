// Drives one exchange with an arbitrary sequence of ext_proc messages, on
// either filter: the input picks the stream's first request headers
// (downstream with a caller identity and a listener policy, upstream on an
// OpenAI or Gemini cluster, or none), then messages of any kind, in any
// order, with arbitrary bytes, and finally how the stream ends. Every
// message must be answered without an error, with an answer of the matching
// kind; every refusal must carry the JSON error envelope; every replaced
// request body must come with its own content-length; and Finish must
// complete the exchange however the stream ends, once.

#include <google/protobuf/stubs/logging.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "extproc/exchange.h"
#include "json/text.h"
#include "pipeline/pii.h"
#include "pipeline/pipeline.h"
#include "policy/store.h"
#include "providers/gemini/adapter.h"
#include "providers/openai/adapter.h"
#include "providers/registry.h"

using namespace gw::extproc;

namespace {

void check(bool ok, const char* what, const pb::ProcessingResponse& answer) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n%s\n", what, answer.DebugString().c_str());
    std::abort();
  }
}

std::shared_ptr<const Dependencies> gateway() {
  static const std::shared_ptr<const Dependencies> deps = [] {
    // Attributes with invalid UTF-8 are rendered for the debug log anyway;
    // the runtime's complaint about them is noise here.
    google::protobuf::SetLogHandler([](google::protobuf::LogLevel, const char*, int, const std::string&) {});
    gw::log::Logger quiet(gw::log::NewFdSink(-1), gw::log::kDebug);
    auto registry = gw::providers::NewRegistry();
    registry->Register(gw::providers::openai::NewAdapter());
    registry->Register(gw::providers::gemini::NewAdapter());
    auto pipe = gw::pipeline::Pipeline::New(registry, quiet);
    Dependencies d(pipe, std::make_shared<gw::metering::NopMeter>(), quiet);
    d.policy =
        gw::policy::NewStore(quiet, gw::pipeline::NewPIIEngine,
                             [pipe](std::shared_ptr<const gw::pipeline::PIIEngine> e) { pipe->SetPIIEngine(e); });
    return std::make_shared<const Dependencies>(std::move(d));
  }();
  return deps;
}

// Reads the input front to back; past its end every read is zero or empty.
struct Input {
  const uint8_t* data;
  size_t size;
  uint8_t byte() {
    if (size == 0) return 0;
    --size;
    return *data++;
  }
  std::string bytes(size_t n) {
    n = std::min(n, size);
    std::string out(reinterpret_cast<const char*>(data), n);
    data += n;
    size -= n;
    return out;
  }
};

void addHeader(gw::extproc::core::HeaderMap* map, std::string key, std::string value, bool raw) {
  auto* h = map->add_headers();
  h->set_key(std::move(key));
  raw ? h->set_raw_value(std::move(value)) : h->set_value(std::move(value));
}

std::string backend(std::string_view adapter) {
  return R"(filter_metadata { key: "ostrel.inference" value { fields { key: "adapter" value { string_value: ")" +
         std::string(adapter) + R"(" } } } })";
}

std::string listener(bool bodyModelRouting) {
  return std::string(R"(filter_metadata { key: "ostrel.inference.policy" value { fields { key: "body_model_routing" )"
                     R"(value { bool_value: )") +
         (bodyModelRouting ? "true" : "false") +
         R"( } } fields { key: "pii" value { string_value: "{\"Scope\":\"both\",\"Detectors\":[{\"Name\":\"email\"},)"
         R"({\"Name\":\"ssn\",\"Action\":\"block\"}]}" } } } })";
}

pb::ProcessingRequest firstHeaders(uint8_t role) {
  pb::ProcessingRequest r;
  auto* map = r.mutable_request_headers()->mutable_headers();
  auto& attrs = *(*r.mutable_attributes())["envoy.filters.http.ext_proc"].mutable_fields();
  switch (role % 4) {
    case 0: {
      // The served endpoint for three inputs in four, so that the body
      // phases mostly run admitted; another method or path otherwise.
      const bool other = (role & 0xc0) == 0xc0;
      addHeader(map, ":method", other && (role & 0x08) ? "GET" : "POST", true);
      addHeader(map, ":path", other && !(role & 0x08) ? "/v1/files" : "/v1/chat/completions", true);
      addHeader(map, "x-forwarded-client-cert", "URI=spiffe://td/ap/a/ns/b/svc/c", true);
      if (role & 0x10) addHeader(map, "x-inference-specialization", "fast", true);
      attrs["xds.listener_metadata"].set_string_value(listener(role & 0x20));
      break;
    }
    case 1:
    case 2:
      addHeader(map, "x-ai-request-id", "rid", true);
      if (role & 0x10) addHeader(map, "x-envoy-attempt-count", "2", true);
      attrs["xds.upstream_host_metadata"].set_string_value("NULL");
      attrs["xds.cluster_metadata"].set_string_value(backend(role % 4 == 1 ? "openai" : "gemini"));
      attrs["xds.cluster_name"].set_string_value("c");
      attrs["xds.listener_metadata"].set_string_value(listener(false));
      break;
    default:
      r.clear_request_headers();
  }
  return r;
}

pb::ProcessingRequest next(Input& in) {
  const uint8_t kind = in.byte();
  std::string payload = in.bytes(in.byte());
  const bool end = (kind & 0x10) == 0;
  pb::ProcessingRequest r;
  switch (kind % 7) {
    case 0: {
      auto* map = r.mutable_request_headers()->mutable_headers();
      addHeader(map, "x-forwarded-client-cert", payload, kind & 0x20);
      (*(*r.mutable_attributes())["e"].mutable_fields())["xds.cluster_metadata"].set_string_value(payload);
      break;
    }
    case 1:
      r.mutable_request_body()->set_body(std::move(payload));
      r.mutable_request_body()->set_end_of_stream(end);
      break;
    case 2: {
      // A chat request around the payload, so that translation gets past
      // the body's shape more often than not.
      std::string content;
      for (char c : payload) content += (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) ? ' ' : c;
      r.mutable_request_body()->set_body(R"({"model":")" + std::string(kind & 0x20 ? "auto" : "m") + R"(","stream":)" +
                                         (kind & 0x40 ? "true" : "false") +
                                         R"(,"messages":[{"role":"user","content":")" + content + R"("}]})");
      r.mutable_request_body()->set_end_of_stream(true);
      break;
    }
    case 3: {
      auto* map = r.mutable_response_headers()->mutable_headers();
      const size_t cut = payload.find('\n');
      addHeader(map, ":status", payload.substr(0, cut), kind & 0x20);
      static const char* const types[] = {"application/json", "text/event-stream", "text/event-stream; charset=utf-8",
                                          "TEXT/EVENT-STREAM"};
      addHeader(map, "content-type", types[(kind >> 6) & 3], true);
      break;
    }
    case 4:
    case 5:
      r.mutable_response_body()->set_body(std::move(payload));
      r.mutable_response_body()->set_end_of_stream(end);
      break;
    default:
      r.mutable_request_trailers();
  }
  return r;
}

void checkAnswer(const pb::ProcessingRequest& m, const pb::ProcessingResponse& a) {
  using Resp = pb::ProcessingResponse;
  if (a.has_immediate_response()) {
    // A response phase refuses only to withhold an answer the policy cannot
    // scan, with 502.
    check(m.has_request_headers() || m.has_request_body() ||
              (m.has_response_body() && a.immediate_response().status().code() == 502),
          "refusal of a response phase", a);
    const std::string& body = a.immediate_response().body();
    check(body.starts_with(R"({"error":{"message":")") && gw::json::Valid(body), "refusal without an envelope", a);
    return;
  }
  switch (m.request_case()) {
    case pb::ProcessingRequest::kRequestHeaders:
      check(a.response_case() == Resp::kRequestHeaders, "request headers answered with another kind", a);
      break;
    case pb::ProcessingRequest::kRequestBody: {
      check(a.response_case() == Resp::kRequestBody, "request body answered with another kind", a);
      const auto& common = a.request_body().response();
      if (common.has_body_mutation()) {
        const auto& set = common.header_mutation().set_headers();
        check(set.size() > 0 && set[0].header().key() == "content-length" &&
                  set[0].header().raw_value() == std::to_string(common.body_mutation().body().size()),
              "replaced body without its length", a);
      }
      break;
    }
    case pb::ProcessingRequest::kResponseHeaders:
      check(a.response_case() == Resp::kResponseHeaders, "response headers answered with another kind", a);
      break;
    case pb::ProcessingRequest::kResponseBody:
      check(a.response_case() == Resp::kResponseBody, "response body answered with another kind", a);
      break;
    default:
      check(a.response_case() == Resp::RESPONSE_NOT_SET, "trailers answered", a);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in{data, size};
  Exchange d(gateway());
  const uint8_t role = in.byte();
  const uint8_t endKind = in.byte();
  const pb::ProcessingRequest first = firstHeaders(role);
  if (first.has_request_headers()) {
    auto a = d.Handle(first);
    check(a.ok(), "handle failed", pb::ProcessingResponse());
    checkAnswer(first, *a);
  }
  for (int i = 0; i < 64 && in.size > 0; ++i) {
    const pb::ProcessingRequest m = next(in);
    auto a = d.Handle(m);
    check(a.ok(), "handle failed", pb::ProcessingResponse());
    checkAnswer(m, *a);
  }
  const gw::Error ends[] = {ErrEndOfStream(), gw::ErrCanceled(), gw::Error("recv: connection reset")};
  d.Finish(ends[endKind % 3]);
  d.Finish(ends[endKind % 3]);
  return 0;
}
