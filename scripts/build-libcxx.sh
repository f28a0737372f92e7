#!/usr/bin/env bash
# Stands in for the macOS build on Linux: the daemon and the client built with
# clang against libc++, the C++ library of Apple's toolchain, warnings as
# errors, into build-libcxx/. A habit that only libstdc++ forgives (a header
# that another happens to include, a libstdc++ extension) fails here instead of
# on a Mac. No tests: Debian's GoogleTest is built against libstdc++.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=build-libcxx
CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DZELTO_TESTS=OFF -DZELTO_WERROR=ON \
  -DCMAKE_CXX_FLAGS=-stdlib=libc++ -DCMAKE_EXE_LINKER_FLAGS=-stdlib=libc++ >/dev/null
ninja -C "$dir" -j2 zeltovpn-helper zeltovpnctl
# A build that fell back to libstdc++ would prove nothing.
for program in zeltovpn-helper zeltovpnctl; do
  libraries=$(ldd "$dir/$program")
  if [[ $libraries != *libc++.so* ]]; then
    echo "$dir/$program is not linked against libc++" >&2
    exit 1
  fi
done
