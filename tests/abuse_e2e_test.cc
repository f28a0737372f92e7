// Abuse of the unchanged daemon in its sandbox: ten thousand hostile and
// careless clients in a row, and tools that misbehave under the command
// runner. The daemon must neither keep anything of them (descriptors, memory)
// nor stop answering.
#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "host.h"

namespace {

using namespace harness;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string NO_ADDRESS = error_reply("в конфигурации нет адреса");
constexpr std::size_t MAX_REQUEST_BYTES = 1 << 20;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool ADDRESS_SANITIZER = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool ADDRESS_SANITIZER = true;
#else
constexpr bool ADDRESS_SANITIZER = false;
#endif
#else
constexpr bool ADDRESS_SANITIZER = false;
#endif

struct Usage {
  std::size_t descriptors = 0;
  long rss_kib = 0;
};

// What the host's /proc shows of the daemon.
Usage usage_of(pid_t pid) {
  const fs::path proc = "/proc/" + std::to_string(pid);
  Usage usage;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(proc / "fd")) ++usage.descriptors;
  std::istringstream status(read_file(proc / "status"));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) usage.rss_kib = std::stol(line.substr(6));
  }
  return usage;
}

std::string reply_to(const Sandbox& sandbox, std::string_view bytes) {
  Client client = sandbox.connect();
  client.send(bytes);  // false when the daemon dropped the line before it was all sent
  return client.read_all();
}

// One client of the mix, chosen by its number; returns a description of what
// went wrong, or nothing.
std::string serve_one(const Sandbox& sandbox, int n) {
  const auto expect = [&](std::string_view what, std::string_view bytes, const std::string& reply) {
    const std::string got = reply_to(sandbox, bytes);
    return got == reply ? std::string() : std::string(what) + ": got \"" + got + "\"";
  };
  if (n % 100 == 7) return expect("over-long line", std::string(MAX_REQUEST_BYTES + 1, 'a') + "\n", "");
  if (n % 100 == 17) return expect("down", "down\n", OK);
  if (n % 100 == 27) return expect("up without address", "up [Interface]\\nPrivateKey = k\n", NO_ADDRESS);
  switch (n % 10) {
    case 0: return expect("ping", "ping\n", OK);
    case 1: return expect("status", "status\n", DOWN_STATUS);
    case 2: return expect("unrecognised", "Ping now " + std::to_string(n) + "\n", UNKNOWN);
    case 3: return expect("not UTF-8", "ping \xff\xfe\n", "");
    case 4: return expect("empty line", "\n", UNKNOWN);
    case 5: {
      Client client = sandbox.connect();  // and gone at once
      return {};
    }
    case 6: {
      Client client = sandbox.connect();
      client.send("ping\n");  // and gone before the reply
      return {};
    }
    case 7: {
      Client client = sandbox.connect();
      client.shutdown_write();  // nothing at all: the empty command
      const std::string got = client.read_all();
      return got == UNKNOWN ? std::string() : "no bytes: got \"" + got + "\"";
    }
    case 8: return expect("padded ping", " \t\xc2\xa0ping \r\n", OK);
    default: return expect("long unrecognised", std::string(64 * 1024, 'x') + "\n", UNKNOWN);
  }
}

// Serves clients `first`..`last`-1; every thousandth (from `silent_at`) stays
// connected without completing a line, while the following clients queue
// behind it. The silent ones are returned, still open.
std::vector<Client> serve(const Sandbox& sandbox, int first, int last, std::vector<std::string>& problems,
                          bool with_silent) {
  std::vector<Client> silent;
  for (int n = first; n < last; ++n) {
    if (with_silent && n % 1000 == 500) {
      Client client = sandbox.connect();
      if (n % 2000 == 1500) client.send("pin");  // a line begun, never ended
      silent.push_back(std::move(client));
      continue;
    }
    std::string problem = serve_one(sandbox, n);
    if (!problem.empty() && problems.size() < 20) problems.push_back("client " + std::to_string(n) + ": " + problem);
  }
  return silent;
}

class AbuseE2e : public SandboxTest {};

TEST_F(AbuseE2e, ten_thousand_mixed_clients_leave_no_descriptor_or_memory_behind) {
  Sandbox sandbox;
  sandbox.start();
  std::vector<std::string> problems;
  // One round of every kind first, so that the allocator has seen the largest
  // line before the baseline is taken.
  serve(sandbox, 0, 200, problems, false);
  ASSERT_EQ(sandbox.request("ping\n"), OK);
  const Usage before = usage_of(sandbox.daemon_pid());
  const std::size_t log_before = sandbox.daemon_stderr().size();

  const auto start = Clock::now();
  std::vector<Client> silent = serve(sandbox, 0, 10'000, problems, true);
  const auto took = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start);
  EXPECT_EQ(silent.size(), 10u);
  for (Client& client : silent) EXPECT_EQ(client.read_all(1s), "") << "a silent client got a reply";
  silent.clear();

  ASSERT_EQ(sandbox.request("ping\n"), OK);
  const Usage after = usage_of(sandbox.daemon_pid());
  for (const std::string& problem : problems) ADD_FAILURE() << problem;
  std::printf("10,000 clients in %lld s; descriptors %zu -> %zu; VmRSS %ld -> %ld KiB\n",
              static_cast<long long>(took.count()), before.descriptors, after.descriptors, before.rss_kib,
              after.rss_kib);
  EXPECT_EQ(after.descriptors, before.descriptors);

  // Only the 100 "down" and the 100 "up " get lines of their own: the pkill
  // each runs and its outcome, and for a failed "up " the pkill of its
  // clean-up. The rest are counted, a line a minute at most.
  const std::string grown = sandbox.daemon_stderr().substr(log_before);
  const std::size_t allowed_lines = 2 * 100 + 3 * 100 + static_cast<std::size_t>(took.count() / 60) + 2;
  EXPECT_LE(lines_in(grown).size(), allowed_lines) << grown.substr(0, 4096);
  EXPECT_LE(grown.size(), allowed_lines * MAX_LOG_LINE);
  std::printf("the log grew by %zu lines, %zu bytes\n", lines_in(grown).size(), grown.size());
  // The allocator may keep a little more of what it once mapped; a leak of a
  // few bytes per client would be ten thousand times that. ASan instead holds
  // freed memory in quarantine by design, so its RSS says nothing about leaks.
  if (!ADDRESS_SANITIZER) {
    EXPECT_LE(after.rss_kib, before.rss_kib + 512);
  }
}

// A storm of routing messages while a tunnel is up: re-checks that find
// nothing changed log nothing but counts.
TEST_F(AbuseE2e, an_event_storm_grows_the_log_by_at_most_a_line_a_recheck) {
  Sandbox sandbox;
  fake_a_mac(sandbox, {{.name = "Wi-Fi"}});
  sandbox.script("wg", "[ \"$1 $3\" = 'show endpoints' ] && printf 'cHVibGlj\\t203.0.113.7:51820\\n'\ntrue\n");
  sandbox.start();
  ASSERT_EQ(sandbox.request(up_request("[Interface]\nPrivateKey = cHJpdmF0ZQ==\nAddress = 10.8.0.2/32\n"
                                       "[Peer]\nPublicKey = cHVibGlj\nEndpoint = 203.0.113.7:51820\n")),
            OK);
  sandbox.wait_for_monitors(1);
  const Commands before = sandbox.commands();
  const std::size_t log_before = sandbox.daemon_stderr().size();

  // Ten bursts of 500, each one after the re-check of the one before.
  const auto start = Clock::now();
  for (int burst = 0; burst < 10; ++burst) {
    const std::size_t ran_before = sandbox.commands().size();
    for (int i = 0; i < 500; ++i) {
      sandbox.route_event("RTM_ADD: Add Route: len 172, pid: 240, seq 1, errno 0, flags:<UP,GATEWAY,DONE,STATIC>");
    }
    sandbox.wait_for_commands(ran_before + 3);  // wg, the gateway, the endpoint's route
  }
  // Over once no re-check ran for longer than the daemon waits after an event.
  std::size_t seen = 0;
  ASSERT_TRUE(eventually(
      [&] {
        const std::size_t now = since(sandbox, before).size();
        const bool settled = now == seen && now > 0;
        seen = now;
        return settled;
      },
      120s, 2s));
  ASSERT_EQ(sandbox.request("ping\n"), OK);
  const auto took = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start);

  const Commands ran = since(sandbox, before);
  const auto rechecks = static_cast<std::size_t>(std::count(ran.begin(), ran.end(), show_endpoints("utun7")));
  EXPECT_GE(rechecks, 10u);
  Commands queries;
  for (std::size_t i = 0; i < rechecks; ++i) {
    queries.push_back(route({"-n", "get", "default"}));
    queries.push_back(route({"-n", "get", "203.0.113.7"}));
  }
  EXPECT_EQ(only(ran, ROUTE_TOOL), queries) << "a re-check changed something";
  const std::string grown = sandbox.daemon_stderr().substr(log_before);
  // At most one line a re-check besides the two marks of each round, and the counts.
  const std::vector<std::string> grown_lines = lines_in(grown);
  const auto rounds = static_cast<std::size_t>(std::count_if(grown_lines.begin(), grown_lines.end(), [](const std::string& line) {
    return line.ends_with(" info re-check: started") || line.ends_with(" info DNS check: started");
  }));
  const std::size_t allowed_lines = rechecks + 2 * rounds + static_cast<std::size_t>(took.count() / 60) + 1;
  EXPECT_LE(lines_in(grown).size(), allowed_lines) << grown.substr(0, 4096);
  EXPECT_LE(grown.size(), allowed_lines * MAX_LOG_LINE);
  std::printf("%zu re-checks in %lld s; the log grew by %zu lines, %zu bytes\n", rechecks,
              static_cast<long long>(took.count()), lines_in(grown).size(), grown.size());
}

// `status` runs `wg show <interface> dump` through the command runner, so a
// scripted `wg` in TOOLS_DIR stands for any tool that misbehaves.
class RunAbuseE2e : public SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    if (IsSkipped()) return;
    fs::create_directories(sandbox.host(STATE_DIR));
    write_file(sandbox.host(TUN_NAME_FILE), "utun9\n");
    sandbox.install_fake(TOOLS_DIR, "wg");
    sandbox.start();
    // It listens before its start-up is over; the first answer comes after.
    ASSERT_EQ(sandbox.request("ping\n"), OK);
    baseline = usage_of(sandbox.daemon_pid()).descriptors;
  }

  // The status reply and how long it took, then proof that the daemon still
  // serves and kept no descriptor of the child's.
  std::pair<std::string, Clock::duration> status_with(std::string_view wg_script) {
    sandbox.script("wg", wg_script);
    const auto start = Clock::now();
    Client client = sandbox.connect();
    client.send("status\n");
    std::string reply = client.read_all(60s);
    const auto took = Clock::now() - start;
    EXPECT_EQ(sandbox.request("ping\n"), OK);
    EXPECT_EQ(usage_of(sandbox.daemon_pid()).descriptors, baseline);
    return {std::move(reply), took};
  }

  Sandbox sandbox;
  std::size_t baseline = 0;
};

constexpr const char* DUMP =
    R"(printf 'PRIVATE\tPUBLIC\t51820\toff\npeer\t(none)\t192.0.2.1:51820\t0.0.0.0/0\t1700000000\t10\t20\toff\n')";
const std::string TUNNEL_UP = "{\"up\":true,\"handshake\":1700000000,\"rx\":10,\"tx\":20}\n";

TEST_F(RunAbuseE2e, a_child_writing_100_mib_to_stderr_is_read_to_its_end_and_its_stdout_still_counts) {
  const auto [reply, took] = status_with(std::string("head -c 104857600 /dev/zero >&2\n") + DUMP);
  EXPECT_EQ(reply, TUNNEL_UP);
  EXPECT_LT(took, 30s);
}

TEST_F(RunAbuseE2e, a_child_that_never_ends_is_killed_with_its_group_after_30_s) {
  const auto [reply, took] = status_with("sleep 1000; echo never");
  EXPECT_EQ(reply, DOWN_STATUS);
  EXPECT_GE(took, 30s);
  EXPECT_LT(took, 40s);
  // SIGKILL to the group is sent before the reply, but a busy machine may
  // schedule the grandchild's death a moment after it.
  EXPECT_TRUE(eventually([&] { return processes_running(sandbox, "sleep 1000") == 0; }, 10s, 10ms));
}

TEST_F(RunAbuseE2e, a_grandchild_holding_the_pipes_does_not_hold_up_the_reply) {
  const auto [reply, took] = status_with(std::string(DUMP) + "\nsleep 1000 &\nexit 0");
  EXPECT_EQ(reply, TUNNEL_UP);
  EXPECT_LT(took, 15s) << "waited for the grandchild instead of the child";
  // The child forks the grandchild before it exits, but the grandchild may
  // become `sleep 1000` (its exec) only a moment after the reply.
  std::size_t running = 0;
  EXPECT_TRUE(eventually([&] { return (running = processes_running(sandbox, "sleep 1000")) == 1; }, 10s, 10ms))
      << running << " running: the grandchild outlives the request";
}

}  // namespace
