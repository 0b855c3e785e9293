/* Reference for the `vesk send` process: the same-work sender (ref_send.c)
   as a program. Usage: ref_sender REGISTRY ID TEXT [--times]
   With --times it writes, once the send is over, when it began and when each
   step ended (CLOCK_MONOTONIC, nanoseconds) on standard error:
   "begin N", "lookup N", "connect N", "receipt N". */
#include <stdio.h>
#include <string.h>

#include "ref_send.h"

int main(int argc, char** argv) {
  long long begin = ref_monotonic_ns();
  if (argc != 4 && !(argc == 5 && strcmp(argv[4], "--times") == 0)) return 64;
  long long marks[3];
  int status = ref_send_timed(argv[1], argv[2], argv[3], marks);
  if (argc == 5)
    fprintf(stderr, "begin %lld\nlookup %lld\nconnect %lld\nreceipt %lld\n", begin, marks[0], marks[1], marks[2]);
  return status;
}
