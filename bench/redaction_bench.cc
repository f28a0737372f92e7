// The daemon's own time for a refused "up " of up to 1 MiB (the largest
// request): the check that refuses it and the redaction of its error for the
// log. Redaction is run on errors of three shapes: the check's own (short),
// a tool's that quotes a line of the configuration, and a long one that
// quotes nothing; and on a configuration made to have as many distinct
// lengths of part as 1 MiB allows, the worst case of the look-up by hash.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "tunnel/conf.h"
#include "tunnel/redaction.h"

namespace {

constexpr std::int64_t MIN_BYTES = 1 << 10;
constexpr std::int64_t MAX_BYTES = 1 << 20;

// A configuration in request form (lines joined by backslash and "n") of
// about `size` bytes, refused: an MTU that no utun takes and, past 64 peers,
// more peers than "up " takes.
std::string many_peers_request(std::size_t size) {
  std::string text =
      "[Interface]\\nPrivateKey = yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=\\n"
      "Address = 10.66.0.2/32, fd00:66::2/128\\nDNS = 10.66.0.1, 10.66.0.2\\nMTU = 1\\n";
  for (int i = 0; text.size() < size; ++i) {
    const std::string n = std::to_string(i);
    text += "\\n[Peer]\\n# peer " + n + "\\nPublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZq" + n +
            "=\\nAllowedIPs = 10." + std::to_string(i % 250) + ".0.0/16, fd00:" + n + "::/64\\n" +
            "Endpoint = [2001:db8::" + n + "]:51820\\nPersistentKeepalive = 25";
  }
  return text;
}

// Lines of every length from short to long: each length a part of its own.
std::string many_lengths_request(std::size_t size) {
  std::string text = "[Interface]\\nAddress = 10.66.0.2/32\\n[Peer]";
  for (std::size_t n = 1; text.size() < size; ++n) text += "\\nX = " + std::string(n, 'a');
  return text;
}

std::string refusal_of(const std::string& request) {
  const zelto::Status checked = zelto::check_conf(zelto::unescape_request(request));
  if (checked.ok()) std::abort();  // the benchmark would measure something else
  return checked.error();
}

void set_size(benchmark::State& state, std::size_t size) {
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(size));
  state.SetComplexityN(static_cast<std::int64_t>(size));
}

// What the daemon does for a refused "up ": check, refuse, redact for the log.
void refused_up(benchmark::State& state) {
  const std::string request = many_peers_request(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    const zelto::Status checked = zelto::check_conf(zelto::unescape_request(request));
    benchmark::DoNotOptimize(zelto::redacted_error(checked.error(), request));
  }
  set_size(state, request.size());
}

void redact_check_error(benchmark::State& state) {
  const std::string request = many_peers_request(static_cast<std::size_t>(state.range(0)));
  const std::string error = refusal_of(request);
  for (auto _ : state) benchmark::DoNotOptimize(zelto::redacted_error(error, request));
  set_size(state, request.size());
}

// As wg refuses a line: the error quotes it, here the last peer's key line.
void redact_quoted_line(benchmark::State& state) {
  const std::string request = many_peers_request(static_cast<std::size_t>(state.range(0)));
  const std::size_t key = request.rfind("PublicKey");
  const std::string line = request.substr(key, request.find("\\n", key) - key);
  const std::string error = "wg setconf: Line unrecognized: `" + line + "'\nConfiguration parsing error";
  for (auto _ : state) benchmark::DoNotOptimize(zelto::redacted_error(error, request));
  set_size(state, request.size());
}

// An error longer than the log shows and quoting nothing: every position read.
void redact_long_error(benchmark::State& state) {
  const std::string request = many_peers_request(static_cast<std::size_t>(state.range(0)));
  std::string error;
  while (error.size() < 4 * zelto::MAX_REDACTED_INPUT) error += "wireguard-go: cannot open the device; ";
  for (auto _ : state) benchmark::DoNotOptimize(zelto::redacted_error(error, request));
  set_size(state, request.size());
}

void redact_many_lengths(benchmark::State& state) {
  const std::string request = many_lengths_request(static_cast<std::size_t>(state.range(0)));
  const std::string error(4 * zelto::MAX_REDACTED_INPUT, 'a');
  for (auto _ : state) benchmark::DoNotOptimize(zelto::redacted_error(error, request));
  set_size(state, request.size());
}

}  // namespace

BENCHMARK(refused_up)->RangeMultiplier(4)->Range(MIN_BYTES, MAX_BYTES)->Complexity(benchmark::oN)->Unit(benchmark::kMillisecond);
BENCHMARK(redact_check_error)->RangeMultiplier(4)->Range(MIN_BYTES, MAX_BYTES)->Complexity(benchmark::oN)->Unit(benchmark::kMillisecond);
BENCHMARK(redact_quoted_line)->RangeMultiplier(4)->Range(MIN_BYTES, MAX_BYTES)->Complexity(benchmark::oN)->Unit(benchmark::kMillisecond);
BENCHMARK(redact_long_error)->RangeMultiplier(4)->Range(MIN_BYTES, MAX_BYTES)->Complexity(benchmark::oN)->Unit(benchmark::kMillisecond);
BENCHMARK(redact_many_lengths)->RangeMultiplier(4)->Range(MIN_BYTES, MAX_BYTES)->Complexity(benchmark::oN)->Unit(benchmark::kMillisecond);
