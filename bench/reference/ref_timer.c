/* Reference for alarm lateness: an absolute timer wake. For each epoch
   second given (plus an offset in milliseconds), it sleeps on a timerfd
   armed with the absolute system-clock instant and prints "timer I" when it
   wakes. Usage: ref_timer OFFSET_MS EPOCH... */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 3) return 64;
  long offset_ms = atol(argv[1]);
  int fd = timerfd_create(CLOCK_REALTIME, 0);
  if (fd < 0) return 1;
  for (int i = 2; i < argc; ++i) {
    struct itimerspec t = {0};
    t.it_value.tv_sec = atoll(argv[i]) + offset_ms / 1000;
    t.it_value.tv_nsec = (offset_ms % 1000) * 1000000L;
    uint64_t expirations;
    if (timerfd_settime(fd, TFD_TIMER_ABSTIME, &t, NULL) != 0 || read(fd, &expirations, sizeof expirations) < 0) return 1;
    printf("timer %d\n", i - 2);
    fflush(stdout);
  }
  return 0;
}
