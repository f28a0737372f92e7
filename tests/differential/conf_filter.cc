// The daemon's configuration reading as a command for the differential run:
// a configuration text on standard input, on standard output the file that
// "up " hands to `wg setconf`. When "up " would refuse the text before wg
// reads anything, the refusal goes to standard error and the exit status is 3.
// With a file name as its argument, it also writes there the peers as the
// daemon reads them (as wg loads them: one per key), one line each: public
// key, TAB, endpoint host or "(none)". With a second, it writes there every
// AllowedIPs entry of those peers as the daemon routes it, one a line.
// Built for the tests only; the daemon has no such mode.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>

#include "tunnel/conf.h"

int main(int argc, char** argv) {
  std::cin >> std::noskipws;
  const std::string text{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
  const zelto::Status accepted = zelto::check_conf(text);
  if (!accepted.ok()) {
    std::cerr << accepted.error() << "\n";
    return 3;
  }
  const zelto::Conf conf = zelto::parse_conf(text);
  if (argc > 1) {
    std::ofstream peers(argv[1]);
    for (const zelto::ConfPeer& peer : zelto::peers_as_loaded(conf)) {
      peers << peer.public_key << '\t' << peer.endpoint_host.value_or("(none)") << '\n';
    }
    if (!peers.good()) return 1;
  }
  if (argc > 2) {
    std::ofstream allowed(argv[2]);
    for (const std::string& entry : zelto::every_allowed_ip(conf)) {
      const std::optional<zelto::IpPrefix> prefix = zelto::parse_prefix(entry);
      allowed << (prefix ? zelto::prefix_text(*prefix) : entry) << '\n';
    }
    if (!allowed.good()) return 1;
  }
  std::cout << zelto::conf_file_content(conf);
  return std::cout.good() ? 0 : 1;
}
