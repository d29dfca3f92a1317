/*
 * Stores span attributes as an insertion-ordered list searched linearly, capped by a limit the
 * caller passes on each call.
 */
#include "telemetry/span_data.h"

namespace gw::telemetry {

void Attributes::Set(std::string_view key, AttrValue value, size_t limit) {
  for (Attribute& a : items) {
    if (a.key == key) {
      a.value = std::move(value);
      return;
    }
  }
  // An existing key is overwritten even at the limit; only new keys are refused, and each refusal
  // is counted in dropped.
  if (items.size() >= limit) {
    ++dropped;
    return;
  }
  items.push_back(Attribute{std::string(key), std::move(value)});
}

const AttrValue* Attributes::Find(std::string_view key) const {
  for (const Attribute& a : items)
    if (a.key == key) return &a.value;
  return nullptr;
}

}  // namespace gw::telemetry
