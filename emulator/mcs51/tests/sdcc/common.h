/* Shared by the comparison programs: output on serial port 0 and the stop both simulators
   watch for (0x73 written to xdata FFFFh). */
#ifndef COMMON_H
#define COMMON_H

#include <8052.h>
#include <stdio.h>

__xdata __at(0xFFFF) volatile unsigned char simStop;

int putchar(int c) {
  while (!TI)
    ;
  TI = 0;
  SBUF = (unsigned char)c;
  return c;
}

/* Mode 1, Timer 1 in 8-bit auto-reload (9600 baud from 11.0592 MHz), transmitter idle. */
static void SerialInit(void) {
  SCON = 0x50;
  TMOD = (TMOD & 0x0F) | 0x20;
  TH1 = 0xFD;
  TL1 = 0xFD;
  TR1 = 1;
  TI = 1;
}

/* Waits until the last byte has left, then stops the simulation. */
static void Finish(void) {
  while (!TI)
    ;
  simStop = 0x73;
  for (;;)
    ;
}

#endif
