#include "support/diagnostic.hpp"

#include <unistd.h>

#include <string>

#include "support/fd.hpp"

namespace support {

void diagnostic(std::string_view line) {
  std::string text;
  text.reserve(line.size() + 1);
  text.append(line);
  text += '\n';
  // Dropped when it fails, as said above: there is no one left to tell.
  (void)write_fully(STDERR_FILENO, text);
}

}  // namespace support
