// Sends an ICMP echo request to ADDR every 2 ms until the first reply and
// prints when it came, as microseconds since the epoch, so that a script can
// set it against the moment it asked for a tunnel. Each request is routed
// afresh, so its source address follows the routes as a tunnel comes up
// (ping(8) fixes its source once, at start).
//
//   bench_first_ping ADDR TIMEOUT_MS      (root: raw socket)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static long long now_us(clockid_t clock) {
  struct timespec t;
  clock_gettime(clock, &t);
  return (long long)t.tv_sec * 1000000 + t.tv_nsec / 1000;
}

static unsigned short checksum(const void* data, size_t size) {
  const unsigned char* p = data;
  unsigned long sum = 0;
  for (size_t i = 0; i + 1 < size; i += 2) sum += (unsigned long)(p[i] << 8 | p[i + 1]);
  if (size % 2) sum += (unsigned long)(p[size - 1] << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return htons((unsigned short)~sum);
}

static void send_echo(int fd, const struct sockaddr_in* to, unsigned short id, unsigned short seq) {
  struct icmphdr echo;
  memset(&echo, 0, sizeof echo);
  echo.type = ICMP_ECHO;
  echo.un.echo.id = htons(id);
  echo.un.echo.sequence = htons(seq);
  echo.checksum = checksum(&echo, sizeof echo);
  // Unreachable and refused sends are expected until the tunnel is up.
  (void)sendto(fd, &echo, sizeof echo, 0, (const struct sockaddr*)to, sizeof *to);
}

static int is_reply(const unsigned char* packet, ssize_t size, unsigned short id) {
  if (size < (ssize_t)sizeof(struct iphdr)) return 0;
  const size_t header = (size_t)(packet[0] & 0x0f) * 4;
  if ((size_t)size < header + sizeof(struct icmphdr)) return 0;
  struct icmphdr reply;
  memcpy(&reply, packet + header, sizeof reply);
  return reply.type == ICMP_ECHOREPLY && ntohs(reply.un.echo.id) == id;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s ADDR TIMEOUT_MS\n", argv[0]);
    return 2;
  }
  struct sockaddr_in to = {.sin_family = AF_INET};
  if (inet_pton(AF_INET, argv[1], &to.sin_addr) != 1) return 2;
  const long long deadline = now_us(CLOCK_MONOTONIC) + atoll(argv[2]) * 1000;
  int fd = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
  if (fd < 0) {
    perror("raw socket");
    return 1;
  }
  const unsigned short id = (unsigned short)getpid();
  unsigned short seq = 0;
  unsigned char packet[1500];
  while (now_us(CLOCK_MONOTONIC) < deadline) {
    send_echo(fd, &to, id, seq++);
    struct pollfd p = {.fd = fd, .events = POLLIN};
    const long long next = now_us(CLOCK_MONOTONIC) + 2000;
    for (long long left; (left = next - now_us(CLOCK_MONOTONIC)) > 0;) {
      if (poll(&p, 1, (int)(left / 1000) + 1) <= 0) break;
      const ssize_t n = recv(fd, packet, sizeof packet, 0);
      if (is_reply(packet, n, id)) {
        printf("first_reply_epoch_us=%lld\n", now_us(CLOCK_REALTIME));
        return 0;
      }
    }
  }
  fprintf(stderr, "%s: no reply\n", argv[1]);
  return 1;
}
