/* Reference for `vesk send`: a minimal C client that connects to a loopback
   address ("127.0.0.1:PORT"), writes one frame (4-byte big-endian length,
   then the text) and holds the connection until the listener closes it (a
   listener reads only peers it can still identify). Usage: ref_client ADDRESS TEXT */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc != 3) return 64;
  char host[64];
  const char* colon = strrchr(argv[1], ':');
  if (!colon || (size_t)(colon - argv[1]) >= sizeof host) return 64;
  memcpy(host, argv[1], (size_t)(colon - argv[1]));
  host[colon - argv[1]] = '\0';
  struct sockaddr_in sa;
  memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_port = htons((uint16_t)atoi(colon + 1));
  if (inet_pton(AF_INET, host, &sa.sin_addr) != 1) return 64;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0 || connect(fd, (struct sockaddr*)&sa, sizeof sa) != 0) return 1;
  size_t n = strlen(argv[2]);
  uint32_t len = htonl((uint32_t)n);
  if (write(fd, &len, 4) != 4 || write(fd, argv[2], n) != (ssize_t)n) return 1;
  char drain[64];
  while (read(fd, drain, sizeof drain) > 0) {
  }
  close(fd);
  return 0;
}
