#include "base/os_error.h"

#include <cerrno>
#include <cstring>

namespace zelto {
namespace {

// glibc's strerror_r returns char* (GNU) unless asked for the XSI form; take both.
[[maybe_unused]] const char* message_from(int /*rc*/, const char* buffer) { return buffer; }
[[maybe_unused]] const char* message_from(const char* message, const char* /*buffer*/) { return message; }

}  // namespace

std::string os_error(int err) {
  char buffer[256] = {};
  const char* message = message_from(strerror_r(err, buffer, sizeof buffer), buffer);
  return std::string(message) + " (os error " + std::to_string(err) + ")";
}

Error errno_error(int err) { return {os_error(err), err == ENOENT ? ErrorKind::absent : ErrorKind::failed}; }

}  // namespace zelto
