/*
 * Checks single-bit variables, bit-addressable RAM, port pins and bit-fields, printing each
 * group's results over the serial port.
 */
#include "common.h"

static __bit flagA, flagB;
static __data unsigned char __at(0x20) bitBytes;
__sbit __at(0x00) lowBit;  /* bit 0 of 20h */
__sbit __at(0x07) highBit; /* bit 7 of 20h */

struct Fields {
  unsigned a : 3;
  unsigned b : 5;
  unsigned c : 8;
};

static __bit Parity(unsigned char v) {
  __bit p = 0;
  while (v) {
    if (v & 1) p = !p;
    v >>= 1;
  }
  return p;
}

void main(void) {
  unsigned char i, count = 0;
  struct Fields f;
  SerialInit();
  flagA = 1;
  flagB = 0;
  /* The flags repeat every four passes and count rises at i = 3 and i = 7, so this prints 1 1 2. */
  for (i = 0; i < 10; ++i) {
    flagA = !flagA;
    flagB = flagB ^ flagA;
    if (flagA && !flagB) ++count;
  }
  printf("%d %d %u\n", flagA, flagB, count);
  bitBytes = 0;
  lowBit = 1;
  highBit = 1;
  printf("%02x\n", bitBytes);
  P1 = 0xF0;
  P1_0 = 1;
  P1_7 = 0;
  printf("%02x %d\n", P1, P1_4);
  for (i = 0; i < 16; ++i) printf("%d", Parity(i * 13));
  f.a = 5;
  f.b = 19;
  f.c = 200;
  /* 5 + 4 = 9 wraps to 1 in three bits, without carrying into b. */
  f.a += 4;
  printf("\n%u %u %u\n", f.a, f.b, f.c);
  Finish();
}
