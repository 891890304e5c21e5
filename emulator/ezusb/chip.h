// The EZ-USB (AN21xx) controller around its 8051 core: program/data RAM, the register page,
// the USB device engine with its host side, the I2C controller, ports A to C, the serial lines
// and the power-on EEPROM load. Chip keeps the core, the memory, the boot and the wiring; the
// USB engine (usb_engine.h), the I2C controller and the ports are parts of their own, each
// adding its registers to the register page (register_page.h).
//
// Memory map (code fetch and MOVX see the same RAM):
//   0x0000-0x1FFF  program/data RAM, 8 KiB
//   0x2000-0x27FF  the isochronous FIFO memory: data RAM for MOVX while ISOCTL bit 0 is set
//                  (isochronous endpoints off), otherwise nothing
//   0x2800-0x7B3F  nothing: this package has no external memory bus; reads give 0xFF
//   0x7B40-0x7F3F  endpoint buffers, 64 bytes each (IN n at 0x7F00 - 0x80 n, OUT n 0x80 below)
//   0x7F40-0x7FFF  the registers
//   0x8000-0xFFFF  nothing, as 0x2800-0x7B3F
//
// Known inaccuracies, all deliberate:
//   - USB transactions that the device accepts take no time of their own; the whole-transfer
//     calls charge each packet its bus time at 12 Mbit/s.
//   - Isochronous endpoints, the breakpoint registers (0x7FB2/3, USBBAV bits 1-3) and the
//     fast-transfer modes keep what is written and do nothing.
//   - Alternate-function pins other than the serial lines show their idle level only.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "contract/identity.h"
#include "emulator/ezusb/i2c_bus.h"
#include "emulator/ezusb/i2c_controller.h"
#include "emulator/ezusb/ports.h"
#include "emulator/ezusb/register_page.h"
#include "emulator/ezusb/scheduler.h"
#include "emulator/ezusb/usb_engine.h"
#include "emulator/ezusb/usb_types.h"
#include "emulator/mcs51/core.h"

namespace ezusb {

struct ChipOptions {
  uint8_t revision = 1;                // CPUCS bits 7 to 4
  bool cpucsBit3 = false;              // what the board strap shows in CPUCS bit 3
  DeviceIdentity defaultIdentity{EZUSB_VENDOR_ID, EZUSB_BARE_PRODUCT_ID, 0x0000};
  // The 8051 skips the turns of its idle loops (see mcs51::Core::SetIdleSkip); off, it runs
  // every one. Unset: on unless VOXALON_IDLE_SKIP=0.
  std::optional<bool> idleSkip;
};

// What the power-on load found in the EEPROM.
enum class BootKind {
  NoEeprom,      // nothing answered at 0x50 or 0x51
  Unrecognised,  // an EEPROM whose first byte is neither 0xB0 nor 0xB2
  IdOnly,        // 0xB0: the identity from the EEPROM, the built-in descriptors
  Firmware,      // 0xB2: records loaded into RAM, ReNum set
};

enum class RunResult {
  ClockReached,  // the chip ran to the clock asked for
  HostEvent,     // something the host can see changed first (see RunUntil)
  Fault,         // the 8051 stopped at an instruction it cannot execute
};

struct Transfer;

class Chip {
 public:
  static constexpr uint64_t kDefaultTimeout = 5000 * kClocksPerMs;

  explicit Chip(const ChipOptions& options = {});
  Chip(const Chip&) = delete;
  Chip& operator=(const Chip&) = delete;

  // --- Bus devices and power.
  I2cBus& Bus() { return bus_; }
  void AttachI2c(I2cDevice* device) { bus_.Attach(device); }
  // Power-on reset: every register to its reset value, the bus devices powered up, the 8051
  // held, the EEPROM load, then the device attaches to the USB. The constructor powers on
  // once; attach the bus devices and power on again to boot from them.
  void PowerOn();
  BootKind Boot() const { return boot_; }
  // The identity the chip's own descriptors give (from the EEPROM, or the default).
  DeviceIdentity BuiltInIdentity() const { return usb_.Identity(); }

  // --- Time. Clocks are 24 MHz clocks since power-on.
  uint64_t Now() const { return core_.Clocks(); }
  // Runs to clock, or less: it returns at the first host-visible event, which is the firmware
  // arming an OUT endpoint, loading an IN packet (or the setup-data pointer), deciding a
  // control transfer's status (handshake or stall) or signalling resume, and the device leaving
  // or joining the bus.
  RunResult RunUntil(uint64_t clock);
  RunResult RunFor(uint64_t clocks) { return RunUntil(Now() + clocks); }
  // Runs to clock through every host-visible event; stops only at a fault.
  RunResult RunThrough(uint64_t clock);

  mcs51::Core& Cpu() { return core_; }
  bool CpuHeld() const { return core_.Held(); }
  // A broken controller: the 8051 stops executing until the next power-on, whatever the host
  // writes to CPUCS. The USB engine and the chip's own requests go on.
  void Hang();
  bool Hung() const { return hung_; }

  // --- Memory and registers as the 8051 would read them, without the side effects of reading
  // (I2DAT gives its byte without starting the next, AUTODATA reads 0xFF).
  uint8_t Peek(uint16_t address) const;
  // Writes as request 0xA0 does (RAM, endpoint buffers, CPUCS), without a USB transfer.
  void LoadRam(uint16_t address, const std::vector<uint8_t>& bytes);

  // --- USB, host side, one transaction at a time at the current clock. The host keeps a data
  // toggle for each endpoint 1 to 7 and direction, as a host controller does: an OUT packet
  // goes with it, an IN packet that comes with the other one is a repeat (acknowledged, its
  // data dropped: HostResult::repeated). They go back to DATA0 at a bus reset, at power-on and
  // when the host's own Clear Feature (endpoint halt), Set Configuration or Set Interface has
  // gone through its status stage.
  Outcome HostSetup(const SetupPacket& setup);
  // An IN token to the endpoint (0 to 7); on endpoint 0, the data stage of a control transfer.
  HostResult HostIn(int endpoint);
  Outcome HostOut(int endpoint, const std::vector<uint8_t>& data);
  // The status stage of the control transfer in progress.
  Outcome HostStatus();
  Outcome HostBusReset();
  // The host's toggle for the endpoint's next packet.
  uint8_t HostToggle(int endpoint, bool in) const { return hostToggle_[in][endpoint & 7]; }
  Outcome HostSuspend() { return usb_.HostSuspend(); }
  Outcome HostResume() { return usb_.HostResume(); }
  bool Connected() const { return usb_.Connected(); }
  // How many times the device has attached to the bus since power-on.
  uint32_t Attachments() const { return usb_.Attachments(); }
  uint32_t ResumeSignals() const { return usb_.ResumeSignals(); }

  // --- USB, whole transfers: NAKed transactions are retried at the next 1 ms frame while the
  // chip runs; each packet takes its time on the bus. The outcome is the first that is not a
  // NAK, or Timeout when the time runs out.
  HostResult ControlTransfer(const SetupPacket& setup, const std::vector<uint8_t>& out = {},
                             uint64_t timeout = kDefaultTimeout);
  HostResult TransferOut(int endpoint, const std::vector<uint8_t>& data,
                         uint64_t timeout = kDefaultTimeout);
  // Reads packets until length bytes or a short packet.
  HostResult TransferIn(int endpoint, size_t length, uint64_t timeout = kDefaultTimeout);
  // The standard Get Descriptor (device) as a host sends it at enumeration.
  HostResult GetDeviceDescriptor(uint64_t timeout = kDefaultTimeout);

  // --- Ports and serial lines.
  Ports& GetPorts() { return ports_; }
  void AddPinListener(std::function<void(Port, int pin, bool level, uint64_t clock)> listener);
  void DrivePin(Port port, int pin, bool level) { ports_.Drive(port, pin, level); }
  void ReleasePin(Port port, int pin) { ports_.Release(port, pin); }
  // Frames that serial port 0 or 1 sends, reaching the outside only while its transmit pin
  // (PC1 for port 0, PB3 for port 1) serves the serial port.
  void SetSerialListener(int port, mcs51::Core::SerialListener listener);
  // A frame from outside; lost (false) unless the receive pin (PC0, PB2) serves the port.
  bool SendSerial(int port, uint8_t byte, uint32_t bitPeriodClocks);
  // The wake-up pin: while suspended it wakes the chip with the wake-up source flag set.
  void PulseWakeupPin() { usb_.PulseWakeupPin(); }

 private:
  class CoreScheduler : public Scheduler {
   public:
    explicit CoreScheduler(Chip& chip) : chip_(chip) {}
    uint64_t Now() const override { return chip_.Now(); }
    EventId ScheduleAt(uint64_t clock, mcs51::EventCallback&& callback) override;
    void Cancel(EventId id) override { chip_.core_.Cancel(id); }

   private:
    Chip& chip_;
  };

  // Memory and registers (chip.cpp).
  uint8_t CpuRead(uint16_t address);
  void CpuWrite(uint16_t address, uint8_t value);
  uint8_t ReadRegister(uint16_t address) { return page_.ReadAt(address); }
  // For the idle loop watcher: accesses of the register page that change nothing.
  bool ReadChangesNothing(uint16_t address) const;
  bool WriteChangesNothing(uint16_t address, uint8_t value) const;
  void AddRegisters();
  void LoaderWrite(uint16_t address, uint8_t value);
  void WriteCpucsFromHost(uint8_t value);
  void ResetRegisters();
  void HostEvent();

  // Power-on load (boot.cpp).
  void LoadFromEeprom();

  // Whole transfers (host_transfers.cpp).
  HostResult RunTransfer(Transfer& transfer, uint64_t timeout);

  ChipOptions options_;
  mcs51::Core core_;
  CoreScheduler scheduler_;
  std::vector<uint8_t> mem_;  // 64 KiB: RAM, buffers and plain register storage
  std::vector<uint8_t> isoRam_;
  RegisterPage page_;
  I2cBus bus_;
  I2cController i2c_;
  Ports ports_;
  UsbEngine usb_;
  std::array<mcs51::Core::SerialListener, 2> serialListeners_;

  BootKind boot_ = BootKind::NoEeprom;
  bool running_ = false;
  bool hung_ = false;
  bool hostEvent_ = false;
  bool booting_ = false;
  int bootCpucs_ = -1;  // what the load wrote to CPUCS, applied once it has ended

  // The registers of CPU control; the other parts keep their own.
  uint8_t cpucs_ = 0;  // bits 1 to 3 as written
  uint16_t autoPointer_ = 0;
  uint8_t isoctl_ = 0;

  // The host's side of the data toggles (host_transfers.cpp).
  std::array<std::array<uint8_t, 8>, 2> hostToggle_{};  // [in][endpoint]
  SetupPacket hostSetup_;                               // the control transfer in progress
};

}  // namespace ezusb
