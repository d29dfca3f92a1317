#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "errors/error.h"
#include "providers/provider.h"

namespace gw::providers {

// ErrNoAdapter is returned (wrapped) by Get for a provider name that has no
// adapter. Compare with gw::Is, never by text.
const Error& ErrNoAdapter();

// AdapterSource finds the adapter serving a provider. Registry is the
// production source; tests may substitute their own.
class AdapterSource {
 public:
  virtual ~AdapterSource() = default;
  virtual Result<std::shared_ptr<const Adapter>> Get(std::string_view name) const = 0;
};

// Registry maps provider names to adapters. It is filled once at start-up
// and only read afterwards, so lookups take no lock; Register must not run
// concurrently with Get.
class Registry final : public AdapterSource {
 public:
  // Stores `adapter` under its own Name(), replacing any adapter registered
  // earlier under that name. A null adapter is ignored.
  void Register(std::shared_ptr<const Adapter> adapter);

  // Exact, case-sensitive lookup. An unknown name yields
  // "providers: get \"<name>\": no adapter registered for provider",
  // wrapping ErrNoAdapter().
  Result<std::shared_ptr<const Adapter>> Get(std::string_view name) const override;

  // The registered names, in no particular order.
  std::vector<std::string> Names() const;

 private:
  std::unordered_map<std::string, std::shared_ptr<const Adapter>> adapters_;
};

// A new, empty registry.
std::shared_ptr<Registry> NewRegistry();

}  // namespace gw::providers
