#include <cstdio>
#include <string>
#include <string_view>

#include "control/server.h"
#include "version.h"

namespace {

constexpr int EXIT_USAGE = 2;

}  // namespace

// Every path, tool and default is fixed, so the only argument is --version.
// Anything else is refused before the socket is touched: a launchd job or a
// person that passes an option expecting an effect learns that it has none.
int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::printf("zeltovpn-helper %.*s\n", static_cast<int>(zelto::ZELTO_VERSION.size()), zelto::ZELTO_VERSION.data());
    return 0;
  }
  if (argc > 1) {
    std::fputs("usage: zeltovpn-helper [--version] (it takes no other argument)\n", stderr);
    return EXIT_USAGE;
  }
  zelto::run_daemon();
}
