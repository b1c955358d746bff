#pragma once

// The one text form of operating-system failures.

#include <cerrno>
#include <string>

namespace support {

// "<strerror text> (os error N)": the one form in which operating-system
// failures are reported, so messages read the same wherever they surface.
std::string os_error(int errnum);

// os_error(errno), read at the moment of the call.
inline std::string last_os_error() { return os_error(errno); }

}  // namespace support
