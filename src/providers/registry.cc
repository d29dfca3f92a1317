/*
 * Keeps a map from provider name to adapter: Register stores each adapter under the name it
 * reports, Get looks one up by that exact name and wraps the shared ErrNoAdapter error on a miss,
 * and Names lists the keys.
 */
#include "providers/registry.h"

#include <utility>

#include "errors/quote.h"

namespace gw::providers {

const Error& ErrNoAdapter() {
  // A function-local static yields one Error instance, so every wrapped miss from Get refers to
  // the same sentinel.
  static const Error err("no adapter registered for provider");
  return err;
}

void Registry::Register(std::shared_ptr<const Adapter> adapter) {
  if (!adapter) return;
  std::string name(adapter->Name());
  adapters_.insert_or_assign(std::move(name), std::move(adapter));
}

Result<std::shared_ptr<const Adapter>> Registry::Get(std::string_view name) const {
  auto it = adapters_.find(std::string(name));
  if (it == adapters_.end()) {
    return Error::Wrap("providers: get " + Quote(name), ErrNoAdapter());
  }
  return it->second;
}

std::vector<std::string> Registry::Names() const {
  std::vector<std::string> names;
  names.reserve(adapters_.size());
  for (const auto& [name, adapter] : adapters_) names.push_back(name);
  return names;
}

std::shared_ptr<Registry> NewRegistry() { return std::make_shared<Registry>(); }

}  // namespace gw::providers
