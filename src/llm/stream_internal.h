#pragma once

#include <cstddef>
#include <string_view>

namespace gw::llm {

// Where the first event separator at or after `from` starts and how long it
// is ("\r\n\r\n" or "\n\n"); pos is npos when there is none. Searching from
// a later offset gives the same answer as searching from 0 as long as no
// separator starts before `from`.
struct SeparatorAt {
  size_t Pos;
  size_t Len;
};
SeparatorAt FindSeparator(std::string_view data, size_t from);

}  // namespace gw::llm
