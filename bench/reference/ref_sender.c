/* Reference for the `vesk send` process: the same-work sender (ref_send.c)
   as a program. Usage: ref_sender REGISTRY ID TEXT */
#include "ref_send.h"

int main(int argc, char** argv) {
  if (argc != 4) return 64;
  return ref_send(argv[1], argv[2], argv[3]);
}
