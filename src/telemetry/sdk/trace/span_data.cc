/*
 * Converts wall-clock times to Unix nanoseconds and maintains the size-limited attribute lists
 * carried by spans, events and links.
 */
#include "telemetry/sdk/trace/span_data.h"

namespace gw::telemetry {

uint64_t UnixNano(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  return ns > 0 ? static_cast<uint64_t>(ns) : 0;
}

void Attributes::Set(std::string_view key, AttrValue value, size_t limit) {
  for (Attribute& a : Items) {
    // An existing key is replaced even when the list is at its limit; only new keys can be
    // dropped.
    if (a.Key == key) {
      a.Value = std::move(value);
      return;
    }
  }
  if (Items.size() >= limit) {
    ++Dropped;
    return;
  }
  Items.push_back(Attribute{std::string(key), std::move(value)});
}

const AttrValue* Attributes::Find(std::string_view key) const {
  for (const Attribute& a : Items)
    if (a.Key == key) return &a.Value;
  return nullptr;
}

}  // namespace gw::telemetry
