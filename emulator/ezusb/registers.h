// Addresses of the chip's register page (external data space 0x7B40 to 0x7FFF), by the names
// the chip's documentation gives them.
#pragma once

#include <cstdint>

namespace ezusb::reg {

inline constexpr uint16_t PageStart = 0x7B40;

// Endpoint buffers, 64 bytes each: IN n at 0x7F00 - 0x80 n, OUT n at 0x7EC0 - 0x80 n.
inline constexpr uint16_t In0Buf = 0x7F00, Out0Buf = 0x7EC0;
constexpr uint16_t InBuf(int n) { return static_cast<uint16_t>(0x7F00 - 0x80 * n); }
constexpr uint16_t OutBuf(int n) { return static_cast<uint16_t>(0x7EC0 - 0x80 * n); }
inline constexpr uint16_t BuffersEnd = 0x7F3F;

inline constexpr uint16_t CPUCS = 0x7F92;
inline constexpr uint16_t PORTACFG = 0x7F93, PORTBCFG = 0x7F94, PORTCCFG = 0x7F95;
inline constexpr uint16_t OUTA = 0x7F96, OUTB = 0x7F97, OUTC = 0x7F98;
inline constexpr uint16_t PINSA = 0x7F99, PINSB = 0x7F9A, PINSC = 0x7F9B;
inline constexpr uint16_t OEA = 0x7F9C, OEB = 0x7F9D, OEC = 0x7F9E;
inline constexpr uint16_t ISOERR = 0x7FA0, ISOCTL = 0x7FA1, ZBCOUT = 0x7FA2;
inline constexpr uint16_t I2CS = 0x7FA5, I2DAT = 0x7FA6;
inline constexpr uint16_t IVEC = 0x7FA8;
inline constexpr uint16_t IN07IRQ = 0x7FA9, OUT07IRQ = 0x7FAA, USBIRQ = 0x7FAB;
inline constexpr uint16_t IN07IEN = 0x7FAC, OUT07IEN = 0x7FAD, USBIEN = 0x7FAE;
inline constexpr uint16_t USBBAV = 0x7FAF;
inline constexpr uint16_t BPADDRH = 0x7FB2, BPADDRL = 0x7FB3;
inline constexpr uint16_t EP0CS = 0x7FB4, IN0BC = 0x7FB5;
constexpr uint16_t InCs(int n) { return static_cast<uint16_t>(0x7FB4 + 2 * n); }
constexpr uint16_t InBc(int n) { return static_cast<uint16_t>(0x7FB5 + 2 * n); }
constexpr uint16_t OutCs(int n) { return static_cast<uint16_t>(0x7FC4 + 2 * n); }
constexpr uint16_t OutBc(int n) { return static_cast<uint16_t>(0x7FC5 + 2 * n); }
inline constexpr uint16_t OUT0BC = 0x7FC5;
inline constexpr uint16_t SUDPTRH = 0x7FD4, SUDPTRL = 0x7FD5;
inline constexpr uint16_t USBCS = 0x7FD6, TOGCTL = 0x7FD7;
inline constexpr uint16_t USBFRAMEL = 0x7FD8, USBFRAMEH = 0x7FD9, FNADDR = 0x7FDB;
inline constexpr uint16_t USBPAIR = 0x7FDD, IN07VAL = 0x7FDE, OUT07VAL = 0x7FDF;
inline constexpr uint16_t AUTOPTRH = 0x7FE3, AUTOPTRL = 0x7FE4, AUTODATA = 0x7FE5;
inline constexpr uint16_t SETUPDAT = 0x7FE8;  // 8 bytes

// Bits.
inline constexpr uint8_t CpuHold = 0x01;                    // CPUCS
inline constexpr uint8_t Ep0Stall = 0x01, Ep0HandshakeNak = 0x02, Ep0InBusy = 0x04,
                         Ep0OutBusy = 0x08;                 // EP0CS
inline constexpr uint8_t EpStall = 0x01, EpBusy = 0x02;     // INnCS, OUTnCS
inline constexpr uint8_t SetupData = 0x01, StartOfFrame = 0x02, SetupToken = 0x04,
                         Suspend = 0x08, BusReset = 0x10;   // USBIRQ, USBIEN
inline constexpr uint8_t AutoVector = 0x01;                 // USBBAV
inline constexpr uint8_t SignalResume = 0x01, ReNum = 0x02, DisconnectEnable = 0x04,
                         Disconnect = 0x08, WakeSource = 0x80;  // USBCS
inline constexpr uint8_t ToggleIn = 0x10, ToggleReset = 0x20, ToggleSet = 0x40,
                         ToggleValue = 0x80;                // TOGCTL
inline constexpr uint8_t IsoDisable = 0x01;                 // ISOCTL

}  // namespace ezusb::reg
