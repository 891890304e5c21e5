// The EZ-USB (AN21xx) controller around its 8051 core: program/data RAM, the register page,
// the USB device engine with its host side, the I2C controller, ports A to C, the serial lines
// and the power-on EEPROM load.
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
//   - Data toggles are tracked and readable through TOGCTL; the host side does not check them.
//   - Alternate-function pins other than the serial lines show their idle level only.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "contract/identity.h"
#include "emulator/ezusb/i2c_bus.h"
#include "emulator/ezusb/i2c_controller.h"
#include "emulator/ezusb/ports.h"
#include "emulator/ezusb/scheduler.h"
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
  DeviceIdentity BuiltInIdentity() const { return identity_; }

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

  // --- USB, host side, one transaction at a time at the current clock.
  Outcome HostSetup(const SetupPacket& setup);
  // An IN token to the endpoint (0 to 7); on endpoint 0, the data stage of a control transfer.
  HostResult HostIn(int endpoint);
  Outcome HostOut(int endpoint, const std::vector<uint8_t>& data);
  // The status stage of the control transfer in progress.
  Outcome HostStatus();
  Outcome HostBusReset();
  Outcome HostSuspend();
  Outcome HostResume();
  bool Connected() const { return connected_; }
  // How many times the device has attached to the bus since power-on.
  uint32_t Attachments() const { return attachments_; }
  uint32_t ResumeSignals() const { return resumeSignals_; }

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
  void PulseWakeupPin();

 private:
  struct InEndpoint {
    bool stall = false;
    std::deque<std::pair<int, uint8_t>> queue;  // (physical buffer, length) for the host
    int cpuBuffer = 0;
    uint8_t count = 0;  // last byte count written
  };
  enum class BufferState { Cpu, Armed, Full };
  struct OutEndpoint {
    bool stall = false;
    std::array<BufferState, 2> state{BufferState::Cpu, BufferState::Cpu};
    std::array<uint8_t, 2> length{};
    std::deque<int> full;  // buffers holding packets for the CPU, oldest first
    int cpuView = 0;
    int usbNext = 0;
  };
  enum class ControlOwner { None, Firmware, Chip };

  class CoreScheduler : public Scheduler {
   public:
    explicit CoreScheduler(Chip& chip) : chip_(chip) {}
    uint64_t Now() const override { return chip_.Now(); }
    EventId ScheduleAt(uint64_t clock, std::function<void()> callback) override;
    void Cancel(EventId id) override { chip_.core_.Cancel(id); }

   private:
    Chip& chip_;
  };

  // Memory and registers (chip.cpp).
  uint8_t CpuRead(uint16_t address);
  void CpuWrite(uint16_t address, uint8_t value);
  uint8_t ReadRegister(uint16_t address);
  // For the idle loop watcher: accesses of the register page that change nothing.
  bool ReadChangesNothing(uint16_t address) const;
  bool WriteChangesNothing(uint16_t address, uint8_t value) const;
  void WriteRegister(uint16_t address, uint8_t value);
  uint16_t CpuBufferAddress(uint16_t address) const;
  void LoaderWrite(uint16_t address, uint8_t value);
  void WriteCpucsFromHost(uint8_t value);
  void ResetRegisters();
  void HostEvent();

  // Interrupts (chip.cpp).
  int HighestUsbCause() const;
  void UpdateUsbInterrupt(bool retrigger);
  void Raise(uint8_t& request, uint8_t bits);
  void InstallAutovector();

  // Endpoints, firmware side and host side (usb_endpoints.cpp).
  bool Paired(int endpoint, bool in) const;
  int PhysicalIn(int endpoint, int buffer) const;
  int PhysicalOut(int endpoint, int buffer) const;
  uint8_t ReadInCs(int n) const;
  uint8_t ReadOutCs(int n) const;
  uint8_t ReadOutBc(int n) const;
  void WriteInBc(int n, uint8_t value);
  void WriteOutBc(int n, uint8_t value);
  void ResetEndpoints();
  bool EndpointValid(int endpoint, bool in) const;
  void FlipToggle(int endpoint, bool in) { toggle_[in][endpoint] ^= 1; }

  // Endpoint 0 and control transfers (usb_control.cpp).
  uint8_t ReadEp0Cs() const;
  void WriteEp0Cs(uint8_t value);
  void WriteSetupPointer();
  HostResult Ep0In();
  Outcome Ep0Out(const std::vector<uint8_t>& data);
  void ChipRequest();
  bool ChipStandardRequest(std::vector<uint8_t>& reply);
  std::vector<uint8_t> BuiltInDescriptor(uint8_t type, uint8_t index, bool& found) const;
  void AbortControl();
  uint16_t DescriptorLength(uint16_t address) const;

  // Power-on load (boot.cpp).
  void LoadFromEeprom();

  // Whole transfers (host_transfers.cpp).
  HostResult RunTransfer(Transfer& transfer, uint64_t timeout);

  // Frames and bus state (usb_control.cpp).
  void ScheduleFrame();
  void UpdateConnection();

  ChipOptions options_;
  mcs51::Core core_;
  CoreScheduler scheduler_;
  std::vector<uint8_t> mem_;  // 64 KiB: RAM, buffers and plain register storage
  std::vector<uint8_t> isoRam_;
  I2cBus bus_;
  I2cController i2c_;
  Ports ports_;
  std::array<mcs51::Core::SerialListener, 2> serialListeners_;

  BootKind boot_ = BootKind::NoEeprom;
  DeviceIdentity identity_;
  bool running_ = false;
  bool hung_ = false;
  bool hostEvent_ = false;
  bool booting_ = false;
  int bootCpucs_ = -1;  // what the load wrote to CPUCS, applied once it has ended

  // Registers with behaviour.
  uint8_t cpucs_ = 0;  // bits 1 to 3 as written
  uint8_t usbcs_ = 0;
  uint8_t usbIrq_ = 0, inIrq_ = 0, outIrq_ = 0;
  uint8_t usbIen_ = 0, inIen_ = 0, outIen_ = 0;
  uint8_t usbBav_ = 0;
  bool usbLine_ = false;
  uint8_t inValid_ = 0, outValid_ = 0, pairing_ = 0;
  uint8_t togctl_ = 0;
  std::array<std::array<uint8_t, 8>, 2> toggle_{};  // [in][endpoint]
  uint16_t frame_ = 0;
  uint8_t address_ = 0;
  uint16_t autoPointer_ = 0;
  uint8_t isoctl_ = 0;

  std::array<InEndpoint, 8> in_;
  std::array<OutEndpoint, 8> out_;

  // Endpoint 0.
  bool ep0Stall_ = false;
  bool ep0HandshakeNak_ = false;
  bool ep0InArmed_ = false;
  uint8_t ep0InCount_ = 0;
  bool ep0OutArmed_ = false;
  uint8_t ep0OutCount_ = 0;
  bool descriptorActive_ = false;  // the chip sends from the setup-data pointer
  uint16_t descriptorAddress_ = 0;
  uint16_t descriptorRemaining_ = 0;
  bool descriptorZeroLength_ = false;  // a zero-length packet still ends the data stage

  // The control transfer in progress.
  ControlOwner owner_ = ControlOwner::None;
  SetupPacket setup_;
  bool chipStall_ = false;
  std::vector<uint8_t> chipReply_;
  size_t chipSent_ = 0;
  bool chipZeroLength_ = false;
  uint32_t chipOutOffset_ = 0;
  int pendingAddress_ = -1;
  uint8_t chipConfiguration_ = 0;
  uint8_t chipAlternate_ = 0;

  bool connected_ = false;
  bool suspended_ = false;
  uint32_t attachments_ = 0;
  uint32_t resumeSignals_ = 0;
};

}  // namespace ezusb
