#include "control/client.h"

#include <cstdio>
#include <optional>

#include "base/text.h"
#include "control/protocol.h"
#include "control/status.h"
#include "tunnel/conf.h"

namespace zelto {
namespace {

constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";

std::string at_line(std::size_t line_number, std::string_view what) {
  return "line " + std::to_string(line_number) + ": " + std::string(what);
}

// Why one line (without its line feed) cannot travel in the request form.
std::optional<std::string> line_refusal(std::string_view line, bool ends_in_lf) {
  if (!is_valid_utf8(line)) return "not valid UTF-8; the daemon drops a request that is not";
  if (line.find('\0') != std::string_view::npos) return "holds a NUL byte";
  // A CR right before the line feed goes with it on the daemon's side; any
  // other CR would reach wg inside the line.
  if (ends_in_lf && !line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.find('\r') != std::string_view::npos) {
    return "holds a carriage return that does not end the line (old Mac line endings?)";
  }
  if (line.find("\\n") != std::string_view::npos) {
    return "holds a backslash followed by \"n\", which the daemon would turn into a line break";
  }
  return std::nullopt;
}

// Lines that change nothing that wg loads or the daemon applies: comments and
// the lines the daemon drops. They are not sent, so they cannot stop a send.
bool left_out(std::string_view line) {
  const LineKind kind = classify_line(line).kind;
  return kind == LineKind::comment || kind == LineKind::dropped;
}

// The lines of `text` that are sent, each with its own line ending, or why
// one of them cannot be (naming it by its number in `text`).
Result<std::string> kept_lines(std::string_view text) {
  std::string kept;
  std::size_t line_number = 1;
  for (std::size_t start = 0; start < text.size(); ++line_number) {
    const std::size_t lf = text.find('\n', start);
    const bool ends_in_lf = lf != std::string_view::npos;
    const std::size_t end = ends_in_lf ? lf : text.size();
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (left_out(line)) continue;
    if (auto why = line_refusal(line, ends_in_lf)) return Error{at_line(line_number, *why)};
    kept += line;
    if (ends_in_lf) kept += '\n';
  }
  return kept;
}

std::string unexpected(std::string_view reply) {
  constexpr std::size_t shown = 200;
  std::string text = "unexpected reply from the daemon: ";
  text += reply.substr(0, shown);
  if (reply.size() > shown) text += "...";
  return text;
}

bool take(std::string_view& s, std::string_view literal) {
  if (s.substr(0, literal.size()) != literal) return false;
  s.remove_prefix(literal.size());
  return true;
}

bool take_number(std::string_view& s, std::uint64_t& out) {
  std::size_t digits = 0;
  while (digits < s.size() && s[digits] >= '0' && s[digits] <= '9') ++digits;
  unsigned long long value = 0;
  if (digits == 0 || !parse_unsigned(s.substr(0, digits), UINT64_MAX, value)) return false;
  out = value;
  s.remove_prefix(digits);
  return true;
}

// The body of a JSON string as the daemon writes it: only \" and \\ escaped.
std::optional<std::string> unescape_json_body(std::string_view body) {
  std::string text;
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '"') return std::nullopt;
    if (body[i] == '\\') {
      if (++i == body.size() || (body[i] != '"' && body[i] != '\\')) return std::nullopt;
    }
    text += body[i];
  }
  return text;
}

std::string with_unit(double value, const char* unit) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, value < 9.95 ? "%.1f %s" : "%.0f %s", value, unit);
  return buffer;
}

std::string two_units(std::uint64_t big, const char* big_unit, std::uint64_t small, const char* small_unit) {
  std::string text = std::to_string(big);
  text.append(" ").append(big_unit);
  if (small != 0) text.append(" ").append(std::to_string(small)).append(" ").append(small_unit);
  return text;
}

}  // namespace

Result<std::string> up_request(std::string_view conf_text) {
  if (conf_text.starts_with(UTF8_BOM)) conf_text.remove_prefix(UTF8_BOM.size());
  if (conf_text.empty()) return Error{"the file is empty"};
  const Result<std::string> kept = kept_lines(conf_text);
  if (!kept.ok()) return kept.failure();
  if (kept.value().empty()) {
    return Error{"the file holds nothing to send: only comments and lines that the daemon drops (hooks, SaveConfig)"};
  }
  std::string line = "up ";
  line.reserve(kept.value().size() + kept.value().size() / 8 + 5);
  for (const char c : kept.value()) {
    if (c == '\n') {
      line += "\\n";
    } else {
      line += c;
    }
  }
  // The daemon trims the request line; a line break after the white space
  // keeps it, and a final line break changes no line.
  if (trim(line).size() != line.size()) line += "\\n";
  if (line.size() > MAX_REQUEST_BYTES) {
    return Error{"the request line would be " + std::to_string(line.size()) +
                 " bytes, more than the daemon's limit of " + std::to_string(MAX_REQUEST_BYTES)};
  }
  return line;
}

Status parse_ok_reply(std::string_view reply) {
  if (reply == OK_REPLY) return Ok{};
  std::string_view body = reply;
  if (take(body, R"({"ok":false,"error":")") && body.size() >= 2 && body.substr(body.size() - 2) == "\"}") {
    body.remove_suffix(2);
    if (auto text = unescape_json_body(body)) return Error{*text};
  }
  return Error{unexpected(reply)};
}

Result<TunnelStatus> parse_status_reply(std::string_view reply) {
  if (reply == TUNNEL_DOWN_REPLY) return TunnelStatus{};
  TunnelStatus status{true, 0, 0, 0};
  std::string_view s = reply;
  if (take(s, R"({"up":true,"handshake":)") && take_number(s, status.handshake) && take(s, R"(,"rx":)") &&
      take_number(s, status.rx) && take(s, R"(,"tx":)") && take_number(s, status.tx) && take(s, "}") && s.empty()) {
    return status;
  }
  return Error{unexpected(reply)};
}

Result<KillSwitchStatus> parse_kill_switch_reply(std::string_view reply) {
  for (const bool on : {false, true}) {
    for (const bool blocking : {false, true}) {
      const std::string shape = std::string("{\"on\":") + (on ? "true" : "false") +
                                ",\"blocking\":" + (blocking ? "true" : "false") + "}";
      if (reply == shape) return KillSwitchStatus{on, blocking};
    }
  }
  return Error{unexpected(reply)};
}

std::string kill_switch_line(const KillSwitchStatus& status) {
  if (status.on) return status.blocking ? "kill switch on · blocking" : "kill switch on · not blocking (no tunnel yet)";
  return status.blocking ? "kill switch off · still blocking" : "kill switch off";
}

std::string format_bytes(std::uint64_t bytes) {
  static constexpr const char* units[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  if (bytes < 1024) return std::to_string(bytes) + " B";
  double value = static_cast<double>(bytes) / 1024;
  std::size_t unit = 0;
  // Move up while the shown number would read 1024 or more after rounding.
  while (value >= 1023.5 && unit + 1 < std::size(units)) {
    value /= 1024;
    ++unit;
  }
  return with_unit(value, units[unit]);
}

std::string format_duration(std::uint64_t seconds) {
  constexpr std::uint64_t minute = 60, hour = 60 * minute, day = 24 * hour;
  if (seconds < minute) return std::to_string(seconds) + " s";
  if (seconds < hour) return two_units(seconds / minute, "min", seconds % minute, "s");
  if (seconds < day) return two_units(seconds / hour, "h", seconds % hour / minute, "min");
  return two_units(seconds / day, "d", seconds % day / hour, "h");
}

std::string status_line(const TunnelStatus& status, std::uint64_t now) {
  if (!status.up) return "down";
  std::string line = "up · ";
  if (status.handshake == 0) {
    line += "no handshake yet";
  } else {
    line += "handshake " + format_duration(now > status.handshake ? now - status.handshake : 0) + " ago";
  }
  return line + " · received " + format_bytes(status.rx) + " · sent " + format_bytes(status.tx);
}

}  // namespace zelto
