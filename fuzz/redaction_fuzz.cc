// The redaction of an "up " error for the log. The input is a configuration
// in request form and an error text, split at the first byte 0x01. What
// `redacted` shows must be what the plain search shows (every part tried at
// every position, the longest first), and no part of the configuration it
// hides may be shown when the error quotes it alone.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "base/text.h"
#include "checks.h"
#include "tunnel/redaction.h"

namespace {

// The plain search, slow and obviously right.
std::string plain_redacted(std::string_view text, const std::vector<std::string>& hidden) {
  std::vector<std::string> longest_first = hidden;
  std::erase_if(longest_first, [](const std::string& h) { return h.empty(); });
  std::stable_sort(longest_first.begin(), longest_first.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  std::string out;
  std::size_t i = 0;
  while (i < text.size() && i < zelto::MAX_REDACTED_INPUT) {
    const auto match = std::find_if(longest_first.begin(), longest_first.end(),
                                    [&](const std::string& h) { return text.substr(i).starts_with(h); });
    if (match != longest_first.end()) {
      out += "[hidden]";
      i += match->size();
    } else {
      out.push_back(text[i++]);
    }
  }
  if (i < text.size()) out += "...";
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::bytes_of(data, size);
  const std::size_t split = input.find('\x01');
  if (split == std::string_view::npos) return 0;
  const std::string_view config = input.substr(0, split);
  const std::string_view error = input.substr(split + 1);
  // Request lines are UTF-8 (the daemon drops any other line).
  if (!zelto::is_valid_utf8(config)) return 0;
  const std::vector<std::string> parts = zelto::configuration_parts(config);
  const std::string shown = zelto::redacted(error, parts);
  FUZZ_CHECK(shown == plain_redacted(error, parts));
  FUZZ_CHECK(shown == zelto::redacted_error(error, config) || config.empty());
  // An error that is one part of the configuration, as a tool quoting one
  // value would give it, shows nothing of it.
  for (const std::string& part : parts) {
    if (part.size() <= zelto::MAX_REDACTED_INPUT) FUZZ_CHECK(zelto::redacted(part, parts) == "[hidden]");
  }
  return 0;
}
