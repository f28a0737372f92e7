#pragma once

#include <string_view>

#include "result.h"

namespace zelto {

// Brings a tunnel up from the text after "up " (request form). Tears any
// earlier tunnel down first; nothing is rolled back on failure.
Status up(std::string_view request_text);

}  // namespace zelto
