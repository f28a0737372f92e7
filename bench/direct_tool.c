// Stand-in for the macOS tools in the real-network sandbox whose cost is one
// exec of the Linux tool that does the work, as wg-quick pays for each step:
// ifconfig and route become one "ip" command each, pkill is procps' pkill,
// and wireguard-go starts Debian's under a free utunN name. networksetup
// answers from a fixed list of three services, like the instant fake.
// Chosen by the name it was started under (installed as "record" for
// tests/sandbox/enter.sh, and as wireguard-go).
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static const char IP[] = "/usr/sbin/ip";

static const char* base_name(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}

static int exec_ip(char** argv) {
  argv[0] = (char*)"ip";
  execv(IP, argv);
  perror(IP);
  return 127;
}

// ifconfig IF inet A/P D alias | IF inet6 add A | IF mtu M up
static int ifconfig(int argc, char** argv) {
  if (argc == 6 && strcmp(argv[2], "inet") == 0) {
    char* ip[] = {NULL, "-4", "addr", "add", argv[3], "dev", argv[1], NULL};
    return exec_ip(ip);
  }
  if (argc == 5 && strcmp(argv[2], "inet6") == 0) {
    char* ip[] = {NULL, "-6", "addr", "add", argv[4], "dev", argv[1], "nodad", NULL};
    return exec_ip(ip);
  }
  if (argc == 5 && strcmp(argv[2], "mtu") == 0) {
    char* ip[] = {NULL, "link", "set", "dev", argv[1], "mtu", argv[3], argv[4], NULL};
    return exec_ip(ip);
  }
  fprintf(stderr, "ifconfig: unsupported arguments\n");
  return 1;
}

// The IPv4 default gateway from the kernel's table, in route(8)'s layout.
static int route_get_default(void) {
  FILE* table = fopen("/proc/net/route", "r");
  if (table == NULL) return 0;
  char line[256], name[64];
  unsigned destination, gateway, mask;
  while (fgets(line, sizeof line, table)) {
    if (sscanf(line, "%63s %x %x %*x %*d %*d %*d %x", name, &destination, &gateway, &mask) == 4 && destination == 0 &&
        mask == 0 && gateway != 0) {
      printf("   route to: default\ndestination: default\n       mask: default\n");
      printf("    gateway: %u.%u.%u.%u\n", gateway & 0xff, gateway >> 8 & 0xff, gateway >> 16 & 0xff, gateway >> 24);
      printf("  interface: %s\n", name);
      break;
    }
  }
  fclose(table);
  return 0;
}

// route -n get [-inet6] default | -nq add|delete [-inet6] -host H [G] | -nq add -net|-inet6 D -interface IF
static int route(int argc, char** argv) {
  if (argc >= 4 && strcmp(argv[2], "get") == 0) {
    return strcmp(argv[3], "-inet6") == 0 ? 0 : route_get_default();
  }
  if (argc < 5) return 64;
  char* operation = argv[2];
  int i = 3;
  char* family = "-4";
  if (strcmp(argv[i], "-inet6") == 0) {
    family = "-6";
    ++i;
  } else if (strcmp(argv[i], "-net") == 0) {
    ++i;
  }
  if (strcmp(argv[i], "-host") == 0) ++i;
  if (i >= argc) return 64;
  char* destination = argv[i++];
  char* ip[12] = {NULL, family, "route", operation, destination};
  int n = 5;
  if (i + 1 < argc && strcmp(argv[i], "-interface") == 0) {
    ip[n++] = "dev";
    ip[n++] = argv[i + 1];
  } else if (i < argc) {
    ip[n++] = "via";
    ip[n++] = argv[i];
  }
  ip[n] = NULL;
  return exec_ip(ip);
}

static int networksetup(int argc, char** argv) {
  if (argc == 2 && strcmp(argv[1], "-listallnetworkservices") == 0) {
    printf(
        "An asterisk (*) denotes that a network service is disabled.\nWi-Fi\nUSB 10/100/1000 LAN\n"
        "*Thunderbolt Bridge\n");
  } else if (argc == 3 && strcmp(argv[1], "-getdnsservers") == 0) {
    printf("There aren't any DNS Servers set on %s.\n", argv[2]);
  }
  return 0;
}

static int wireguard_go(int argc) {
  const char* name_file = getenv("WG_TUN_NAME_FILE");
  if (argc != 2 || name_file == NULL) return 1;
  char name[IF_NAMESIZE];
  int number = 0;
  do snprintf(name, sizeof name, "utun%d", number++);
  while (if_nametoindex(name) != 0);
  pid_t pid = fork();
  if (pid == 0) {
    execl("/usr/bin/wireguard-go", "wireguard-go", name, (char*)NULL);
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
  char socket_path[64];
  snprintf(socket_path, sizeof socket_path, "/var/run/wireguard/%s.sock", name);
  struct stat st;
  for (int i = 0; i < 5000 && stat(socket_path, &st) != 0; ++i) {
    const struct timespec pause = {0, 1000000};
    nanosleep(&pause, NULL);
  }
  unlink(name_file);
  int fd = open(name_file, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0400);
  size_t length = strlen(name);
  name[length] = '\n';
  if (fd < 0 || write(fd, name, length + 1) != (ssize_t)(length + 1)) return 1;
  close(fd);
  return 0;
}

int main(int argc, char** argv) {
  const char* name = base_name(argv[0]);
  if (strcmp(name, "ifconfig") == 0) return ifconfig(argc, argv);
  if (strcmp(name, "route") == 0) return route(argc, argv);
  if (strcmp(name, "networksetup") == 0) return networksetup(argc, argv);
  if (strcmp(name, "wireguard-go") == 0) return wireguard_go(argc);
  if (strcmp(name, "pkill") == 0) {
    // procps' pgrep acts as pkill under that name; /usr/bin/pkill is this file.
    argv[0] = (char*)"pkill";
    execv("/usr/bin/pgrep", argv);
    return 127;
  }
  return 0;  // chown
}
