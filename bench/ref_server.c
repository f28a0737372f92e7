// The control protocol at its barest, as a yardstick for the daemon: accept,
// read up to the first line feed, answer, close. One connection at a time,
// like the daemon.
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

static const char OK[] = "{\"ok\":true}\n";
static const char UNKNOWN[] = "{\"ok\":false,\"error\":\"неизвестная команда\"}\n";

static void serve(int connection) {
  static char buffer[8192];
  char first[5] = {0};
  size_t have = 0;
  ssize_t n;
  while ((n = read(connection, buffer, sizeof buffer)) > 0) {
    for (ssize_t i = 0; i < n && have < 4; ++i) first[have++] = buffer[i];
    if (memchr(buffer, '\n', (size_t)n) != NULL) break;
  }
  const char* reply = strcmp(first, "ping") == 0 ? OK : UNKNOWN;
  if (write(connection, reply, strlen(reply)) < 0) perror("write");
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s SOCKET\n", argv[0]);
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  struct sockaddr_un address = {.sun_family = AF_UNIX};
  strncpy(address.sun_path, argv[1], sizeof address.sun_path - 1);
  unlink(argv[1]);
  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0 || bind(listener, (struct sockaddr*)&address, sizeof address) != 0 ||
      listen(listener, SOMAXCONN) != 0) {
    perror(argv[1]);
    return 1;
  }
  for (;;) {
    int connection = accept(listener, NULL, NULL);
    if (connection < 0) continue;
    serve(connection);
    close(connection);
  }
}
