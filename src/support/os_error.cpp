#include "support/os_error.hpp"

#include <cstring>
#include <string>

namespace support {

std::string os_error(int errnum) {
  char buffer[256];
  // GNU strerror_r may return a static string instead of filling the buffer;
  // either way the result is thread-safe, unlike strerror.
  const char* text = strerror_r(errnum, buffer, sizeof buffer);
  return std::string(text) + " (os error " + std::to_string(errnum) + ")";
}

}  // namespace support
