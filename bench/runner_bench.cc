// The command runner next to the bare system calls it wraps.
//
//   bench_runner spawn ROUNDS COUNT   run("/bin/true") vs posix_spawn + waitpid;
//                                     median microseconds per start
//   bench_runner capture-run BYTES EMIT    run(EMIT, {BYTES}), whole output kept
//   bench_runner capture-pipe BYTES EMIT   EMIT into a plain pipe, read and dropped
//   bench_runner capture-keep BYTES EMIT   EMIT into a plain pipe, read and kept
//
// The capture modes print seconds, MB/s and this process's peak resident set
// (ru_maxrss), so each is run as a process of its own.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "exec/run.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

bool bare_spawn_true() {
  char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ) != 0) return false;
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double thread_cpu_us() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

struct Samples {
  std::vector<double> wall, cpu;
};

template <class F>
bool sample(Samples& into, F start_true) {
  const auto start = Clock::now();
  const double cpu = thread_cpu_us();
  if (!start_true()) return false;
  into.cpu.push_back(thread_cpu_us() - cpu);
  into.wall.push_back(seconds_since(start) * 1e6);
  return true;
}

// In the order run, bare, bare, run, so that each kind follows each kind
// equally often (what ran just before shifts a start by as much as the
// difference measured here) and a drift in the machine's load hits both
// alike. Wall time, and this thread's CPU time without the children's.
int spawn_mode(int rounds, int count) {
  Samples with_run, bare;
  const auto run_true = [] { return zelto::run("/bin/true", {}).ok(); };
  for (int i = 0; i < rounds * count; i += 2) {
    if (!sample(with_run, run_true) || !sample(bare, bare_spawn_true) || !sample(bare, bare_spawn_true) ||
        !sample(with_run, run_true)) {
      return 1;
    }
  }
  std::printf("run_us=%.1f bare_us=%.1f run_cpu_us=%.1f bare_cpu_us=%.1f\n", median(with_run.wall), median(bare.wall),
              median(with_run.cpu), median(bare.cpu));
  return 0;
}

long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Starts EMIT with its stdout on a pipe; reads until EOF, keeping or dropping.
bool plain_pipe(const std::string& emit, const std::string& bytes, bool keep, std::size_t& got) {
  int out[2];
  if (pipe(out) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, out[1]);
  char* argv[] = {const_cast<char*>(emit.c_str()), const_cast<char*>(bytes.c_str()), nullptr};
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, emit.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (rc != 0) return false;
  static char buffer[64 * 1024];
  std::string kept;
  got = 0;
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) {
    got += static_cast<std::size_t>(n);
    if (keep) kept.append(buffer, static_cast<std::size_t>(n));
  }
  close(out[0]);
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

int capture_mode(const std::string& mode, const std::string& bytes, const std::string& emit) {
  const auto start = Clock::now();
  std::size_t got = 0;
  bool ok = false;
  if (mode == "capture-run") {
    const zelto::RunResult result = zelto::run(emit, {bytes});
    ok = result.ok();
    if (ok) got = result.value().size();
  } else {
    ok = plain_pipe(emit, bytes, mode == "capture-keep", got);
  }
  const double took = seconds_since(start);
  if (!ok || got != std::strtoull(bytes.c_str(), nullptr, 10)) {
    std::fprintf(stderr, "%s: got %zu bytes\n", mode.c_str(), got);
    return 1;
  }
  std::printf("seconds=%.4f mb_per_s=%.0f maxrss_kib=%ld\n", took, static_cast<double>(got) / took / 1e6,
              peak_rss_kib());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "spawn" && argc == 4) return spawn_mode(std::atoi(argv[2]), std::atoi(argv[3]));
  if (mode.starts_with("capture-") && argc == 4) return capture_mode(mode, argv[2], argv[3]);
  std::fprintf(stderr, "usage: %s spawn ROUNDS COUNT | capture-{run,pipe,keep} BYTES EMIT\n", argv[0]);
  return 2;
}
