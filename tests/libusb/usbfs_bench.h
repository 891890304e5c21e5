// A virtual unit behind the Linux USB device files, as umockdev fakes them: the real libusb
// finds it in the mocked sysfs and talks to it through usbdevfs ioctls, which this bench answers
// by carrying each URB to the virtual unit. Each attachment of the unit to the bus (power-on,
// the loader's reconnect, a plug after an unplug) shows as a new device number, as the kernel
// gives one; a detachment removes the device. Everything runs in real time.
//
// The process must run with umockdev's preload library (see RunUnderUmockdev).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "drivers/virtual/virtual_unit.h"

typedef struct _UMockdevTestbed UMockdevTestbed;
typedef struct _UMockdevIoctlBase UMockdevIoctlBase;
typedef struct _UMockdevIoctlClient UMockdevIoctlClient;
typedef struct _UMockdevIoctlData UMockdevIoctlData;
struct libusb_context;

namespace usbfsbench {

// Re-runs the program under umockdev's preload library when it is not yet there (as
// umockdev-wrapper would); returns only when it is, or exits with a message.
void RunUnderUmockdev(char** argv);

// The ports units can be plugged into, as Linux names them (bus 1; 1-4 is a hub).
inline constexpr const char* kPortPaths[] = {"1-1", "1-4.2", "1-4.3"};
inline constexpr int kPorts = 3;

// One URB as the bench saw it submitted.
struct Urb {
  int port = 0;  // the unit's, an index of kPortPaths
  bool control = false;
  std::uint8_t endpoint = 0;  // with bit 7 for IN
  std::uint8_t requestType = 0;  // control only, from the setup packet
  std::uint8_t request = 0;
  std::uint16_t value = 0;
  std::uint16_t length = 0;  // control: wLength; else the buffer's length
};

// A bad answer the bench gives to one URB in place of the unit's.
struct Fault {
  enum class Kind {
    Stall,   // the URB ends with -EPIPE, as when the device stalls the endpoint
    Short,   // the URB is carried, but reports half of what moved (at least one byte less)
    Unplug,  // the cable is pulled before the URB reaches the unit
    Hold,    // the URB waits before the unit until ReleaseHeld
  };
  Kind kind = Kind::Stall;
  std::function<bool(const Urb&)> matches;
  int skip = 0;  // matching URBs let through first
};

// One bench serves a whole test program: libusb keeps watching the first test bed it met.
class UsbfsBench {
 public:
  UsbfsBench();
  ~UsbfsBench();
  UsbfsBench(const UsbfsBench&) = delete;
  UsbfsBench& operator=(const UsbfsBench&) = delete;

  // Powers a unit on behind the cable and waits until its attachment is published (its last
  // uevent sent) and libusb lists it; false (with a note in Problems) when it did not show
  // within seconds.
  // port: where the unit is plugged in, an index of kPortPaths.
  bool PowerOn(virtualunit::UnitOptions options, int port = 0);
  // Pulls the cable (the device leaves the bus, its URBs end with -ENODEV), then powers the
  // unit off, which saves its state; every port's without one.
  void PowerOff(int port);
  void PowerOff();
  // Pulls the cable only: the unit runs on, unreachable.
  void Unplug(int port = 0);

  std::shared_ptr<virtualunit::VirtualUnit> Unit(int port = 0);
  // The device number of the unit's present attachment as libusb sees it, 0 when none.
  int DeviceNumber(int port = 0);
  // Where the present attachment's device file lies in the fake file system (what a process
  // under umockdev opens as /dev/bus/usb/001/NNN), empty when none: its mode is the device's.
  std::string DeviceFile(int port = 0);
  // Waits until libusb lists a device with this identity at a device number above after
  // (true), or the time runs out.
  bool WaitListed(std::uint16_t vendor, std::uint16_t product, int after, int timeoutMs);

  // Forgets the faults not yet met, the URBs seen and the problems noted, for the next test;
  // lets held URBs go and takes a foreign device off the bus.
  void Reset();

  // Until a held URB has been submitted (true) or the time runs out; then lets them go on.
  bool WaitHeld(int timeoutMs);
  void ReleaseHeld();

  // Another product of some vendor on bus 2, beside the unit: its descriptors only. No URB of
  // it is ever carried; ForeignOpens counts its device file's opens and requests of any kind.
  bool AttachForeign(std::uint16_t vendor, std::uint16_t product);
  void DetachForeign();
  int ForeignOpens();

  // A kernel driver bound to the unit's interface at its present attachment, as the kernel
  // binds one it knows: a claim with detach sets it aside, the release binds it again. One
  // that does not let go refuses every claim (as where libusb cannot set a driver aside).
  void BindKernelDriver(const std::string& name, bool letsGo = true);
  // The driver bound now, empty when none (or the interface is claimed).
  std::string KernelDriver();

  void AddFault(Fault fault);
  // Every URB submitted so far, and how many of them matched.
  std::vector<Urb> Submitted();
  int CountSubmitted(const std::function<bool(const Urb&)>& matches);
  // What went wrong in the bench itself (not in the code under test); empty when nothing.
  std::string Problems();

 private:
  struct Flight;
  struct Node;

  static int HandleIoctl(UMockdevIoctlBase* handler, UMockdevIoctlClient* client,
                         UsbfsBench* bench);
  static void ClientConnected(UMockdevIoctlBase* handler, UMockdevIoctlClient* client,
                              UsbfsBench* bench);
  static void ClientVanished(UMockdevIoctlBase* handler, UMockdevIoctlClient* client,
                             UsbfsBench* bench);
  bool Claim(UMockdevIoctlClient* client, Node* node, unsigned interface, bool detach);
  bool Ioctl(UMockdevIoctlClient* client);
  void Submit(UMockdevIoctlClient* client, Node* node);
  void Reap(UMockdevIoctlClient* client, Node* node);
  void Discard(UMockdevIoctlClient* client, Node* node);
  void Carry(std::shared_ptr<Flight> flight);
  void Finish(const std::shared_ptr<Flight>& flight, int status, std::size_t moved,
              const std::vector<std::uint8_t>& in);
  // One place on the bus and the unit plugged into it.
  struct Port {
    std::shared_ptr<virtualunit::VirtualUnit> unit;
    Node* shown = nullptr;  // the device node libusb can see now
    std::uint32_t shownAttachment = 0;
    bool pulled = false;  // the cable is out until the next power-on
  };

  void Watch();
  void ShowAttachment(int port);
  void RemoveShown(std::unique_lock<std::mutex>& hold, int port);
  bool AddHub(const std::string& syspath, const std::string& devpath);
  void Note(const std::string& problem);
  Node* NodeFor(const std::string& path);
  void RemoveForeign(std::unique_lock<std::mutex>& hold);

  UMockdevTestbed* testbed_ = nullptr;
  UMockdevIoctlBase* handler_ = nullptr;
  libusb_context* context_ = nullptr;  // keeps libusb's udev monitor open (see the constructor)

  std::mutex lock_;
  std::condition_variable changed_;
  Port ports_[kPorts];
  std::vector<std::unique_ptr<Node>> nodes_;
  int nextDeviceNumber_ = 2;
  Node* foreign_ = nullptr;  // the other product's device node, while it is on the bus
  int foreignOpens_ = 0;
  std::vector<Fault> faults_;
  std::vector<std::shared_ptr<Flight>> held_;
  std::vector<Urb> submitted_;
  std::string problems_;

  std::deque<std::shared_ptr<Flight>> queue_;
  int carrying_ = 0;
  std::vector<std::thread> carriers_;
  std::thread watcher_;
  bool stopping_ = false;
};

}  // namespace usbfsbench
