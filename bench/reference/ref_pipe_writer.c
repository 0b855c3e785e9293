/* The same-work writer of a host's pipe: writes 341-byte lines (340 bytes and
   a line feed) to standard output for ever, each once poll says the output
   can take more, the way a listener waits for a host that reads late. Ends
   when the reader is gone. It checks nothing. */
#include <poll.h>
#include <string.h>
#include <unistd.h>

int main(void) {
  char line[341];
  memset(line, 'r', sizeof line - 1);
  line[sizeof line - 1] = '\n';
  struct pollfd p = {1, POLLOUT, 0};
  for (;;) {
    if (poll(&p, 1, -1) < 0) continue;
    if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return 0;
    if (write(1, line, sizeof line) < 0) return 0;
  }
}
