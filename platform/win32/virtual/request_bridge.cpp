// Built against our own platform layer's declarations (platform/posix/include), not Windows'.
#include "platform/win32/virtual/request_bridge.h"

#include "drivers/common/ezusb_file.h"

namespace requestbridge {

namespace {

// Lets the drivers' request handling run over a Transport from the Windows side. Carry passes a
// driver request to the EzUsbFile inside Requests, which reaches the device through this adapter
// and the Transport it owns. Failures come back as plain false, and Alive tells whether the device
// has gone.
class Adapter : public drivers::UsbTransport {
 public:
  explicit Adapter(std::unique_ptr<Transport> transport) : transport_(std::move(transport)) {}

  bool Alive() override { return transport_->Alive(); }

  bool Control(const drivers::Setup& setup, std::uint8_t* data, DWORD& moved) override {
    // The transport counts in a plain type, while the drivers' interface uses our own DWORD, so
    // the value is copied across.
    std::uint32_t count = 0;
    const bool ok = transport_->Control(setup.requestType, setup.request, setup.value,
                                        setup.index, data, setup.length, count);
    moved = count;
    return ok;
  }

  bool Interrupt(std::uint8_t endpoint, std::uint8_t* data, DWORD length, DWORD& moved) override {
    std::uint32_t count = 0;
    const bool ok = transport_->Interrupt(endpoint, data, length, count);
    moved = count;
    return ok;
  }

  void Close() override { transport_->Close(); }

 private:
  std::unique_ptr<Transport> transport_;
};

}  // namespace

// Only declared in the header, so the Windows side holds a pointer and never sees the driver types
// inside.
class Requests {
 public:
  explicit Requests(std::unique_ptr<Transport> transport)
      : file(std::make_unique<Adapter>(std::move(transport))) {}
  drivers::EzUsbFile file;
};

Requests* Open(std::unique_ptr<Transport> transport) {
  return new Requests(std::move(transport));
}

int Carry(Requests* requests, std::uint32_t code, const void* in, std::uint32_t inSize,
          void* out, std::uint32_t outSize, std::uint32_t* returned) {
  DWORD count = 0;
  const BOOL ok = requests->file.IoControl(code, in, inSize, out, outSize, &count);
  if (returned) *returned = count;
  return ok;
}

void Close(Requests* requests) {
  // The file is closed before the delete, while the adapter and its transport still exist; the
  // pointer is invalid afterwards.
  requests->file.Close();
  delete requests;
}

}  // namespace requestbridge
