/* Reference for process start: a minimal C program that prints a version
   line and exits, as `vesk --version` does. */
#include <stdio.h>

int main(void) {
  fputs("vesk 1.10.24\n", stdout);
  return 0;
}
