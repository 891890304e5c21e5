// The power-on load: the chip reads its serial EEPROM before the 8051 may run.
#include "emulator/ezusb/chip.h"
#include "emulator/ezusb/registers.h"

namespace ezusb {

namespace {
constexpr uint8_t kIdOnly = 0xB0, kLoadFirmware = 0xB2;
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
  uint32_t readCount = 0;
  auto read = [&](bool last) {
    t += I2cController::kByteClocks;
    ++readCount;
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
    uint8_t first = read(false);
    boot_ = BootKind::Unrecognised;
    if (first == kIdOnly || first == kLoadFirmware) {
      uint8_t id[6];
      for (int i = 0; i < 6; ++i) id[i] = read(first == kIdOnly && i == 5);
      if (first == kIdOnly) {
        boot_ = BootKind::IdOnly;
        usb_.SetIdentity({static_cast<uint16_t>(id[0] | id[1] << 8),
                          static_cast<uint16_t>(id[2] | id[3] << 8),
                          static_cast<uint16_t>(id[4] | id[5] << 8)});
      } else {
        boot_ = BootKind::Firmware;
        booting_ = true;
        bootCpucs_ = -1;
        // Records: length (10 bits; bit 7 of its high byte marks the last record), address,
        // data. Addresses wrap at 64 KiB as the chip's pointer does.
        bool last = false;
        while (!last && readCount < kLoadBound) {
          uint8_t h[4];
          for (int i = 0; i < 4; ++i) h[i] = read(false);
          last = h[0] & 0x80;
          uint16_t length = static_cast<uint16_t>((h[0] & 0x03) << 8 | h[1]);
          uint16_t address = static_cast<uint16_t>(h[2] << 8 | h[3]);
          for (uint16_t i = 0; i < length && readCount < kLoadBound; ++i)
            LoaderWrite(static_cast<uint16_t>(address + i), read(last && i + 1 == length));
        }
        booting_ = false;
        usb_.SetReNum();
      }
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
