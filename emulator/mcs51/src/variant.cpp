// The two variants' records.
#include "emulator/mcs51/variant.h"

#include "emulator/mcs51/core.h"
#include "emulator/mcs51/src/ops.h"

namespace mcs51 {

namespace {

constexpr InterruptSource kExternal0{vector::External0, sfr::TCON, 0x02, sfr::IE, 0x01, sfr::IP, 0x01, 0x02};
constexpr InterruptSource kTimer0{vector::Timer0, sfr::TCON, 0x20, sfr::IE, 0x02, sfr::IP, 0x02, 0x20};
constexpr InterruptSource kExternal1{vector::External1, sfr::TCON, 0x08, sfr::IE, 0x04, sfr::IP, 0x04, 0x08};
constexpr InterruptSource kTimer1{vector::Timer1, sfr::TCON, 0x80, sfr::IE, 0x08, sfr::IP, 0x08, 0x80};
constexpr InterruptSource kSerial0{vector::Serial0, sfr::SCON, 0x03, sfr::IE, 0x10, sfr::IP, 0x10, 0};
constexpr InterruptSource kTimer2{vector::Timer2, sfr::T2CON, 0xC0, sfr::IE, 0x20, sfr::IP, 0x20, 0};

constexpr InterruptSource kPlainInterrupts[] = {kExternal0, kTimer0, kExternal1, kTimer1, kSerial0, kTimer2};

// The resume interrupt has no priority bit here and polls first.
constexpr InterruptSource kEzUsbInterrupts[] = {
    {vector::Resume, sfr::EICON, 0x10, sfr::EICON, 0x20, 0, 0, 0},
    kExternal0, kTimer0, kExternal1, kTimer1, kSerial0, kTimer2,
    {vector::Serial1, sfr::SCON1, 0x03, sfr::IE, 0x40, sfr::IP, 0x40, 0},
    {vector::Usb, sfr::EXIF, 0x10, sfr::EIE, 0x01, sfr::EIP, 0x01, 0},
    {vector::I2c, sfr::EXIF, 0x20, sfr::EIE, 0x02, sfr::EIP, 0x02, 0},
    {vector::External4, sfr::EXIF, 0x40, sfr::EIE, 0x04, sfr::EIP, 0x04, 0},
    {vector::External5, sfr::EXIF, 0x80, sfr::EIE, 0x08, sfr::EIP, 0x08, 0},
    {vector::External6, sfr::EICON, 0x08, sfr::EIE, 0x10, sfr::EIP, 0x10, 0},
};

constexpr SfrValue kEzUsbResetValues[] = {{sfr::CKCON, 0x01}, {sfr::EICON, 0x40}};
constexpr uint8_t kEzUsbOwnSfrs[] = {sfr::SBUF1, sfr::SCON1, sfr::CKCON, sfr::EIE,
                                     sfr::EIP,   sfr::EICON, sfr::EXIF};

const VariantTraits kPlain8052{
    .variant = Variant::Plain8052,
    .clocks = &kClocksPlain8052,
    .clocksPerMachineCycle = 12,
    .dualDataPointer = false,
    .movxPageSfr = sfr::P2,
    .movxStretch = false,
    .timerClockSelect = false,
    .fastShiftMode0 = false,
    .secondSerialPort = false,
    .interrupts = kPlainInterrupts,
    .resetValues = {},
    .ownSfrs = {},
};

const VariantTraits kEzUsb{
    .variant = Variant::EzUsb,
    .clocks = &kClocksEzUsb,
    .clocksPerMachineCycle = 4,
    .dualDataPointer = true,
    .movxPageSfr = sfr::MPAGE,
    .movxStretch = true,
    .timerClockSelect = true,
    .fastShiftMode0 = true,
    .secondSerialPort = true,
    .interrupts = kEzUsbInterrupts,
    .resetValues = kEzUsbResetValues,
    .ownSfrs = kEzUsbOwnSfrs,
};

}  // namespace

const VariantTraits& TraitsOf(Variant variant) {
  return variant == Variant::EzUsb ? kEzUsb : kPlain8052;
}

}  // namespace mcs51
