// The power-on load: the chip reads its serial EEPROM before the 8051 may run.
#include "contract/boot_image.h"
#include "emulator/ezusb/chip.h"
#include "emulator/ezusb/registers.h"

namespace ezusb {

namespace {
constexpr uint32_t kLoadBound = 0x10000;  // no EEPROM holds more; a load without end stops here
}  // namespace

void Chip::LoadFromEeprom() {
  uint64_t t = core_.Clocks();
  auto start = [&] {
    t += I2cController::kBitClocks;
    bus_.Start(t);
  };
  auto stop = [&] {
    t += I2cController::kBitClocks;
    bus_.Stop(t);
  };
  auto write = [&](uint8_t b) {
    t += I2cController::kByteClocks;
    return bus_.WriteByte(b, t);
  };
  auto read = [&](bool last) -> int {
    t += I2cController::kByteClocks;
    return bus_.ReadByte(!last, t);
  };

  // First a part at 0x50 with one address byte, then one at 0x51 with two.
  uint8_t device = 0;
  start();
  if (write(0x50 << 1)) {
    device = 0x50;
    write(0x00);
  } else {
    stop();
    start();
    if (write(0x51 << 1)) {
      device = 0x51;
      write(0x00);
      write(0x00);
    }
  }
  stop();
  usb_.SetIdentity(options_.defaultIdentity);
  boot_ = BootKind::NoEeprom;
  i2c_.Reset(device == 0x50 ? i2cs::Id0 : device == 0x51 ? i2cs::Id1 : 0);
  if (device) {
    start();
    write(static_cast<uint8_t>(device << 1 | 1));
    // What the load finds, as the format's reader hands it over.
    struct Load {
      Chip& chip;
      decltype(read)& readByte;
      int Read(bool last) { return readByte(last); }
      void Header(const bootimage::BootHeader& header) {
        if (header.format == bootimage::kIdOnlyFormat) {
          chip.boot_ = BootKind::IdOnly;
          chip.usb_.SetIdentity({header.vendor, header.product, header.release});
        } else {
          chip.boot_ = BootKind::Firmware;
          chip.booting_ = true;
          chip.bootCpucs_ = -1;
        }
      }
      void Record(const bootimage::BootRecord&) {}
      void Byte(uint16_t address, uint8_t value) { chip.LoaderWrite(address, value); }
    } load{*this, read};
    boot_ = BootKind::Unrecognised;
    uint32_t reads = 0;
    bootimage::ReadBootImage(load, kLoadBound, reads);
    if (boot_ == BootKind::Firmware) {
      booting_ = false;
      usb_.SetReNum();
    }
    stop();
  }
  // The load's bus time passes with the 8051 held; a record's write to CPUCS takes effect at
  // its end.
  core_.RunUntil(t);
  if (bootCpucs_ >= 0) WriteCpucsFromHost(static_cast<uint8_t>(bootCpucs_));
  bootCpucs_ = -1;
}

}  // namespace ezusb
