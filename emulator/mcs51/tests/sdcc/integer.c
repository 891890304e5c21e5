/*
 * Prints int arithmetic, shifts and comparisons for pairs of values, then 8-bit arithmetic on
 * single bytes.
 */
#include "common.h"

static volatile int values[] = {0, 1, -1, 7, -7, 100, -100, 32767, -32768, 12345};
static volatile unsigned char bytes[] = {0, 1, 0x7F, 0x80, 0xFF, 0x55};

void main(void) {
  unsigned char i, j;
  SerialInit();
  for (i = 0; i < sizeof values / sizeof values[0]; ++i) {
    for (j = 0; j < sizeof values / sizeof values[0]; j += 3) {
      int a = values[i], b = values[j];
      printf("%d %d: %d %d %d", a, b, a + b, a - b, a * b);
      if (b != 0) printf(" %d %d", a / b, a % b);
      /* The masks keep shift counts within 0 to 7: j = 9 shifts by 1. */
      printf(" %u %x %d %d\n", (unsigned)a >> (j & 7), (unsigned)(a << (i & 7)), a >> 3, a < b);
    }
  }
  for (i = 0; i < sizeof bytes; ++i) {
    unsigned char x = bytes[i];
    signed char s = (signed char)x;
    /* The casts cut the promoted result to a byte: 0x80 + 0x90 = 0x110 prints as 16. */
    printf("%u %d %u %u %u %d\n", x, s, (unsigned char)(x + 0x90), (unsigned char)(x * 3),
           (unsigned char)(x / 3), s / 3);
  }
  Finish();
}
