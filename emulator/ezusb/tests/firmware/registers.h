/* The chip's registers come from the firmware's register table (ezusb_regs.h, generated);
 * these two macros only name the test programs' own places in RAM. */
#ifndef EZUSB_TEST_REGISTERS_H
#define EZUSB_TEST_REGISTERS_H

#include "ezusb_regs.h"

#define XREG(a) (*(volatile __xdata uint8_t *)(a))
#define XBUF(a) ((volatile __xdata uint8_t *)(a))

#endif
