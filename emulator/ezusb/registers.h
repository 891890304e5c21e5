// The chip's register page (external data space 0x7B40 to 0x7FFF) under the names the emulator
// uses. Every address and bit comes from firmware/common/registers.txt, the table the firmware
// is built from, so the model and the programs cannot disagree.
#pragma once

#include <cstdint>

#include "firmware/ezusb_registers.h"

namespace ezusb::reg {

namespace table = ::ezusb_registers;

// Endpoint buffers, 64 bytes each: IN n at 0x7F00 - 0x80 n, OUT n at 0x7EC0 - 0x80 n.
inline constexpr uint16_t In0Buf = table::IN0BUF, Out0Buf = table::OUT0BUF;
constexpr uint16_t InBuf(int n) { return static_cast<uint16_t>(table::IN0BUF - 0x80 * n); }
constexpr uint16_t OutBuf(int n) { return static_cast<uint16_t>(table::OUT0BUF - 0x80 * n); }
inline constexpr uint16_t PageStart = table::OUT7BUF;
inline constexpr uint16_t BuffersEnd = table::IN0BUF + table::IN0BUF_SIZE - 1;
static_assert(InBuf(7) == table::IN7BUF && OutBuf(7) == table::OUT7BUF);

using table::CPUCS;
using table::PORTACFG, table::PORTBCFG, table::PORTCCFG;
using table::OUTA, table::OUTB, table::OUTC;
using table::PINSA, table::PINSB, table::PINSC;
using table::OEA, table::OEB, table::OEC;
using table::ISOERR, table::ISOCTL, table::ZBCOUT;
using table::I2CS, table::I2DAT;
using table::IVEC;
using table::IN07IRQ, table::OUT07IRQ, table::USBIRQ;
using table::IN07IEN, table::OUT07IEN, table::USBIEN;
using table::USBBAV;
using table::BPADDRH, table::BPADDRL;
using table::EP0CS, table::IN0BC, table::OUT0BC;
constexpr uint16_t InCs(int n) { return static_cast<uint16_t>(table::EP0CS + 2 * n); }
constexpr uint16_t InBc(int n) { return static_cast<uint16_t>(table::IN0BC + 2 * n); }
constexpr uint16_t OutCs(int n) { return static_cast<uint16_t>(table::OUT0BC - 1 + 2 * n); }
constexpr uint16_t OutBc(int n) { return static_cast<uint16_t>(table::OUT0BC + 2 * n); }
static_assert(InCs(7) == table::IN7CS && InBc(7) == table::IN7BC);
static_assert(OutCs(7) == table::OUT7CS && OutBc(7) == table::OUT7BC);
using table::SUDPTRH, table::SUDPTRL;
using table::USBCS, table::TOGCTL;
using table::USBFRAMEL, table::USBFRAMEH, table::FNADDR;
using table::USBPAIR, table::IN07VAL, table::OUT07VAL;
using table::AUTOPTRH, table::AUTOPTRL, table::AUTODATA;
using table::SETUPDAT;  // 8 bytes

// Bits.
inline constexpr uint8_t CpuHold = table::CPUCS_RES;
inline constexpr uint8_t Ep0Stall = table::EP0CS_STALL, Ep0HandshakeNak = table::EP0CS_HSNAK,
                         Ep0InBusy = table::EP0CS_IN0BSY, Ep0OutBusy = table::EP0CS_OUT0BSY;
// INnCS and OUTnCS share their layout.
inline constexpr uint8_t EpStall = table::IN1CS_STALL, EpBusy = table::IN1CS_BUSY;
static_assert(EpStall == table::OUT7CS_STALL && EpBusy == table::OUT7CS_BUSY);
// USBIRQ and USBIEN share their layout.
inline constexpr uint8_t SetupData = table::USBIRQ_SUDAV, StartOfFrame = table::USBIRQ_SOF,
                         SetupToken = table::USBIRQ_SUTOK, Suspend = table::USBIRQ_SUSP,
                         BusReset = table::USBIRQ_URES;
static_assert(SetupData == table::USBIEN_SUDAV && BusReset == table::USBIEN_URES);
inline constexpr uint8_t AutoVector = table::USBBAV_AVEN;
inline constexpr uint8_t SignalResume = table::USBCS_SIGRSUME, ReNum = table::USBCS_RENUM,
                         DisconnectEnable = table::USBCS_DISCOE,
                         Disconnect = table::USBCS_DISCON, WakeSource = table::USBCS_WAKESRC;
inline constexpr uint8_t ToggleEndpoint = table::TOGCTL_EP, ToggleIn = table::TOGCTL_IO,
                         ToggleReset = table::TOGCTL_R, ToggleSet = table::TOGCTL_S,
                         ToggleValue = table::TOGCTL_Q;
inline constexpr uint8_t IsoDisable = table::ISOCTL_ISODISAB;

}  // namespace ezusb::reg
