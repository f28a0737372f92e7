// Sends one request per connection, sequentially, to one or more control
// sockets, alternating between them request by request, and prints per
// socket: requests per second (also from the mean without the slowest 1%),
// p50 and p99 latency in microseconds (connect to last reply byte).
//
//   bench_request [--rounds R] [--count N] [--request TEXT | --request-file F]
//                 [--before TEXT] [--expect TEXT] SOCKET...
//
// --before sends an untimed request ahead of each timed one (e.g. "down"
// before "up "); --expect fails the run when a reply differs.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  int rounds = 5;
  int count = 1000;
  std::string request = "ping";
  std::string before;
  std::string expect;
  std::vector<std::string> sockets;
};

// One connection: write the whole request line, read the reply to EOF.
bool exchange(const std::string& socket_path, const std::string& line, std::string& reply) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  for (std::size_t done = 0; ok && done < line.size();) {
    const ssize_t n = ::send(fd, line.data() + done, line.size() - done, MSG_NOSIGNAL);
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  reply.clear();
  char buffer[4096];
  for (ssize_t n; ok && (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
    ok = n > 0;
    if (ok) reply.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return ok;
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[index];
}

// The mean without the slowest 1%: on a shared machine those are other
// programs taking the processor, and they would decide a mean on their own.
double trimmed_mean(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  values.resize(values.size() - values.size() / 100);
  double sum = 0;
  for (double v : values) sum += v;
  return sum / static_cast<double>(values.size());
}

bool parse_options(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--rounds" && has_value) {
      o.rounds = std::atoi(argv[++i]);
    } else if (arg == "--count" && has_value) {
      o.count = std::atoi(argv[++i]);
    } else if (arg == "--request" && has_value) {
      o.request = argv[++i];
    } else if (arg == "--request-file" && has_value) {
      std::ifstream in(argv[++i], std::ios::binary);
      o.request.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } else if (arg == "--before" && has_value) {
      o.before = argv[++i];
    } else if (arg == "--expect" && has_value) {
      o.expect = argv[++i];
    } else if (arg.starts_with("--")) {
      return false;
    } else {
      o.sockets.push_back(arg);
    }
  }
  return !o.sockets.empty() && o.rounds > 0 && o.count > 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse_options(argc, argv, o)) {
    std::fprintf(stderr,
                 "usage: %s [--rounds R] [--count N] [--request TEXT | --request-file F] "
                 "[--before TEXT] [--expect TEXT] SOCKET...\n",
                 argv[0]);
    return 2;
  }
  const std::string line = o.request + "\n";
  const std::string before_line = o.before + "\n";
  std::vector<std::vector<double>> latencies(o.sockets.size());
  std::vector<double> busy_seconds(o.sockets.size());
  std::string reply;
  // Request by request in turn, so that a change in the machine's load hits
  // every socket alike.
  for (int round = 0; round < o.rounds; ++round) {
    for (int i = 0; i < o.count; ++i) {
      for (std::size_t s = 0; s < o.sockets.size(); ++s) {
        if (!o.before.empty() && !exchange(o.sockets[s], before_line, reply)) return 1;
        const auto start = Clock::now();
        const bool ok = exchange(o.sockets[s], line, reply);
        const std::chrono::duration<double> took = Clock::now() - start;
        if (!ok || (!o.expect.empty() && reply != o.expect + "\n")) {
          std::fprintf(stderr, "%s: unexpected reply: %s\n", o.sockets[s].c_str(), reply.c_str());
          return 1;
        }
        latencies[s].push_back(took.count() * 1e6);
        busy_seconds[s] += took.count();
      }
    }
  }
  for (std::size_t s = 0; s < o.sockets.size(); ++s) {
    std::printf("socket=%s n=%zu rps=%.0f trimmed_rps=%.0f mean_us=%.1f p50_us=%.1f p99_us=%.1f\n",
                o.sockets[s].c_str(), latencies[s].size(), static_cast<double>(latencies[s].size()) / busy_seconds[s],
                1e6 / trimmed_mean(latencies[s]), busy_seconds[s] * 1e6 / static_cast<double>(latencies[s].size()),
                percentile(latencies[s], 0.5), percentile(latencies[s], 0.99));
  }
  return 0;
}
