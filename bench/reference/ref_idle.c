/* Reference for idle cost: a bare process that wakes every 500 ms and does
   nothing else. */
#include <poll.h>

int main(void) {
  for (;;) poll(0, 0, 500);
}
