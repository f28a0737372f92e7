// The daemon's configuration reading as a command for the differential run:
// a configuration text on standard input, on standard output the file that
// "up " hands to `wg setconf`. When "up " would refuse the text before wg
// reads anything, the refusal goes to standard error and the exit status is 3.
// Built for the tests only; the daemon has no such mode.
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>

#include "tunnel/conf.h"

int main() {
  std::cin >> std::noskipws;
  const std::string text{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
  const zelto::Status accepted = zelto::check_conf(text);
  if (!accepted.ok()) {
    std::cerr << accepted.error() << "\n";
    return 3;
  }
  std::cout << zelto::conf_file_content(zelto::parse_conf(text));
  return std::cout.good() ? 0 : 1;
}
