// The four driver requests as the EZ-USB drivers carry them out: a vendor request and the RAM
// load become control transfers, a pipe request an interrupt transfer on the endpoint that the
// running program's interface lists at that pipe's place. Shared by every driver that reaches
// a unit over some USB transport (the virtual unit's cable, libusb).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/devices.h"
#include "platform/winapi.h"

namespace drivers {

struct Setup {
  std::uint8_t requestType = 0;
  std::uint8_t request = 0;
  std::uint16_t value = 0;
  std::uint16_t index = 0;
  std::uint16_t length = 0;
  bool ToHost() const { return requestType & 0x80; }
};

class UsbTransport {
 public:
  virtual ~UsbTransport() = default;
  // False once the device has gone (unplugged, or attached again under a new identity).
  virtual bool Alive() = 0;
  // One control transfer; data holds setup.length bytes either way. False when it failed.
  virtual bool Control(const Setup& setup, std::uint8_t* data, DWORD& moved) = 0;
  // One interrupt transfer of at most one packet to or from the endpoint (bit 7: IN).
  virtual bool Interrupt(std::uint8_t endpoint, std::uint8_t* data, DWORD length,
                         DWORD& moved) = 0;
  virtual void Close() {}
};

// One USB transfer as it goes out and comes back, for a trace. data holds the bytes that go
// out when it starts and, once it has ended, the bytes that came in.
struct TransferRecord {
  std::uint64_t id = 0;         // the same at start and end, unique in the process
  bool control = false;         // a control transfer (setup valid), else an interrupt one
  Setup setup;
  std::uint8_t endpoint = 0;    // bit 7: IN; 0 for control
  const std::uint8_t* data = nullptr;
  DWORD length = 0;             // asked for
  DWORD moved = 0;              // once ended
  bool ok = false;              // once ended
};

// One driver request as the program made it, once it has returned.
struct RequestRecord {
  DWORD code = 0;
  const std::uint8_t* in = nullptr;
  DWORD inSize = 0;
  const std::uint8_t* out = nullptr;  // the data: what was sent, or what came back
  DWORD outSize = 0;
  DWORD returned = 0;
  bool ok = false;
};

// Sees every request and transfer of every unit's file, whatever the transport; called on
// the requesting thread, possibly from several threads at once.
class TrafficObserver {
 public:
  virtual ~TrafficObserver() = default;
  virtual void TransferStarted(const TransferRecord& /*transfer*/) {}
  virtual void TransferEnded(const TransferRecord& /*transfer*/) {}
  virtual void RequestDone(const RequestRecord& /*request*/) {}
};
// The one observer (not owned); nullptr for none. Set it before a unit is opened. Returns once
// no transfer or request on any thread is still telling the observer it replaces, which may
// then be destroyed.
void SetTrafficObserver(TrafficObserver* observer);

class EzUsbFile : public platform::DeviceFile {
 public:
  explicit EzUsbFile(std::unique_ptr<UsbTransport> transport) : transport_(std::move(transport)) {}

  BOOL IoControl(DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize,
                 DWORD* returned) override;
  void Close() override { transport_->Close(); }

 private:
  bool Vendor(const std::uint8_t* block, std::uint8_t* data, DWORD length, DWORD& moved);
  bool LearnPipes();
  bool Pipe(bool read, std::uint32_t pipe, std::uint8_t* data, DWORD length, DWORD& moved);
  bool Control(const Setup& setup, std::uint8_t* data, DWORD& moved);
  bool Interrupt(std::uint8_t endpoint, std::uint8_t* data, DWORD length, DWORD& moved);

  std::unique_ptr<UsbTransport> transport_;
  std::vector<std::uint8_t> pipes_;  // endpoint addresses, pipe 0 first
};

}  // namespace drivers
