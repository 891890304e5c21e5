/* CPU-bound work (CRC-32 and an insertion sort) with no output while it runs. With
   WITH_TICKS, timer 0 in its 8-bit auto-reload mode interrupts every 200 machine cycles, as a
   tick that counts; without it the same work runs alone, so that what the interrupts cost the
   simulator shows as the difference. ITERATIONS scales it. */
#include "common.h"
#include "crc32.h"

#ifndef ITERATIONS
#define ITERATIONS 2
#endif

static __xdata unsigned char data[256];
static __xdata unsigned int table[64];
__xdata __at(0xFFF0) volatile unsigned long result;

#ifdef WITH_TICKS
__xdata __at(0xFFF4) volatile unsigned int ticks;
static volatile unsigned char tickCount;

void Timer0Isr(void) __interrupt(1) { ++tickCount; }
#endif

static unsigned int Sort(unsigned int seed) {
  unsigned char i, j;
  for (i = 0; i < 64; ++i) {
    seed = seed * 25173u + 13849u;
    table[i] = seed;
  }
  for (i = 1; i < 64; ++i) {
    unsigned int v = table[i];
    for (j = i; j > 0 && table[j - 1] > v; --j) table[j] = table[j - 1];
    table[j] = v;
  }
  return table[0] ^ table[63];
}

void main(void) {
  unsigned int i, round;
  unsigned long acc = 0;
#ifdef WITH_TICKS
  TMOD = (TMOD & 0xF0) | 0x02;
  TH0 = 256 - 200;
  TL0 = 256 - 200;
  ET0 = 1;
  EA = 1;
  TR0 = 1;
#endif
  for (i = 0; i < sizeof data; ++i) data[i] = (unsigned char)(i * 31 + 7);
  for (round = 0; round < ITERATIONS; ++round) {
    acc += Crc32(data, sizeof data);
    acc += Sort(round);
    acc = acc * 2654435761UL;
  }
  result = acc;
#ifdef WITH_TICKS
  ticks = tickCount;
#endif
  simStop = 0x73;
  for (;;)
    ;
}
