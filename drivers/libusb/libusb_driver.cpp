#include "drivers/libusb/libusb_driver.h"

#include <libusb.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <tuple>
#include <vector>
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
    // A udev monitor that could not be bound may be a fake one (umockdev's, in the tests)
    // whose name is its descriptor's number, taken by another run started at the same moment:
    // holding that number, the next try gets another one.
    std::vector<int> held;
    for (int attempt = 0; attempt < 8; ++attempt) {
      if (libusb_init(&context) == 0) break;
      context = nullptr;
      const int hold = open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (hold < 0) break;
      held.push_back(hold);
    }
    for (int fd : held) close(fd);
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
    // Bits 5 and 6 hold the request type: 0xC0 & 0x60 is 0x40, a vendor request, while 0x80 gives
    // 0, a standard one with the shorter limit.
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
    // Bytes that arrived before a failure, such as a timeout, are not reported.
    moved = 0;
    return Judge(result == 0 ? transferred : result, moved);
  }

  void Close() override {
    if (!handle_) return;
    libusb_release_interface(handle_, 0);
    libusb_close(handle_);
    // Cleared so that the destructor, which calls Close again, does not close the handle twice.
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

bool Digits(const std::string& text, std::size_t from, std::size_t to) {
  if (from >= to || to - from > 3) return false;
  for (std::size_t at = from; at < to; ++at)
    if (text[at] < '0' || text[at] > '9') return false;
  return true;
}

// "1-4.2": the bus, a dash, the ports from the root hub down, as Linux names the device.
bool IsPortPath(const std::string& text) {
  const std::size_t dash = text.find('-');
  if (dash == std::string::npos || !Digits(text, 0, dash)) return false;
  std::size_t from = dash + 1;
  for (;;) {
    const std::size_t dot = text.find('.', from);
    const std::size_t to = dot == std::string::npos ? text.size() : dot;
    if (!Digits(text, from, to)) return false;
    if (dot == std::string::npos) return true;
    from = dot + 1;
  }
}

// "1:7" or "001:007".
bool IsBusAndDevice(const std::string& text, int& bus, int& address) {
  const std::size_t colon = text.find(':');
  if (colon == std::string::npos || !Digits(text, 0, colon) ||
      !Digits(text, colon + 1, text.size()))
    return false;
  bus = std::stoi(text.substr(0, colon));
  address = std::stoi(text.substr(colon + 1));
  return true;
}

std::string PortPathOf(libusb_device* device) {
  std::uint8_t ports[8];
  const int count = libusb_get_port_numbers(device, ports, static_cast<int>(sizeof ports));
  if (count <= 0) return std::string();
  std::string path = std::to_string(libusb_get_bus_number(device)) + "-";
  for (int n = 0; n < count; ++n) path += (n ? "." : "") + std::to_string(ports[n]);
  return path;
}

std::string SerialOf(libusb_device_handle* handle, const libusb_device_descriptor& d) {
  if (d.iSerialNumber == 0) return std::string();
  unsigned char text[128] = {};
  const int length = libusb_get_string_descriptor_ascii(handle, d.iSerialNumber, text,
                                                       static_cast<int>(sizeof text));
  return length > 0 ? std::string(reinterpret_cast<char*>(text), static_cast<std::size_t>(length))
                    : std::string();
}

// One device of the list with one of the unit's identities.
struct Candidate {
  libusb_device* device = nullptr;
  FoundUnit unit;
};

std::vector<Candidate> Candidates(libusb_device** list, ssize_t count) {
  std::vector<Candidate> found;
  for (ssize_t i = 0; i < count; ++i) {
    libusb_device_descriptor d{};
    if (libusb_get_device_descriptor(list[i], &d) != 0) continue;
    if (!FindUnitIdentity(d.idVendor, d.idProduct)) continue;
    Candidate candidate;
    candidate.device = list[i];
    candidate.unit.bus = libusb_get_bus_number(list[i]);
    candidate.unit.address = libusb_get_device_address(list[i]);
    candidate.unit.portPath = PortPathOf(list[i]);
    candidate.unit.vendor = d.idVendor;
    candidate.unit.product = d.idProduct;
    found.push_back(candidate);
  }
  std::sort(found.begin(), found.end(), [](const Candidate& a, const Candidate& b) {
    return std::tie(a.unit.bus, a.unit.portPath, a.unit.address) <
           std::tie(b.unit.bus, b.unit.portPath, b.unit.address);
  });
  return found;
}

// Reads the serial of a candidate that has one; opening it sends nothing but the standard
// request for the string.
void ReadSerial(Candidate& candidate) {
  libusb_device_descriptor d{};
  if (libusb_get_device_descriptor(candidate.device, &d) != 0 || d.iSerialNumber == 0) return;
  libusb_device_handle* handle = nullptr;
  if (libusb_open(candidate.device, &handle) != 0) return;
  candidate.unit.serial = SerialOf(handle, d);
  libusb_close(handle);
}

// The unit this run works on, shared by both drivers: fixed at the first open that finds it,
// by its port (or, where libusb cannot tell the port, its bus and device number).
struct ChosenUnit {
  std::string selector;
  std::mutex lock;
  bool fixed = false;
  int bus = 0;
  int address = 0;
  std::string portPath;

  bool At(const FoundUnit& unit) const {
    if (unit.bus != bus) return false;
    return portPath.empty() ? unit.address == address : unit.portPath == portPath;
  }
};

class LibusbDriver : public platform::DeviceDriver {
 public:
  LibusbDriver(bool product, std::shared_ptr<ChosenUnit> chosen)
      : product_(product), chosen_(std::move(chosen)) {}

  std::shared_ptr<platform::DeviceFile> Open(const platform::OpenParameters&) override {
    libusb_context* context = Context();
    if (!context) return nullptr;
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(context, &list);
    if (count < 0) return nullptr;
    libusb_device_handle* handle = nullptr;
    int bus = 0, address = 0;
    if (libusb_device* device = Find(list, count)) {
      bus = libusb_get_bus_number(device);
      address = libusb_get_device_address(device);
      const int result = libusb_open(device, &handle);
      if (result == LIBUSB_ERROR_ACCESS) {
        DiagnoseOnce(bus, address, "access",
                     "voxalon: a unit is attached, but this user may not use it (see the README "
                     "on device permissions)");
      }
      if (result != 0) handle = nullptr;
    }
    libusb_free_device_list(list, 1);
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
  // The device of the chosen unit that serves this driver's path now, fixing the unit first
  // when no open has yet.
  libusb_device* Find(libusb_device** list, ssize_t count) {
    std::vector<Candidate> candidates = Candidates(list, count);
    std::lock_guard<std::mutex> hold(chosen_->lock);
    if (!chosen_->fixed && !Choose(candidates)) return nullptr;
    for (const Candidate& candidate : candidates) {
      if (!chosen_->At(candidate.unit)) continue;
      const UnitIdentity* identity = FindUnitIdentity(candidate.unit.vendor, candidate.unit.product);
      if ((identity->kind == UnitKind::Product) == product_) return candidate.device;
    }
    return nullptr;
  }

  bool Choose(std::vector<Candidate>& candidates) {
    const std::string& selector = chosen_->selector;
    const Candidate* match = nullptr;
    if (selector.empty()) {
      if (candidates.size() > 1) {
        DiagnoseOnce(0, 0, "several",
                     "voxalon: " + std::to_string(candidates.size()) +
                         " units are attached: choose one with --unit (voxalon-update list "
                         "names them); nothing was sent to any");
        return false;
      }
      if (!candidates.empty()) match = &candidates.front();
    } else {
      int bus = 0, address = 0;
      const bool serial = !IsPortPath(selector) && !IsBusAndDevice(selector, bus, address);
      int matches = 0;
      for (Candidate& candidate : candidates) {
        if (serial) ReadSerial(candidate);
        if (!SelectorNames(selector, candidate.unit)) continue;
        if (!match) match = &candidate;
        ++matches;
      }
      if (matches > 1) {
        DiagnoseOnce(0, 0, "ambiguous",
                     "voxalon: " + std::to_string(matches) + " units answer to \"" + selector +
                         "\": choose one by its port (voxalon-update list names them)");
        return false;
      }
      // Not said while nothing is attached: a unit between two identities shows again.
      if (!match && !candidates.empty()) {
        DiagnoseOnce(0, 0, "unknown",
                     "voxalon: no unit \"" + selector +
                         "\" is attached (voxalon-update list names those that are)");
      }
    }
    if (!match) return false;
    chosen_->fixed = true;
    chosen_->bus = match->unit.bus;
    chosen_->address = match->unit.address;
    chosen_->portPath = match->unit.portPath;
    return true;
  }

  bool product_;
  std::shared_ptr<ChosenUnit> chosen_;
};

}  // namespace

std::string FoundUnit::BusAndDevice() const {
  char text[16];
  std::snprintf(text, sizeof text, "%03d:%03d", bus, address);
  return text;
}

std::string FoundUnit::Selector() const { return portPath.empty() ? BusAndDevice() : portPath; }

bool SelectorNames(const std::string& selector, const FoundUnit& unit) {
  if (IsPortPath(selector)) return selector == unit.portPath;
  int bus = 0, address = 0;
  if (IsBusAndDevice(selector, bus, address)) return bus == unit.bus && address == unit.address;
  return !unit.serial.empty() && selector == unit.serial;
}

bool FindUnits(std::vector<FoundUnit>& units, bool probeAccess, std::string& error) {
  units.clear();
  libusb_context* context = Context();
  if (!context) {
    error = "USB cannot be reached (libusb does not start)";
    return false;
  }
  libusb_device** list = nullptr;
  const ssize_t count = libusb_get_device_list(context, &list);
  if (count < 0) {
    error = std::string("USB devices cannot be listed: ") +
            libusb_strerror(static_cast<libusb_error>(count));
    return false;
  }
  for (Candidate& candidate : Candidates(list, count)) {
    if (probeAccess) {
      libusb_device_handle* handle = nullptr;
      candidate.unit.openResult = libusb_open(candidate.device, &handle);
      if (candidate.unit.openResult == 0) {
        libusb_device_descriptor d{};
        if (libusb_get_device_descriptor(candidate.device, &d) == 0)
          candidate.unit.serial = SerialOf(handle, d);
        libusb_close(handle);
      }
    }
    units.push_back(candidate.unit);
  }
  libusb_free_device_list(list, 1);
  return true;
}

void RegisterRealUnitDrivers(const std::string& selector) {
  auto chosen = std::make_shared<ChosenUnit>();
  chosen->selector = selector;
  platform::RegisterDevice(kProductDevicePath, std::make_shared<LibusbDriver>(true, chosen));
  platform::RegisterDevice(kGenericDevicePath, std::make_shared<LibusbDriver>(false, chosen));
}

}  // namespace usbdriver
