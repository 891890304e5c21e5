// The drivers' shared request handling (drivers/common/ezusb_file.h) for a USB transport that
// lives on the Windows side, such as WinUSB. That handling is built with the virtual unit,
// against our own declarations of the Windows names; only plain types cross here.
#pragma once

#include <cstdint>
#include <memory>

namespace requestbridge {

class Transport {
 public:
  virtual ~Transport() = default;
  // False once the device has gone.
  virtual bool Alive() = 0;
  // One control transfer; data holds length bytes either way (bit 7 of requestType: to the
  // host). False when it failed.
  virtual bool Control(std::uint8_t requestType, std::uint8_t request, std::uint16_t value,
                       std::uint16_t index, std::uint8_t* data, std::uint16_t length,
                       std::uint32_t& moved) = 0;
  // One interrupt transfer of at most one packet to or from the endpoint (bit 7: IN).
  virtual bool Interrupt(std::uint8_t endpoint, std::uint8_t* data, std::uint32_t length,
                         std::uint32_t& moved) = 0;
  // Called once, when the requests end.
  virtual void Close() = 0;
};

class Requests;

// The four driver requests over the transport, which the result owns.
Requests* Open(std::unique_ptr<Transport> transport);
// One driver request, as DeviceIoControl gives it; the success flag.
int Carry(Requests* requests, std::uint32_t code, const void* in, std::uint32_t inSize,
          void* out, std::uint32_t outSize, std::uint32_t* returned);
// Closes the transport and frees the requests.
void Close(Requests* requests);

}  // namespace requestbridge
