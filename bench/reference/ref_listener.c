/* The same-work listener: listens on 127.0.0.1 (port chosen by the system,
   backlog SOMAXCONN), prints its address as the first line, then for every
   connection, one at a time: reads one frame (4-byte big-endian length, then
   the text), writes the text as one line (line feeds become spaces), sends
   the receipt byte 0x06 and closes. It checks nothing. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static int read_exact(int fd, char* buf, size_t n) {
  while (n > 0) {
    ssize_t got = read(fd, buf, n);
    if (got <= 0) return 0;
    buf += got;
    n -= (size_t)got;
  }
  return 1;
}

int main(void) {
  int ls = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in sa = {0};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t sl = sizeof sa;
  if (ls < 0 || bind(ls, (struct sockaddr*)&sa, sizeof sa) != 0 || listen(ls, SOMAXCONN) != 0 ||
      getsockname(ls, (struct sockaddr*)&sa, &sl) != 0)
    return 1;
  printf("127.0.0.1:%u\n", (unsigned)ntohs(sa.sin_port));
  fflush(stdout);
  char* buf = NULL;
  for (;;) {
    int c = accept(ls, NULL, NULL);
    if (c < 0) continue;
    unsigned char head[4];
    if (read_exact(c, (char*)head, 4)) {
      uint32_t len = ((uint32_t)head[0] << 24) | ((uint32_t)head[1] << 16) | ((uint32_t)head[2] << 8) | head[3];
      if (len <= (1u << 24) && (buf = realloc(buf, len + 1)) && read_exact(c, buf, len)) {
        buf[len] = '\0';
        char* lf;
        while ((lf = memchr(buf, '\n', len))) *lf = ' ';
        printf("%s\n", buf);
        fflush(stdout);
        unsigned char receipt = 0x06;
        if (write(c, &receipt, 1) != 1) {
          /* the sender went away before its receipt: nothing to do */
        }
      }
    }
    close(c);
  }
}
