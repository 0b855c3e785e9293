/* The same-work sender: what delivering one message requires of a sender,
   at the least. */
#ifndef VESK_REF_SEND_H
#define VESK_REF_SEND_H
#ifdef __cplusplus
extern "C" {
#endif

/* Looks the target up in the registry at `registry` (SQLite, table
   agents(id, address, ...), opened and closed per call), connects to its
   "127.0.0.1:PORT" address, writes one frame (4-byte big-endian length,
   then the text) and waits for the one-byte receipt 0x06. 0 when the
   receipt came, else 1. */
int ref_send(const char* registry, const char* id, const char* text);

/* The same, noting in `marks` (CLOCK_MONOTONIC, nanoseconds) when the lookup,
   the connect and the receipt ended; a step not reached stays 0. */
int ref_send_timed(const char* registry, const char* id, const char* text, long long marks[3]);

/* CLOCK_MONOTONIC now, in nanoseconds. */
long long ref_monotonic_ns(void);

#ifdef __cplusplus
}
#endif
#endif
