#include "telemetry/sdk/trace/span_data.h"

namespace gw::telemetry {

uint64_t UnixNano(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  return ns > 0 ? static_cast<uint64_t>(ns) : 0;
}

void Attributes::Set(std::string_view key, AttrValue value, size_t limit) {
  for (Attribute& a : items) {
    if (a.key == key) {
      a.value = std::move(value);
      return;
    }
  }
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
