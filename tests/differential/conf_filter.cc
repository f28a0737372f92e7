// The daemon's configuration reading as a command for the differential run:
// a configuration text on standard input, on standard output the file that
// "up " hands to `wg setconf`. When "up " would refuse the text before wg
// reads anything, the refusal goes to standard error and the exit status is 3.
// With a file name as its argument, it also writes there the peers as the
// daemon reads them, one line each: public key, TAB, endpoint host or "(none)".
// Built for the tests only; the daemon has no such mode.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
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
    for (const zelto::ConfPeer& peer : conf.peers) {
      peers << peer.public_key << '\t' << peer.endpoint_host.value_or("(none)") << '\n';
    }
    if (!peers.good()) return 1;
  }
  std::cout << zelto::conf_file_content(conf);
  return std::cout.good() ? 0 : 1;
}
