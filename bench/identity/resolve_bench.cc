// Resolving the caller of one downstream stream from the client-certificate
// header Envoy forwards: one entry as Envoy writes it (its own identity,
// the certificate hash, a quoted subject and the caller's URI), a value
// with two hops, and the URI step on its own.
#include <benchmark/benchmark.h>

#include <string>

#include "identity/resolver.h"

namespace {

const std::string kHash = "4b1c8e0d2f6a9b3c7e5d1a0f8c2b6e4d9a7c3f1e5b8d0a2c6f4e9b1d3a7c5e8f";

std::string envoyEntry(const std::string& service) {
  return "By=spiffe://cluster.local/ns/gateway/sa/inference-gateway;Hash=" + kHash + R"(;Subject="CN=)" + service +
         R"(,OU=payments,O=Example Corp\, Inc.,L=Berlin,C=DE")" +
         ";URI=spiffe://cluster.local/ap/eu-west/ns/payments/svc/" + service;
}

// The headers a downstream request-headers message typically carries.
gw::identity::Headers requestHeaders(std::string xfcc) {
  return {{":authority", "gateway.internal"},
          {":method", "POST"},
          {":path", "/v1/chat/completions"},
          {":scheme", "https"},
          {"content-type", "application/json"},
          {"user-agent", "OpenAI/Python 1.54.0"},
          {"x-forwarded-client-cert", std::move(xfcc)},
          {"x-forwarded-proto", "https"},
          {"x-request-id", "5f0c6b2e-8a1d-4e3f-9b7c-2d4a6e8f0b1c"}};
}

void run(benchmark::State& state, const gw::identity::Headers& headers) {
  const gw::identity::Resolver resolver = gw::identity::NewResolver(gw::identity::Config{});
  for (auto _ : state) {
    auto got = resolver.Resolve(headers);
    if (!got.ok()) {
      state.SkipWithError(got.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(got);
  }
}

void BM_ResolveEnvoyEntry(benchmark::State& state) { run(state, requestHeaders(envoyEntry("checkout"))); }
BENCHMARK(BM_ResolveEnvoyEntry);

void BM_ResolveTwoHops(benchmark::State& state) {
  run(state, requestHeaders(envoyEntry("edge-proxy") + "," + envoyEntry("checkout")));
}
BENCHMARK(BM_ResolveTwoHops);

// The URI step alone (RFC 3986 parse, percent-decoding, segment pairs), to
// tell it apart from the header scan.
void BM_ParseSPIFFEURI(benchmark::State& state) {
  const std::string uri = "spiffe://cluster.local/ap/eu-west/ns/payments/svc/checkout";
  for (auto _ : state) benchmark::DoNotOptimize(gw::identity::internal::parseSPIFFEURI(uri));
}
BENCHMARK(BM_ParseSPIFFEURI);

}  // namespace

BENCHMARK_MAIN();
