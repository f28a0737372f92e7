// The control protocol at its barest, as a yardstick for the daemon: accept,
// read up to the first line feed, answer, close. One connection at a time,
// like the daemon.
//
//   bench_ref_server [--conforming] SOCKET
//
// --conforming makes what the daemon's request handling requires and nothing
// more: a close-on-exec connection, a close-on-exec duplicate of it that the
// line is read from, the reply written to the connection, both closed.
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

static const char OK[] = "{\"ok\":true}\n";
static const char UNKNOWN[] = "{\"ok\":false,\"error\":\"неизвестная команда\"}\n";

static void serve(int reader, int writer) {
  static char buffer[8192];
  char first[5] = {0};
  size_t have = 0;
  ssize_t n;
  while ((n = read(reader, buffer, sizeof buffer)) > 0) {
    for (ssize_t i = 0; i < n && have < 4; ++i) first[have++] = buffer[i];
    if (memchr(buffer, '\n', (size_t)n) != NULL) break;
  }
  const char* reply = strcmp(first, "ping") == 0 ? OK : UNKNOWN;
  if (write(writer, reply, strlen(reply)) < 0) perror("write");
}

int main(int argc, char** argv) {
  const int conforming = argc == 3 && strcmp(argv[1], "--conforming") == 0;
  if (argc != 2 + conforming) {
    fprintf(stderr, "usage: %s [--conforming] SOCKET\n", argv[0]);
    return 2;
  }
  const char* path = argv[argc - 1];
  signal(SIGPIPE, SIG_IGN);
  struct sockaddr_un address;
  memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  strncpy(address.sun_path, path, sizeof address.sun_path - 1);
  unlink(path);
  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0 || bind(listener, (struct sockaddr*)&address, sizeof address) != 0 ||
      listen(listener, SOMAXCONN) != 0) {
    perror(path);
    return 1;
  }
  for (;;) {
    if (!conforming) {
      int connection = accept(listener, NULL, NULL);
      if (connection < 0) continue;
      serve(connection, connection);
      close(connection);
      continue;
    }
    int connection = accept4(listener, NULL, NULL, SOCK_CLOEXEC);
    if (connection < 0) continue;
    int reader = fcntl(connection, F_DUPFD_CLOEXEC, 3);
    if (reader >= 0) {
      serve(reader, connection);
      close(reader);
    }
    close(connection);
  }
}
