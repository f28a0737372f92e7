#include "tunnel/redaction.h"

#include <algorithm>

#include "base/text.h"
#include "tunnel/conf.h"

namespace zelto {
namespace {

constexpr std::string_view HIDDEN_MARK = "[hidden]";

std::string without_white_space(std::string_view text) {
  std::string out;
  for (const std::string_view word : split_white_space(text)) out += word;
  return out;
}

void add_part(std::vector<std::string>& parts, std::string_view part) {
  part = trim(part);
  if (part.size() >= MIN_HIDDEN_LENGTH) parts.emplace_back(part);
  if (std::string compact = without_white_space(part); compact.size() >= MIN_HIDDEN_LENGTH) {
    parts.push_back(std::move(compact));
  }
}

void add_value(std::vector<std::string>& parts, std::string_view value) {
  add_part(parts, value);
  for (std::size_t comma; (comma = value.find(',')) != std::string_view::npos; value.remove_prefix(comma + 1)) {
    add_part(parts, value.substr(0, comma));
  }
  add_part(parts, value);
}

// The line as written and as wg reads it, and its value as the daemon and
// wg read it; a value is also taken whole up to the line's end, comment and
// all, as a tool that does not know comments would quote it.
void add_line(std::vector<std::string>& parts, std::string_view line) {
  const ConfLine read = classify_line(line);
  add_part(parts, line);
  add_part(parts, line.substr(0, line.find('#')));
  if (const std::size_t eq = line.find('='); eq != std::string_view::npos) add_value(parts, line.substr(eq + 1));
  if (!read.has_equals) return;
  add_value(parts, read.value);
  add_value(parts, read.compact_value);
}

}  // namespace

std::vector<std::string> configuration_parts(std::string_view config) {
  std::vector<std::string> parts;
  for (std::size_t start = 0;;) {
    const std::size_t end = config.find("\\n", start);
    add_line(parts, config.substr(start, end - start));
    if (end == std::string_view::npos) break;
    start = end + 2;
  }
  std::sort(parts.begin(), parts.end());
  parts.erase(std::unique(parts.begin(), parts.end()), parts.end());
  return parts;
}

std::string redacted(std::string_view text, const std::vector<std::string>& hidden) {
  std::vector<std::string_view> longest_first(hidden.begin(), hidden.end());
  std::erase_if(longest_first, [](std::string_view h) { return h.empty(); });
  std::stable_sort(longest_first.begin(), longest_first.end(),
                   [](std::string_view a, std::string_view b) { return a.size() > b.size(); });
  std::string out;
  std::size_t i = 0;
  while (i < text.size() && i < MAX_REDACTED_INPUT) {
    // Matched against the whole text, so that a part beginning within the
    // bytes read is hidden whole.
    const std::string_view rest = text.substr(i);
    const auto match = std::find_if(longest_first.begin(), longest_first.end(),
                                    [&](std::string_view h) { return rest.starts_with(h); });
    if (match != longest_first.end()) {
      out += HIDDEN_MARK;
      i += match->size();
    } else {
      out.push_back(text[i++]);
    }
  }
  if (i < text.size()) out += "...";
  return out;
}

std::string redacted_error(std::string_view error, std::string_view config) {
  if (config.empty()) return std::string(error);
  return redacted(error, configuration_parts(config));
}

}  // namespace zelto
