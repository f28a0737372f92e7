// Starts the commands recorded by bench_tool, one after another as the daemon
// did, each with stdin /dev/null and its output into a pipe that is drained,
// and prints the median wall time of one pass over ROUNDS passes in
// microseconds: the time the tools themselves take.
//
//   bench_replay COMMANDS_FILE ROUNDS
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

// Loads the whole recording once, turns it into ready argument and environment arrays, then spawns
// every command in recorded order for each round. Parsing and loading stay outside the timed part.
// The arrays point into static buffers rather than owning copies, so those buffers must stay
// unchanged while commands run.
enum { MAX_COMMANDS = 4096, MAX_ARGS = 64 };

struct command {
  char* argv[MAX_ARGS + 2];
  char* env[2];
};

static struct command commands[MAX_COMMANDS];
static int command_count;

// Reads at most 4 MiB, in binary mode because the fields are separated by NUL bytes.
static char* load(const char* path, size_t* size) {
  FILE* f = fopen(path, "rb");
  if (f == NULL) return NULL;
  static char data[1 << 22];
  *size = fread(data, 1, sizeof data, f);
  fclose(f);
  return data;
}

// Fields "2", "wg", "show", "utun7", "" become argv {wg, show, utun7, NULL}: the count leaves out
// argv[0], hence i <= args. Records past MAX_COMMANDS are ignored.
static int parse(char* data, size_t size) {
  static char env_texts[MAX_COMMANDS][512];
  char* p = data;
  char* end = data + size;
  while (p < end && command_count < MAX_COMMANDS) {
    struct command* c = &commands[command_count];
    int args = atoi(p);
    if (args > MAX_ARGS) return -1;
    p += strlen(p) + 1;
    for (int i = 0; i <= args; ++i) {
      c->argv[i] = p;
      p += strlen(p) + 1;
    }
    c->argv[args + 1] = NULL;
    // An empty field leaves env[0] null from static zeroing, so that command starts with an empty
    // environment.
    if (*p != '\0') {
      snprintf(env_texts[command_count], sizeof env_texts[0], "WG_TUN_NAME_FILE=%s", p);
      c->env[0] = env_texts[command_count];
    }
    p += strlen(p) + 1;
    ++command_count;
  }
  return 0;
}

static double now_us(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec * 1e6 + (double)t.tv_nsec / 1e3;
}

static int run_one(struct command* c) {
  int out[2];
  if (pipe(out) != 0) return -1;
  // Both ends close on exec; the copies made by dup2 as descriptors 1 and 2 stay open in the tool.
  fcntl(out[0], F_SETFD, FD_CLOEXEC);
  fcntl(out[1], F_SETFD, FD_CLOEXEC);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  pid_t pid;
  // There is no PATH search, so argv[0] must be a usable path.
  int rc = posix_spawn(&pid, c->argv[0], &actions, NULL, c->argv, c->env);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end must close before the read loop, or end of file would never come.
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    return -1;
  }
  char buffer[65536];
  // Draining comes before waitpid: a tool blocked on a full pipe would never exit.
  while (read(out[0], buffer, sizeof buffer) > 0) {
  }
  close(out[0]);
  int status;
  // Reaps the child; its exit status is not checked, so a tool that fails still counts.
  waitpid(pid, &status, 0);
  return 0;
}

static int by_value(const void* a, const void* b) {
  double x = *(const double*)a, y = *(const double*)b;
  // Returns the sign, since a difference cut to int would make 0.4 and 0.9 equal.
  return (x > y) - (x < y);
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s COMMANDS_FILE ROUNDS\n", argv[0]);
    return 2;
  }
  size_t size = 0;
  char* data = load(argv[1], &size);
  if (data == NULL || parse(data, size) != 0 || command_count == 0) {
    fprintf(stderr, "%s: no commands\n", argv[1]);
    return 1;
  }
  int rounds = atoi(argv[2]);
  // The upper bound is the size of times; text that is not a number gives 0 and is refused too.
  if (rounds < 1 || rounds > 1000) return 2;
  static double times[1000];
  for (int r = 0; r < rounds; ++r) {
    double start = now_us();
    for (int i = 0; i < command_count; ++i) {
      if (run_one(&commands[i]) != 0) {
        fprintf(stderr, "cannot start %s\n", commands[i].argv[0]);
        return 1;
      }
    }
    times[r] = now_us() - start;
  }
  qsort(times, (size_t)rounds, sizeof times[0], by_value);
  // For an even number of rounds this is the upper of the two middle values: index 2 of 4.
  printf("commands=%d median_us=%.1f\n", command_count, times[rounds / 2]);
  return 0;
}
