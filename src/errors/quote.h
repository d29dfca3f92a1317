#pragma once

#include <string>
#include <string_view>

namespace gw {

// Quote renders `s` as a double-quoted literal the way error texts show
// paths, names and values: quotes and backslashes escaped, \a \b \f \n \r
// \t \v for those controls, other control and non-printable characters as
// \xNN (bytes below U+0080 and invalid UTF-8), \uNNNN or \UNNNNNNNN.
// Printable non-ASCII characters are kept as they are.
std::string Quote(std::string_view s);

// Errno text in the form the operating system reports it, such as
// "no such file or directory" (lower case, as error texts are).
std::string ErrnoText(int err);

}  // namespace gw
