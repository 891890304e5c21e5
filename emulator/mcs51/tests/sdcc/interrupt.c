/*
 * Counts timer 0 and timer 2 interrupts while main polls the counters, printing clamped counts so
 * that the output doesn't depend on exact timing.
 */
#include "common.h"

static volatile unsigned int ticks;
static volatile unsigned char t2ticks;
static volatile __bit toggled;

void Timer0Isr(void) __interrupt(1) __using(1) {
  TH0 = 0xFC; /* about 1000 machine cycles */
  TL0 = 0x18;
  ++ticks;
  toggled = !toggled;
}

void Timer2Isr(void) __interrupt(5) {
  /* Hardware leaves TF2 set on entry; uncleared, it would request the interrupt again after the
     return. */
  TF2 = 0;
  ++t2ticks;
}

void main(void) {
  unsigned int seen;
  SerialInit();
  TMOD = (TMOD & 0xF0) | 0x01;
  TH0 = 0xFC;
  TL0 = 0x18;
  RCAP2H = 0xF0;
  RCAP2L = 0x00;
  TH2 = 0xF0;
  TL2 = 0x00;
  ET0 = 1;
  ET2 = 1;
  EA = 1;
  TR0 = 1;
  TR2 = 1;
  while (ticks < 20)
    ;
  /* ticks takes two byte reads, which an interrupt must not split. */
  __critical { seen = ticks; }
  printf("ticks reached %u\n", seen >= 20 ? 20 : seen);
  while (t2ticks < 5)
    ;
  TR2 = 0;
  ET2 = 0;
  printf("timer 2 reached %u\n", (unsigned)(t2ticks >= 5 ? 5 : t2ticks));
  EA = 0;
  printf("toggle consistent %d\n", toggled == (ticks & 1));
  Finish();
}
