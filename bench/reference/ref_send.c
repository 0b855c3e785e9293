/* See ref_send.h. No checks beyond what a delivery needs: no holder check, no
   fallback to the spool, blocking calls without time-outs. */
#include "ref_send.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

long long ref_monotonic_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

/* Returns 1 only when the row exists, its address is not NULL and it fits with its terminator: a
   64-byte buffer takes at most 63 characters. Otherwise address is left unwritten. */
static int lookup(const char* registry, const char* id, char* address, size_t size) {
  sqlite3* db = NULL;
  sqlite3_stmt* st = NULL;
  int found = 0;
  if (sqlite3_open_v2(registry, &db, SQLITE_OPEN_READONLY, NULL) == SQLITE_OK &&
      sqlite3_prepare_v2(db, "SELECT address FROM agents WHERE id = ?1", -1, &st, NULL) == SQLITE_OK &&
      sqlite3_bind_text(st, 1, id, -1, SQLITE_STATIC) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
    /* SQLite owns this text and frees it with the statement, so it is copied out before the
       finalize below. */
    const char* text = (const char*)sqlite3_column_text(st, 0);
    if (text && strlen(text) < size) {
      strcpy(address, text);
      found = 1;
    }
  }
  /* Reached whichever step failed, as both calls accept NULL. The statement goes first because
     sqlite3_close refuses to close a connection that still has one. */
  sqlite3_finalize(st);
  sqlite3_close(db);
  return found;
}

int ref_send(const char* registry, const char* id, const char* text) {
  long long marks[3];
  return ref_send_timed(registry, id, text, marks);
}

int ref_send_timed(const char* registry, const char* id, const char* text, long long marks[3]) {
  char address[64];
  /* Cleared before the first early return, so a step not reached reads 0. */
  marks[0] = marks[1] = marks[2] = 0;
  if (!lookup(registry, id, address, sizeof address)) return 1;
  marks[0] = ref_monotonic_ns();
  char* colon = strrchr(address, ':');
  if (!colon) return 1;
  *colon = '\0';
  struct sockaddr_in sa;
  memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_port = htons((uint16_t)atoi(colon + 1));
  if (inet_pton(AF_INET, address, &sa.sin_addr) != 1) return 1;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 1;
  int ok = 0;
  size_t n = strlen(text);
  uint32_t len = htonl((uint32_t)n);
  unsigned char receipt = 0;
  if (connect(fd, (struct sockaddr*)&sa, sizeof sa) == 0) {
    marks[1] = ref_monotonic_ns();
    /* A short write, or a peer that closes without answering (read gives 0), counts as failure.
       Another byte than 0x06 still sets marks[2], but the result is 1. */
    if (write(fd, &len, 4) == 4 && write(fd, text, n) == (ssize_t)n && read(fd, &receipt, 1) == 1) {
      ok = receipt == 0x06;
      marks[2] = ref_monotonic_ns();
    }
  }
  close(fd);
  return ok ? 0 : 1;
}
