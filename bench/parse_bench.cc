// Parsing throughput of the configuration and the saved state from 1 KiB to
// 16 MiB, with Google Benchmark's O(N) fit for linear growth. A single
// memchr pass over the same bytes is the yardstick: no parser reads less.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "netsettings/state.h"
#include "tunnel/conf.h"

namespace {

// Times each parser beside a bare count of line feeds over text from the same generator, so the
// two rates can be compared size by size. The text is built from numbered, repeating blocks before
// the timed loop starts, which keeps its cost out of the result. After the loop the length
// actually built is reported, as it can differ a little from the one asked for. Stepping by 4
// gives eight sizes.
constexpr std::int64_t MIN_BYTES = 1 << 10;
constexpr std::int64_t MAX_BYTES = 16 << 20;

// Repeats `block(i)` until `size` bytes, cut at a line end.
template <class Block>
std::string text_of_size(std::size_t size, Block block) {
  std::string text;
  text.reserve(size + 256);
  for (int i = 0; text.size() < size; ++i) text += block(i);
  // The last line feed at or before index size ends the text, so it holds at most size + 1 bytes.
  // With none there, npos + 1 wraps to 0 and the text comes out empty.
  text.resize(text.rfind('\n', size) + 1);
  return text;
}

// A configuration of many peers, with every kind of line the parser tells apart.
std::string conf_text(std::size_t size) {
  const std::string head =
      "[Interface]\nPrivateKey = yAup8SN+mJEFao15oed8vzBId+xv2aVTQvLJtJ7mBbs=\n"
      "Address = 10.66.0.2/32, fd00:66::2/128\nDNS = 10.66.0.1, 10.66.0.2\nMTU = 1420\nPostUp = true\n";
  // size must be no less than the head's length, or the unsigned subtraction wraps to a huge
  // target; 1 KiB is enough. The cut may leave the last peer without its final lines.
  return head + text_of_size(size - head.size(), [](int i) {
           const std::string n = std::to_string(i);
           return "\n[Peer]\n# peer " + n + "\nPublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\n" +
                  "AllowedIPs = 10." + std::to_string(i % 250) + ".0.0/16, fd00:" + n + "::/64\n" +
                  "Endpoint = [2001:db8::" + n + "]:51820\nPersistentKeepalive = 25\n";
         });
}

std::string state_text(std::size_t size) {
  // The two leading lines come on top of size, 16 bytes more.
  return "utun7\n192.0.2.1\n" + text_of_size(size, [](int i) {
           return "Service " + std::to_string(i) + "\t10.0.0." + std::to_string(i % 250) + " 10.0.1.1\n";
         });
}

// Call it after the timed loop, when the iteration count is final.
void set_bytes(benchmark::State& state, std::size_t size) {
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(size));
  state.SetComplexityN(static_cast<std::int64_t>(size));
}

void parse_conf_bench(benchmark::State& state) {
  const std::string text = conf_text(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(zelto::parse_conf(text));
  set_bytes(state, text.size());
}

void parse_state_bench(benchmark::State& state) {
  const std::string text = state_text(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(zelto::parse_state(text));
  set_bytes(state, text.size());
}

void line_scan(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    std::size_t lines = 0;
    // When the text ends in a line feed, the last step puts p at end; memchr over zero bytes then
    // returns null and the loop stops.
    for (const char *p = text.data(), *end = p + text.size();
         (p = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)))) != nullptr; ++p) {
      ++lines;
    }
    benchmark::DoNotOptimize(lines);
  }
  set_bytes(state, text.size());
}

void line_scan_conf(benchmark::State& state) { line_scan(state, conf_text(static_cast<std::size_t>(state.range(0)))); }
void line_scan_state(benchmark::State& state) {
  line_scan(state, state_text(static_cast<std::size_t>(state.range(0))));
}

}  // namespace

BENCHMARK(parse_conf_bench)->RangeMultiplier(4)->Range(MIN_BYTES, MAX_BYTES)->Complexity(benchmark::oN);
BENCHMARK(line_scan_conf)->RangeMultiplier(4)->Range(MIN_BYTES, MAX_BYTES)->Complexity(benchmark::oN);
BENCHMARK(parse_state_bench)->RangeMultiplier(4)->Range(MIN_BYTES, MAX_BYTES)->Complexity(benchmark::oN);
BENCHMARK(line_scan_state)->RangeMultiplier(4)->Range(MIN_BYTES, MAX_BYTES)->Complexity(benchmark::oN);

BENCHMARK_MAIN();
