/* The chip's registers as the test programs use them. */
#ifndef EZUSB_TEST_REGISTERS_H
#define EZUSB_TEST_REGISTERS_H

#include <stdint.h>

#define XREG(a) (*(volatile __xdata uint8_t *)(a))
#define XBUF(a) ((volatile __xdata uint8_t *)(a))

#define CPUCS XREG(0x7F92)
#define I2CS XREG(0x7FA5)
#define I2DAT XREG(0x7FA6)
#define IN07IRQ XREG(0x7FA9)
#define OUT07IRQ XREG(0x7FAA)
#define USBIRQ XREG(0x7FAB)
#define USBIEN XREG(0x7FAE)
#define USBBAV XREG(0x7FAF)
#define EP0CS XREG(0x7FB4)
#define IN0BC XREG(0x7FB5)
#define IN2CS XREG(0x7FB8)
#define IN2BC XREG(0x7FB9)
#define OUT0BC XREG(0x7FC5)
#define OUT2CS XREG(0x7FC8)
#define OUT2BC XREG(0x7FC9)
#define IN6CS XREG(0x7FC0)
#define IN6BC XREG(0x7FC1)
#define OUT6CS XREG(0x7FD0)
#define OUT6BC XREG(0x7FD1)
#define SUDPTRH XREG(0x7FD4)
#define SUDPTRL XREG(0x7FD5)
#define USBCS XREG(0x7FD6)
#define TOGCTL XREG(0x7FD7)
#define USBPAIR XREG(0x7FDD)
#define IN07VAL XREG(0x7FDE)
#define OUT07VAL XREG(0x7FDF)
#define IN0BUF XBUF(0x7F00)
#define OUT0BUF XBUF(0x7EC0)
#define IN2BUF XBUF(0x7E00)
#define OUT2BUF XBUF(0x7DC0)
#define IN6BUF XBUF(0x7C00)
#define SETUPDAT XBUF(0x7FE8)

__sfr __at(0x91) EXIF;
__sfr __at(0xE8) EIE;

#endif
