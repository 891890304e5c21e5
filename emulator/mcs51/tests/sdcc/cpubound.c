/* CPU-bound work with no output while it runs, so that both simulators' instruction and cycle
   counts can be compared exactly. ITERATIONS scales it (the benchmark builds it larger);
   WITH_INTERRUPTS runs it with EA set and timer 0 interrupting every 65536 machine cycles. */
#include "common.h"
#include "crc32.h"

#ifndef ITERATIONS
#define ITERATIONS 2
#endif

static __xdata unsigned char data[256];
static __xdata unsigned char sieve[1000];
__xdata __at(0xFFF0) volatile unsigned long result;

#ifdef WITH_INTERRUPTS
__xdata __at(0xFFF4) volatile unsigned int overflows;

void Timer0Isr(void) __interrupt(1) { ++overflows; }
#endif

static unsigned int Primes(void) {
  unsigned int i, j, count = 0;
  for (i = 0; i < sizeof sieve; ++i) sieve[i] = 1;
  for (i = 2; i < sizeof sieve; ++i) {
    if (!sieve[i]) continue;
    ++count;
    for (j = i + i; j < sizeof sieve; j += i) sieve[j] = 0;
  }
  return count;
}

void main(void) {
  unsigned int i, round;
  unsigned long acc = 0;
#ifdef WITH_INTERRUPTS
  overflows = 0;
  TMOD = (TMOD & 0xF0) | 0x01;
  TH0 = 0;
  TL0 = 0;
  ET0 = 1;
  EA = 1;
  TR0 = 1;
#endif
  for (i = 0; i < sizeof data; ++i) data[i] = (unsigned char)(i * 31 + 7);
  for (round = 0; round < ITERATIONS; ++round) {
    acc += Crc32(data, sizeof data);
    acc += Primes();
    acc = acc * 2654435761UL;
  }
  result = acc;
  simStop = 0x73;
  for (;;)
    ;
}
