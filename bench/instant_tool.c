// An instant stand-in for every tool the daemon starts, chosen by the name it
// was started under: it answers as the real tool would for the daemon's calls
// and does nothing else, so that a bring-up's time is the daemon's own plus
// one exec per command.
//
// /harness/bench-services holds the number of network services to list.
// While /harness/bench-record exists, each start appends a record to
// /harness/bench-commands (NUL-terminated fields: the number of arguments,
// argv[0], each argument, the WG_TUN_NAME_FILE value or an empty field) so
// that bench_replay can start the same commands alone.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static const char* base_name(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}

static int has_arg(int argc, char** argv, const char* word) {
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], word) == 0) return 1;
  }
  return 0;
}

static void append(char* record, size_t* used, size_t size, const char* field) {
  size_t n = strlen(field) + 1;
  if (*used + n > size) return;
  memcpy(record + *used, field, n);
  *used += n;
}

static void record_command(int argc, char** argv) {
  if (access("/harness/bench-record", F_OK) != 0) return;
  static char record[65536];
  size_t used = 0;
  char count[16];
  snprintf(count, sizeof count, "%d", argc - 1);
  append(record, &used, sizeof record, count);
  for (int i = 0; i < argc; ++i) append(record, &used, sizeof record, argv[i]);
  const char* name_file = getenv("WG_TUN_NAME_FILE");
  append(record, &used, sizeof record, name_file ? name_file : "");
  int fd = open("/harness/bench-commands", O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  if (write(fd, record, used) < 0) perror("bench-commands");
  close(fd);
}

static int service_count(void) {
  char text[32] = {0};
  int fd = open("/harness/bench-services", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 1;
  ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  return n > 0 ? atoi(text) : 1;
}

static int networksetup(int argc, char** argv) {
  if (has_arg(argc, argv, "-listallnetworkservices")) {
    printf("An asterisk (*) denotes that a network service is disabled.\n");
    for (int i = 1, n = service_count(); i <= n; ++i) printf("Service %d\n", i);
  } else if (argc == 3 && strcmp(argv[1], "-getdnsservers") == 0) {
    printf("There aren't any DNS Servers set on %s.\n", argv[2]);
  }
  return 0;
}

static int route(int argc, char** argv) {
  if (!has_arg(argc, argv, "get")) {
    printf("%s %s: gateway %s\n", argc > 2 ? argv[2] : "", argc > 4 ? argv[4] : "", argv[argc - 1]);
    return 0;
  }
  const int v6 = has_arg(argc, argv, "-inet6");
  printf("   route to: default\ndestination: default\n       mask: default\n");
  printf("    gateway: %s\n", v6 ? "fe80::1%en0" : "192.0.2.1");
  printf("  interface: en0\n      flags: <UP,GATEWAY,DONE,STATIC,PRCLONING,GLOBAL>\n");
  printf(" recvpipe  sendpipe  ssthresh  rtt,msec    rttvar  hopcount      mtu     expire\n");
  printf("       0         0         0         0         0         0      1500         0\n");
  return 0;
}

static int wireguard_go(void) {
  const char* name_file = getenv("WG_TUN_NAME_FILE");
  if (name_file == NULL) return 1;
  int fd = open(name_file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0400);
  if (fd < 0 || write(fd, "utun7\n", 6) != 6) return 1;
  close(fd);
  return 0;
}

// `route -n monitor` on a network where nothing happens: no output until it
// is ended. It is not recorded: it outlives the bring-up and is no command of it.
static int route_monitor(void) {
  for (;;) pause();
}

int main(int argc, char** argv) {
  const char* name = base_name(argv[0]);
  if (strcmp(name, "route") == 0 && argc == 3 && strcmp(argv[1], "-n") == 0 && strcmp(argv[2], "monitor") == 0) {
    return route_monitor();
  }
  record_command(argc, argv);
  if (strcmp(name, "networksetup") == 0) return networksetup(argc, argv);
  if (strcmp(name, "route") == 0) return route(argc, argv);
  if (strcmp(name, "wireguard-go") == 0) return wireguard_go();
  if (strcmp(name, "pkill") == 0) return 1;  // no wireguard-go is left running
  return 0;                                  // wg, ifconfig, chown
}
