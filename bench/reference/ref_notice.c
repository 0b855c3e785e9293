/* Reference for noticing a file: waits on inotify for entries created or
   renamed into DIR and prints "noticed N" for the N-th one named NAME (or,
   with --exit, exits). Prints "armed" once watching.
   Usage: ref_notice DIR NAME [--exit] */
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/inotify.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 3) return 64;
  int exit_on_notice = argc > 3 && strcmp(argv[3], "--exit") == 0;
  int fd = inotify_init1(IN_CLOEXEC);
  if (fd < 0 || inotify_add_watch(fd, argv[1], IN_CREATE | IN_MOVED_TO) < 0) return 1;
  printf("armed\n");
  fflush(stdout);
  char buf[4096] __attribute__((aligned(__alignof__(struct inotify_event))));
  int count = 0;
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return 1;
    for (char* at = buf; at < buf + n;) {
      struct inotify_event* e = (struct inotify_event*)at;
      at += sizeof *e + e->len;
      if (e->len == 0 || strcmp(e->name, argv[2]) != 0) continue;
      if (exit_on_notice) return 0;
      printf("noticed %d\n", ++count);
      fflush(stdout);
    }
  }
}
