// Writes BYTES bytes to standard output in 64 KiB writes, then exits 0.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s BYTES\n", argv[0]);
    return 2;
  }
  static char chunk[64 * 1024];
  memset(chunk, 'x', sizeof chunk);
  unsigned long long left = strtoull(argv[1], NULL, 10);
  while (left > 0) {
    size_t want = left < sizeof chunk ? (size_t)left : sizeof chunk;
    ssize_t n = write(STDOUT_FILENO, chunk, want);
    if (n <= 0) return 1;
    left -= (unsigned long long)n;
  }
  return 0;
}
