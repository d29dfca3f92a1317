#pragma once

#include <cstdint>
#include <string>

namespace gw::json {

// Appends `d` in the shortest text that reads back to the same double:
// plain decimal when its magnitude is 0 or within [1e-6, 1e21), exponent
// form otherwise ("1e+21", "1.5e-7": the exponent always signed and without
// leading zeros). Returns false, appending nothing, for NaN and infinities,
// which JSON cannot express.
bool AppendDouble(std::string& out, double d);

// Appends `i` in decimal.
void AppendInt(std::string& out, int64_t i);

}  // namespace gw::json
