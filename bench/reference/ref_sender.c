/* Reference for the `vesk send` process: the same-work sender (ref_send.c)
   as a program. Usage: ref_sender REGISTRY ID TEXT [--times | --marks]
   With --times it writes, once the send is over, when it began and when each
   step ended (CLOCK_MONOTONIC, nanoseconds) on standard error:
   "begin N", "lookup N", "connect N", "receipt N". With --marks it writes
   "begin" and "receipt" on standard error just before and after the send,
   one write each, for a system-call trace to find where the send lies. */
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "ref_send.h"

int main(int argc, char** argv) {
  long long begin = ref_monotonic_ns();
  int times = argc == 5 && strcmp(argv[4], "--times") == 0;
  int marks_only = argc == 5 && strcmp(argv[4], "--marks") == 0;
  if (argc != 4 && !times && !marks_only) return 64;
  if (marks_only) {
    (void)!write(2, "begin\n", 6);
    int status = ref_send(argv[1], argv[2], argv[3]);
    (void)!write(2, "receipt\n", 8);
    return status;
  }
  long long marks[3];
  int status = ref_send_timed(argv[1], argv[2], argv[3], marks);
  if (times)
    fprintf(stderr, "begin %lld\nlookup %lld\nconnect %lld\nreceipt %lld\n", begin, marks[0], marks[1], marks[2]);
  return status;
}
