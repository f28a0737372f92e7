// The one place where errno becomes an error: its text for people, its kind
// for code.
#pragma once

#include <string>

#include "result.h"

namespace zelto {

// "<system message> (os error N)".
std::string os_error(int err);

// os_error(err) with its kind: ENOENT is `absent`, every other number `failed`.
Error errno_error(int err);

}  // namespace zelto
