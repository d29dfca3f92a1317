// Feeds arbitrary text as each metadata attribute Envoy sends, as a text
// value (the protocol-buffers text form of Envoy's Metadata message) and,
// when it parses, as a Struct: the readers must not crash, a text that does
// not parse strictly must count as no metadata, and what they read must
// agree with one another.

#include <google/protobuf/io/tokenizer.h>
#include <google/protobuf/text_format.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "extproc/headers.h"

using namespace gw::extproc;

namespace {

class Silent final : public google::protobuf::io::ErrorCollector {
 public:
  void AddError(int, google::protobuf::io::ColumnNumber, const std::string&) override {}
  void AddWarning(int, google::protobuf::io::ColumnNumber, const std::string&) override {}
};

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  Attributes attrs;
  auto& entry = attrs["envoy.filters.http.ext_proc"];
  for (std::string_view name :
       {kUpstreamHostMetadataAttr, kClusterMetadataAttr, kListenerMetadataAttr, kClusterNameAttr}) {
    (*entry.mutable_fields())[std::string(name)].set_string_value(text);
  }

  core::Metadata parsed;
  Silent silent;
  google::protobuf::TextFormat::Parser strict;
  strict.RecordErrorsTo(&silent);
  const bool parses = !text.empty() && text != "NULL" && strict.ParseFromString(text, &parsed);

  const auto host = ostrelInferenceMetadata(attrs, kUpstreamHostMetadataAttr);
  const auto backend = selectedBackendMetadata(attrs);
  const ProviderMetadata provider = providerFromClusterMetadata(attrs);
  const ListenerPolicy policy = policyFromListenerMetadata(attrs);
  (void)modelFromClusterMetadata(attrs);

  check(hasUpstreamHostAttribute(attrs), "host attribute not seen");
  check(clusterNameFromAttributes(attrs) == text, "cluster name differs from its text");
  check(provider.found == !provider.adapter.empty(), "found disagrees with the adapter");
  if (!parses) {
    check(!host && !backend && !provider.found && !policy.found, "metadata read from text that does not parse");
  }
  if (parses && parsed.filter_metadata().contains(std::string(kInferenceNamespace))) {
    check(host.has_value() && backend.has_value(), "inference namespace lost");
  }

  // The same metadata as a Struct must read the same.
  if (parses) {
    Attributes asStruct;
    auto& fields = *asStruct["envoy.filters.http.ext_proc"].mutable_fields();
    google::protobuf::Struct fm;
    for (const auto& [ns, value] : parsed.filter_metadata())
      (*fm.mutable_fields())[ns].mutable_struct_value()->CopyFrom(value);
    for (std::string_view name : {kUpstreamHostMetadataAttr, kClusterMetadataAttr, kListenerMetadataAttr}) {
      (*fields[std::string(name)].mutable_struct_value()->mutable_fields())["filter_metadata"]
          .mutable_struct_value()
          ->CopyFrom(fm);
    }
    const ProviderMetadata again = providerFromClusterMetadata(asStruct);
    check(again.adapter == provider.adapter, "Struct and text forms disagree on the adapter");
    const ListenerPolicy policyAgain = policyFromListenerMetadata(asStruct);
    check(policyAgain.found == policy.found && policyAgain.pii == policy.pii &&
              policyAgain.bodyModelRouting == policy.bodyModelRouting,
          "Struct and text forms disagree on the policy");
  }
  return 0;
}
