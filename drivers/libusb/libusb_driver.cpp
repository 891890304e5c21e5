#include "drivers/libusb/libusb_driver.h"

#include <libusb.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>

#include "contract/identity.h"
#include "contract/wire.h"
#include "drivers/common/ezusb_file.h"
#include "drivers/libusb/unit_identity.h"
#include "platform/devices.h"
#include "platform/diagnostics.h"

namespace usbdriver {

namespace {

constexpr unsigned kStandardTimeoutMs = 5000;
// A vendor request may write 4096 bytes into the EEPROM, each with its write cycle.
constexpr unsigned kVendorTimeoutMs = 60000;
constexpr unsigned kPipeTimeoutMs = 5000;

libusb_context* Context() {
  static std::once_flag once;
  static libusb_context* context = nullptr;
  std::call_once(once, [] {
    if (libusb_init(&context) != 0) context = nullptr;
  });
  return context;
}

// Says message about the unit at bus:address once in this process: a run may open the unit
// more than once (the backup, then the job), and is told once.
void DiagnoseOnce(int bus, int address, const char* what, const std::string& message) {
  static std::mutex lock;
  static std::set<std::string> said;
  {
    std::lock_guard<std::mutex> hold(lock);
    if (!said.insert(std::to_string(bus) + ":" + std::to_string(address) + ":" + what).second)
      return;
  }
  platform::Diagnose(message);
}

std::string UnitPlace(int bus, int address) {
  return "the Voxalon USB at bus " + std::to_string(bus) + " address " + std::to_string(address);
}

class LibusbTransport : public drivers::UsbTransport {
 public:
  explicit LibusbTransport(libusb_device_handle* handle) : handle_(handle) {}
  ~LibusbTransport() override { Close(); }

  bool Alive() override { return handle_ && !gone_.load(); }

  bool Control(const drivers::Setup& setup, std::uint8_t* data, DWORD& moved) override {
    const bool vendor = (setup.requestType & 0x60) == 0x40;
    const int result = libusb_control_transfer(handle_, setup.requestType, setup.request,
                                               setup.value, setup.index, data, setup.length,
                                               vendor ? kVendorTimeoutMs : kStandardTimeoutMs);
    return Judge(result, moved);
  }

  bool Interrupt(std::uint8_t endpoint, std::uint8_t* data, DWORD length, DWORD& moved) override {
    int transferred = 0;
    const int result = libusb_interrupt_transfer(handle_, endpoint, data, static_cast<int>(length),
                                                 &transferred, kPipeTimeoutMs);
    moved = 0;
    return Judge(result == 0 ? transferred : result, moved);
  }

  void Close() override {
    if (!handle_) return;
    libusb_release_interface(handle_, 0);
    libusb_close(handle_);
    handle_ = nullptr;
  }

 private:
  // libusb's outcome as the driver's: the byte count, or a failure; a unit that went away
  // stays gone for this handle.
  bool Judge(int result, DWORD& moved) {
    if (result == LIBUSB_ERROR_NO_DEVICE) gone_ = true;
    if (result < 0) return false;
    moved = static_cast<DWORD>(result);
    return true;
  }

  libusb_device_handle* handle_;
  std::atomic<bool> gone_{false};
};

class LibusbDriver : public platform::DeviceDriver {
 public:
  explicit LibusbDriver(bool product) : product_(product) {}

  std::shared_ptr<platform::DeviceFile> Open(const platform::OpenParameters&) override {
    libusb_context* context = Context();
    if (!context) return nullptr;
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(context, &list);
    libusb_device_handle* handle = nullptr;
    int bus = 0, address = 0;
    for (ssize_t i = 0; i < count && !handle; ++i) {
      libusb_device_descriptor descriptor{};
      if (libusb_get_device_descriptor(list[i], &descriptor) != 0) continue;
      if (!Serves(descriptor)) continue;
      bus = libusb_get_bus_number(list[i]);
      address = libusb_get_device_address(list[i]);
      const int result = libusb_open(list[i], &handle);
      if (result == LIBUSB_ERROR_ACCESS) {
        DiagnoseOnce(bus, address, "access",
                     "voxalon: a unit is attached, but this user may not use it (see the README "
                     "on device permissions)");
      }
      if (result != 0) handle = nullptr;
    }
    if (count >= 0) libusb_free_device_list(list, 1);
    if (!handle) return nullptr;
    // A kernel driver bound to the interface is set aside for the run and bound again at
    // its end.
    libusb_set_auto_detach_kernel_driver(handle, 1);
    const int claimed = libusb_claim_interface(handle, 0);
    if (claimed == LIBUSB_ERROR_BUSY) {
      // Another program holds the interface, most likely another run on this unit: a second
      // writer would interleave its requests with that one's job. libusb counts another
      // program's claim as no kernel driver.
      if (libusb_kernel_driver_active(handle, 0) == 1) {
        DiagnoseOnce(bus, address, "driver",
                     "voxalon: " + UnitPlace(bus, address) +
                         " is bound to a kernel driver that could not be set aside; nothing was "
                         "sent to it");
      } else {
        DiagnoseOnce(bus, address, "busy",
                     "voxalon: " + UnitPlace(bus, address) +
                         " is in use by another program; nothing was sent to it (run again once "
                         "that program has finished)");
      }
      libusb_close(handle);
      return nullptr;
    }
    // Any other refusal (a system whose libusb cannot set a kernel driver aside) leaves the
    // control transfers, which need no interface; the pipes then fail as they come.
    return std::make_shared<drivers::EzUsbFile>(std::make_unique<LibusbTransport>(handle));
  }

 private:
  bool Serves(const libusb_device_descriptor& d) const {
    const UnitIdentity* identity = FindUnitIdentity(d.idVendor, d.idProduct);
    return identity && (identity->kind == UnitKind::Product) == product_;
  }
  bool product_;
};

}  // namespace

void RegisterRealUnitDrivers() {
  platform::RegisterDevice(kProductDevicePath, std::make_shared<LibusbDriver>(true));
  platform::RegisterDevice(kGenericDevicePath, std::make_shared<LibusbDriver>(false));
}

}  // namespace usbdriver
