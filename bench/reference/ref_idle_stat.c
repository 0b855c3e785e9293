/* Reference for the polling listener's idle cost: what such a wake cannot
   do without. It waits, as the listener does, on a listening loopback socket
   and a pipe for at most 500 ms, and on each wake stats every path given.
   Usage: ref_idle_stat PATH... */
#define _GNU_SOURCE
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

int main(int argc, char** argv) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in address = {0};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int wake[2];
  if (listener < 0 || bind(listener, (struct sockaddr*)&address, sizeof address) != 0 || listen(listener, 16) != 0 ||
      pipe(wake) != 0)
    return 1;
  struct pollfd fds[2] = {{listener, POLLIN, 0}, {wake[0], POLLIN, 0}};
  for (;;) {
    struct timespec wait = {0, 500000000L};
    ppoll(fds, 2, &wait, NULL);
    for (int i = 1; i < argc; ++i) {
      struct stat st;
      (void)stat(argv[i], &st);
    }
  }
}
