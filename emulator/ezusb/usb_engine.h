// The chip's USB device engine: endpoints 0 to 7 with their buffers and registers, endpoint 0
// and the control transfer (with the requests the chip answers itself), the USB interrupt and
// its autovector, frames and the bus connection (DISCON, ReNum). Chip owns one; the host side
// reaches it one transaction at a time.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "emulator/ezusb/register_page.h"
#include "emulator/ezusb/usb_types.h"
#include "emulator/mcs51/core.h"

namespace ezusb {

class UsbEngine {
 public:
  // What the engine reaches of the chip around it.
  struct Wiring {
    std::function<void()> hostEvent;  // something the host can see changed
    // The data space without side effects (descriptors from the setup-data pointer, uploads).
    std::function<uint8_t(uint16_t)> peek;
    std::function<void(uint16_t, uint8_t)> loaderWrite;  // request 0xA0's writes
  };

  // memory: the chip's 64 KiB, which holds the endpoint buffers and the setup data.
  UsbEngine(mcs51::Core& core, uint8_t* memory, RegisterPage& page, Wiring wiring);
  UsbEngine(const UsbEngine&) = delete;
  UsbEngine& operator=(const UsbEngine&) = delete;

  // Power-on: every register to its reset value, off the bus.
  void Reset();
  // After the power-on load: onto the bus as the disconnect bits say, frames from now.
  void Start();
  // The 8051 comes out of reset: the interrupt line starts low.
  void CpuReset();
  void SetReNum();
  void SetIdentity(const DeviceIdentity& identity) { identity_ = identity; }
  const DeviceIdentity& Identity() const { return identity_; }
  // The wake-up pin: while suspended it wakes the chip with the wake-up source flag set.
  void PulseWakeupPin();
  // Where the 8051's access to an endpoint buffer lands (paired buffers take turns).
  uint16_t CpuBufferAddress(uint16_t address) const;

  // Host side (see Chip).
  Outcome HostSetup(const SetupPacket& setup);
  HostResult HostIn(int endpoint);
  // toggle: the packet's data toggle (DATA0 0, DATA1 1); endpoint 0's are not looked at.
  Outcome HostOut(int endpoint, const std::vector<uint8_t>& data, uint8_t toggle);
  Outcome HostStatus();
  Outcome HostBusReset();
  Outcome HostSuspend();
  Outcome HostResume();
  bool Connected() const { return connected_; }
  uint32_t Attachments() const { return attachments_; }
  uint32_t ResumeSignals() const { return resumeSignals_; }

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

  // Registers and interrupts (usb_engine.cpp).
  void AddRegisters(RegisterPage& page);
  uint8_t ReadEndpointRegister(uint16_t address) const;
  void WriteEndpointRegister(uint16_t address, uint8_t value);
  void SetStall(bool& stall, bool on);
  int HighestUsbCause() const;
  void UpdateUsbInterrupt(bool retrigger);
  void Raise(uint8_t& request, uint8_t bits);
  void InstallAutovector();
  void HostEvent() { wiring_.hostEvent(); }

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
  uint8_t Peek(uint16_t address) const { return wiring_.peek(address); }

  // Frames and bus state (usb_control.cpp).
  void ScheduleFrame();
  void UpdateConnection();

  mcs51::Core& core_;
  uint8_t* mem_;
  Wiring wiring_;
  DeviceIdentity identity_;

  // Registers with behaviour.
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
