#pragma once

// The resource that identifies this process on every exported metric and
// span, and the instrumentation scope both are recorded under.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/error.h"

namespace gw::telemetry {

// The service name used when New is given none.
inline constexpr std::string_view kDefaultServiceName = "ostrel-inference-gateway";

// The instrumentation scope shared by the meter and the tracer: the code
// base, no version. Exposed as `otel_scope_name` on every Prometheus series.
inline constexpr std::string_view kInstrumentationScope = "ostrel-inference-gateway";

// Attribute values longer than this are cut (a byte cut).
inline constexpr size_t kMaxResourceValue = 128;

// Resource is an immutable set of string attributes, one value per key,
// kept in ascending key order.
class Resource {
 public:
  using Attribute = std::pair<std::string, std::string>;

  Resource() = default;
  // On a repeated key the later value wins.
  explicit Resource(std::vector<Attribute> attributes);

  const std::vector<Attribute>& attributes() const { return attributes_; }
  std::optional<std::string_view> Get(std::string_view key) const;

  // `base` with every attribute of `over` added; `over` wins a clash.
  static Resource Merge(const Resource& base, const Resource& over);

  friend bool operator==(const Resource&, const Resource&) = default;

 private:
  std::vector<Attribute> attributes_;
};

// Looks an environment variable up; absent when unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The process environment.
EnvLookup ProcessEnv();

// The default resource: the telemetry core's own identification
// (`telemetry.sdk.*`), `service.name` "unknown_service", then the
// attributes of OTEL_RESOURCE_ATTRIBUTES (comma-separated key=value pairs,
// values percent-decoded), then OTEL_SERVICE_NAME as `service.name`. A
// malformed OTEL_RESOURCE_ATTRIBUTES is discarded whole and reported to
// `report` (when given).
Resource DefaultResource(const EnvLookup& env, const std::function<void(const Error&)>& report = nullptr);

// `service.name`, `service.version` and `service.commit` (each "unset" when
// empty and cut to 128 bytes) merged over the default resource, so these
// three win a clash with the environment.
Resource ServiceResource(std::string_view service, std::string_view version, std::string_view commit,
                         const EnvLookup& env, const std::function<void(const Error&)>& report = nullptr);

}  // namespace gw::telemetry
