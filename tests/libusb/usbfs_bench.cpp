/*
 * Simulates the Linux usbfs side of a USB bus under umockdev, so that libusb finds virtual units
 * as device files and talks to them by ioctl. A watcher thread publishes and removes device nodes
 * as the units attach and leave. A URB goes from Ioctl to Submit, which makes it a Flight on
 * queue_ unless a fault decides otherwise; a carrier thread runs it against the unit, Finish moves
 * it to the node's reapable list, and Reap hands the result to the client. lock_ guards the state
 * these threads share, and changed_ wakes their waiters. RunUnderUmockdev has to come before a
 * bench is built.
 */
#include "tests/libusb/usbfs_bench.h"

#include <errno.h>
#include <libusb.h>
#include <sys/ioctl.h>
#include <linux/usbdevice_fs.h>
#include <umockdev.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>

#include "platform/clock.h"

namespace usbfsbench {

namespace {

constexpr const char* kPreload = "libumockdev-preload.so.0";
// A carrier thread is blocked for as long as the unit takes over one transfer, so this is the
// number of URBs that can be carried at once over all ports; further ones wait in queue_.
constexpr int kCarriers = 4 * kPorts;
// Generous for the sanitizer builds, where the unit runs far slower than in the plain build.
constexpr int kListedWithinMs = 20000;

// Two lowercase digits for each byte, high half first: 0x1f becomes "1f". The H: lines of the
// device records take their binary attribute in this form.
std::string Hex(const std::vector<std::uint8_t>& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (std::uint8_t b : bytes) {
    text += digits[b >> 4];
    text += digits[b & 15];
  }
  return text;
}

}  // namespace

// Starts the program again with the preload library in LD_PRELOAD, because the dynamic loader
// reads that variable only at program start. It returns only in a process that already has the
// library listed. Whatever the program did before this call is done a second time, so the call
// belongs at the very start.
void RunUnderUmockdev(char** argv) {
  const char* previous = std::getenv("LD_PRELOAD");
  if (previous && std::strstr(previous, "libumockdev-preload")) return;
  // The marker is set just before the execv. Finding it while LD_PRELOAD still lacks the library
  // means that another start would change nothing, so the program stops here instead of restarting
  // for ever.
  if (std::getenv("VOXALON_UMOCKDEV_REEXEC")) {
    std::fprintf(stderr, "umockdev's preload library (%s) did not load; is umockdev installed?\n",
                 kPreload);
    std::exit(2);
  }
  std::string preload = kPreload;
  // Libraries preloaded already are kept, after umockdev's: "x.so" becomes
  // "libumockdev-preload.so.0:x.so".
  if (previous && *previous) preload += std::string(":") + previous;
  setenv("LD_PRELOAD", preload.c_str(), 1);
  // The sanitizers' runtime then no longer comes first among the libraries, which is harmless
  // here: the preload library only wraps system calls.
  const char* asan = std::getenv("ASAN_OPTIONS");
  // ASAN_OPTIONS is a colon-separated list, so options set already are kept in front of the new
  // one.
  std::string asanOptions = asan ? std::string(asan) + ":" : std::string();
  setenv("ASAN_OPTIONS", (asanOptions + "verify_asan_link_order=0").c_str(), 1);
  setenv("VOXALON_UMOCKDEV_REEXEC", "1", 1);
  // This link names the running binary whatever argv[0] says. execv returns only when it has
  // failed, so what follows is the error path.
  execv("/proc/self/exe", argv);
  std::perror("cannot run the test again under umockdev");
  std::exit(2);
}

// A URB between its submission and its reaping.
struct UsbfsBench::Flight {
  // Submit takes this reference and the buffer's; Reap drops both, or the destructor does for a
  // URB that was never reaped.
  UMockdevIoctlData* urbData = nullptr;  // the client's usbdevfs_urb, resolved
  UMockdevIoctlData* buffer = nullptr;   // its buffer, resolved
  Urb urb;
  std::vector<std::uint8_t> out;  // what goes to the device
  std::size_t inLength = 0;       // IN: the most to read
  std::uint16_t index = 0;        // control: the setup packet's index
  bool shortReport = false;
  bool finished = false;
  // The outcome, written into the client's URB only when it is reaped: the client's memory is
  // umockdev's to touch, on its own thread.
  int status = 0;
  // Becomes the URB's actual_length; it stays 0 for a URB that ended with an error.
  std::size_t moved = 0;
  // What the device sent, cut to inLength by Finish, so that Reap's copy stays within the length
  // the client asked for.
  std::vector<std::uint8_t> in;
  // A plain pointer is enough, since nodes_ keeps its nodes until the bench is destroyed.
  Node* node = nullptr;
  std::shared_ptr<virtualunit::VirtualUnit> unit;
};

// One device file, /dev/bus/usb/001/NNN: one attachment of the unit.
struct UsbfsBench::Node {
  std::string path;
  std::string syspath;
  int number = 0;
  // Cleared when the device leaves. The node itself stays in nodes_, so that a client with the
  // file still open can reap its URBs and gets ENODEV once there are none left.
  bool alive = true;
  // No unit stands behind such a node, and its URBs are refused at submission.
  bool foreign = false;
  int port = 0;
  // Each claimed interface and the client (one open of the device file) that holds it.
  std::map<unsigned, UMockdevIoctlClient*> claims;
  std::string kernelDriver;  // bound to interface 0 now
  std::string setAside;      // detached by a claim, bound again after its release
  bool driverLetsGo = true;
  std::vector<std::shared_ptr<Flight>> inFlight;
  std::deque<std::shared_ptr<Flight>> reapable;
};

// A failure is written to problems_ and construction goes on, so a test has to read Problems() to
// learn of it. The threads start last, when the testbed, the context and the handler they use
// exist.
UsbfsBench::UsbfsBench() {
  testbed_ = umockdev_testbed_new();
  if (!umockdev_in_mock_environment())
    problems_ += "not under umockdev's preload library: libusb would see the real system\n";
  // libusb keeps one udev monitor for the process while any context is open, and closes it
  // with the last one. umockdev aborts the process when a listener closes between its connect
  // and its send of a uevent, so the monitor must outlive every uevent the bench sends: this
  // context is opened before the first and closed after the last.
  if (libusb_init(&context_) != 0) {
    context_ = nullptr;
    problems_ += "libusb cannot be initialised\n";
  }
  // The root hub of bus 1 and a hub on its port 4, so that a unit's port path has the levels
  // a real one may have.
  if (!AddHub("/sys/devices/usb1", "/devices/usb1") ||
      !AddHub("/sys/devices/usb1/1-4", "/devices/usb1/1-4"))
    problems_ += "the hubs of bus 1 cannot be made\n";
  handler_ = umockdev_ioctl_base_new();
  // The last argument reaches the static callbacks as their bench parameter.
  g_signal_connect(handler_, "handle-ioctl", G_CALLBACK(&UsbfsBench::HandleIoctl), this);
  g_signal_connect(handler_, "client-connected", G_CALLBACK(&UsbfsBench::ClientConnected), this);
  g_signal_connect(handler_, "client-vanished", G_CALLBACK(&UsbfsBench::ClientVanished), this);
  for (int i = 0; i < kCarriers; ++i) {
    carriers_.emplace_back([this] {
      std::unique_lock<std::mutex> hold(lock_);
      for (;;) {
        changed_.wait(hold, [this] { return stopping_ || !queue_.empty(); });
        // With the queue empty, the wait ends only for stopping_. The destructor clears queue_, so
        // a carrier leaves here instead of first carrying whatever was still waiting.
        if (queue_.empty()) return;
        auto flight = queue_.front();
        queue_.pop_front();
        // Counted before the lock is opened, so that PowerOff never finds a flight that has left
        // queue_ but is not yet in carrying_.
        ++carrying_;
        hold.unlock();
        // The lock is open only here, so that Submit, Reap and Discard can go on while the unit
        // works.
        Carry(flight);
        hold.lock();
        --carrying_;
        // PowerOff may be waiting for the count to reach 0. Waiters with different conditions
        // share changed_, so waking just one could wake the wrong one.
        changed_.notify_all();
      }
    });
  }
  watcher_ = std::thread([this] { Watch(); });
}

// The order matters: the devices are removed while the libusb context is still open, the threads
// are joined before the objects they use go away, and the flights' references are dropped before
// the handler and the testbed.
UsbfsBench::~UsbfsBench() {
  DetachForeign();
  PowerOff();
  {
    std::lock_guard<std::mutex> hold(lock_);
    stopping_ = true;
    queue_.clear();
  }
  changed_.notify_all();
  watcher_.join();
  for (auto& carrier : carriers_) carrier.join();
  if (context_) libusb_exit(context_);
  // A unit is still in its port here only if PowerOff gave up waiting for its transfers.
  for (Port& port : ports_)
    if (port.unit) platform::UnregisterSimulatedDevice(port.unit.get());
  for (auto& node : nodes_) {
    for (auto& flight : node->inFlight) {
      g_object_unref(flight->urbData);
      if (flight->buffer) g_object_unref(flight->buffer);
    }
    for (auto& flight : node->reapable) {
      g_object_unref(flight->urbData);
      if (flight->buffer) g_object_unref(flight->buffer);
    }
  }
  g_object_unref(handler_);
  g_object_unref(testbed_);
}

// Puts a new unit on the port and returns true once libusb lists it. The unit is registered with
// the platform before the watcher can see it. The watcher then enumerates it on its own thread,
// while this call only waits: first for the unit to attach, then, under one common deadline, for
// the node and for libusb's list.
bool UsbfsBench::PowerOn(virtualunit::UnitOptions options, int port) {
  auto unit = std::make_shared<virtualunit::VirtualUnit>(std::move(options));
  platform::RegisterSimulatedDevice(unit.get());
  int before = 0;
  {
    std::lock_guard<std::mutex> hold(lock_);
    ports_[port].unit = unit;
    ports_[port].pulled = false;
    ports_[port].shownAttachment = 0;  // a new unit counts its attachments from 1
    // The highest device number given out so far. WaitListed accepts only higher ones, so an
    // earlier attachment with the same identity that libusb still lists is not taken for the new
    // one: with nextDeviceNumber_ at 5, number 4 is refused and 5 accepted.
    before = nextDeviceNumber_ - 1;
  }
  changed_.notify_all();
  // The identity comes with the host's enumeration, once the chip has read its EEPROM.
  platform::WaitForDevice([&] { return unit->Attached() || unit->OutForGood(); },
                          virtualunit::VirtualUnit::kShowsWithinNs);
  // Until the attachment's last uevent has gone out, not only until libusb lists the device
  // (it may at the first): a process the test starts next, such as the utility listing units,
  // must not close its own monitor while one is being sent.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kListedWithinMs);
  {
    std::unique_lock<std::mutex> hold(lock_);
    if (!changed_.wait_until(hold, end, [this, port] { return ports_[port].shown != nullptr; })) {
      problems_ += "the unit was not attached within seconds of its power-on\n";
      return false;
    }
  }
  const ezusb::DeviceIdentity identity = unit->Identity();
  // The rest of the deadline, raised to at least 100 ms in the call below: if the node took 19950
  // ms to show, 50 remain and 100 are given.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      end - std::chrono::steady_clock::now());
  if (!WaitListed(identity.vendor, identity.product, before,
                  static_cast<int>(std::max<long long>(left.count(), 100)))) {
    Note("the unit did not show in libusb's device list after its power-on");
    return false;
  }
  return true;
}

void UsbfsBench::PowerOff() {
  for (int port = 0; port < kPorts; ++port) PowerOff(port);
}

// Unplugging first ends the unit's URBs for the client and takes the waiting ones out of queue_,
// so that only transfers already with a carrier remain to be waited for. carrying_ counts those of
// all ports, so a transfer on another port holds this call up too.
void UsbfsBench::PowerOff(int port) {
  Unplug(port);
  std::shared_ptr<virtualunit::VirtualUnit> unit;
  {
    std::unique_lock<std::mutex> hold(lock_);
    // The unit runs until its transfers under way have ended, as its host side ends them.
    if (!changed_.wait_for(hold, std::chrono::seconds(60), [this] { return carrying_ == 0; })) {
      problems_ += "transfers still under way a minute after the power-off\n";
      return;  // the unit stays, so that they can still end
    }
    // Moved out under the lock, so that the watcher and Submit find the port empty before the unit
    // is unregistered.
    unit = std::move(ports_[port].unit);
  }
  if (!unit) return;
  platform::UnregisterSimulatedDevice(unit.get());
}

// The unit itself goes on running and stays in its port. pulled keeps the watcher from showing it
// again, and only PowerOn clears that flag.
void UsbfsBench::Unplug(int port) {
  std::unique_lock<std::mutex> hold(lock_);
  ports_[port].pulled = true;
  RemoveShown(hold, port);
}

std::shared_ptr<virtualunit::VirtualUnit> UsbfsBench::Unit(int port) {
  std::lock_guard<std::mutex> hold(lock_);
  return ports_[port].unit;
}

int UsbfsBench::DeviceNumber(int port) {
  std::lock_guard<std::mutex> hold(lock_);
  return ports_[port].shown ? ports_[port].shown->number : 0;
}

std::string UsbfsBench::DeviceFile(int port) {
  std::lock_guard<std::mutex> hold(lock_);
  Node* shown = ports_[port].shown;
  if (!shown) return std::string();
  gchar* root = umockdev_testbed_get_root_dir(testbed_);  // the caller's to free
  std::string file = root + shown->path;
  g_free(root);
  return file;
}

// Asks libusb for a fresh device list every 5 ms until an entry has the identity and an address
// above after, or until the time is up. Each list holds references to its devices, which the 1
// passed to libusb_free_device_list drops; a negative count is an error, with no list to free.
bool UsbfsBench::WaitListed(std::uint16_t vendor, std::uint16_t product, int after,
                            int timeoutMs) {
  if (!context_) return false;
  bool found = false;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!found && std::chrono::steady_clock::now() < end) {
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(context_, &list);
    for (ssize_t i = 0; i < count; ++i) {
      libusb_device_descriptor descriptor{};
      if (libusb_get_device_descriptor(list[i], &descriptor) != 0) continue;
      if (descriptor.idVendor == vendor && descriptor.idProduct == product &&
          libusb_get_device_address(list[i]) > after)
        found = true;
    }
    if (count >= 0) libusb_free_device_list(list, 1);
    if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return found;
}

// Held URBs go on to their unit instead of being dropped, and powered units stay as they are.
// Problems noted so far are lost, so Problems() has to be read before this call.
void UsbfsBench::Reset() {
  ReleaseHeld();
  DetachForeign();
  std::lock_guard<std::mutex> hold(lock_);
  faults_.clear();
  submitted_.clear();
  problems_.clear();
}

// True once a Hold fault has caught a URB. One that the client discards meanwhile still counts,
// because it stays in held_ until ReleaseHeld.
bool UsbfsBench::WaitHeld(int timeoutMs) {
  std::unique_lock<std::mutex> hold(lock_);
  return changed_.wait_for(hold, std::chrono::milliseconds(timeoutMs),
                           [this] { return !held_.empty(); });
}

void UsbfsBench::ReleaseHeld() {
  std::lock_guard<std::mutex> hold(lock_);
  for (auto& flight : held_) {
    // A URB discarded while it was held has its outcome already; carrying it now would send the
    // unit a transfer that the client gave up.
    if (!flight->finished) queue_.push_back(flight);
  }
  held_.clear();
  changed_.notify_all();
}

// Shows a device on bus 2 with no unit behind it. There is one at a time, so a second call
// replaces the first. The handler is attached with lock_ open, because the handler's thread takes
// that lock, and before the device shows, so that the first open finds it.
bool UsbfsBench::AttachForeign(std::uint16_t vendor, std::uint16_t product) {
  DetachForeign();
  auto node = std::make_unique<Node>();
  node->foreign = true;
  {
    std::lock_guard<std::mutex> hold(lock_);
    node->number = nextDeviceNumber_++;
  }
  char path[64];
  std::snprintf(path, sizeof path, "/dev/bus/usb/002/%03d", node->number);
  node->path = path;
  node->syspath = "/sys/devices/usb2";
  // A device with one vendor-specific interface and no endpoints besides endpoint 0.
  const std::vector<std::uint8_t> descriptors = {
      0x12, 0x01, 0x10, 0x01, 0x00, 0x00, 0x00, 0x40,
      static_cast<std::uint8_t>(vendor & 0xFF), static_cast<std::uint8_t>(vendor >> 8),
      static_cast<std::uint8_t>(product & 0xFF), static_cast<std::uint8_t>(product >> 8),
      0x00, 0x01, 0x00, 0x00, 0x00, 0x01,
      0x09, 0x02, 0x12, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32,
      0x09, 0x04, 0x00, 0x00, 0x00, 0xFF, 0x00, 0x00, 0x00};
  GError* error = nullptr;
  if (!umockdev_testbed_attach_ioctl(testbed_, path, handler_, &error)) {
    Note(std::string("umockdev: ") + (error ? error->message : "attach failed"));
    if (error) g_error_free(error);
    return false;
  }
  // The directory part has 17 characters, so "/dev/bus/usb/002/007" leaves "007". The E: and N:
  // lines use this padded form, while the devnum attribute gets the plain number, 7.
  const std::string number = std::string(path).substr(17);
  std::ostringstream record;
  record << "P: /devices/usb2\n"
         << "N: bus/usb/002/" << number << "\n"
         << "E: SUBSYSTEM=usb\nE: DRIVER=usb\nE: DEVTYPE=usb_device\n"
         << "E: BUSNUM=002\nE: DEVNUM=" << number << "\n"
         << "E: DEVNAME=" << path << "\n"
         << "A: busnum=2\\n\nA: devnum=" << node->number << "\\n\n"
         << "A: bConfigurationValue=1\\n\nA: speed=12\\n\n"
         << "H: descriptors=" << Hex(descriptors) << "\n";
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (!umockdev_testbed_add_from_string(testbed_, record.str().c_str(), &error)) {
      problems_ += std::string("umockdev: ") + (error ? error->message : "add failed") + "\n";
      if (error) g_error_free(error);
      return false;
    }
    umockdev_testbed_uevent(testbed_, node->syspath.c_str(), "add");
    // Taken before the move below. Moving the unique_ptr leaves the Node where it is, so this
    // pointer stays good.
    foreign_ = node.get();
    foreignOpens_ = 0;
    nodes_.push_back(std::move(node));
  }
  if (!WaitListed(vendor, product, 0, kListedWithinMs)) {
    Note("the foreign device did not show in libusb's device list");
    return false;
  }
  return true;
}

// Runs in the constructor before any of the bench's threads has started, so the counter and
// problems_ are used without lock_. The root hub has the fixed number 1; the other hub draws from
// the counter that the units' attachments use as well.
bool UsbfsBench::AddHub(const std::string& syspath, const std::string& devpath) {
  const int number = syspath == "/sys/devices/usb1" ? 1 : nextDeviceNumber_++;
  char file[64];
  std::snprintf(file, sizeof file, "bus/usb/001/%03d", number);
  // A full-speed hub with its one interface and status endpoint.
  const std::vector<std::uint8_t> descriptors = {
      0x12, 0x01, 0x10, 0x01, 0x09, 0x00, 0x00, 0x40, 0x6b, 0x1d, 0x01, 0x00,
      0x00, 0x01, 0x00, 0x00, 0x00, 0x01,
      0x09, 0x02, 0x19, 0x00, 0x01, 0x01, 0x00, 0xE0, 0x00,
      0x09, 0x04, 0x00, 0x00, 0x01, 0x09, 0x00, 0x00, 0x00,
      0x07, 0x05, 0x81, 0x03, 0x02, 0x00, 0xFF};
  std::ostringstream record;
  // In file the directory part "bus/usb/001/" has 12 characters, so substr(12) leaves the
  // three-digit number.
  record << "P: " << devpath << "\n"
         << "N: " << file << "\n"
         << "E: SUBSYSTEM=usb\nE: DRIVER=usb\nE: DEVTYPE=usb_device\n"
         << "E: BUSNUM=001\nE: DEVNUM=" << std::string(file).substr(12) << "\n"
         << "E: DEVNAME=/dev/" << file << "\n"
         << "A: busnum=1\\n\nA: devnum=" << number << "\\n\n"
         << "A: bConfigurationValue=1\\n\nA: speed=12\\n\n"
         << "H: descriptors=" << Hex(descriptors) << "\n";
  GError* error = nullptr;
  if (!umockdev_testbed_add_from_string(testbed_, record.str().c_str(), &error)) {
    problems_ += std::string("umockdev: ") + (error ? error->message : "add failed") + "\n";
    if (error) g_error_free(error);
    return false;
  }
  return true;
}

void UsbfsBench::DetachForeign() {
  std::unique_lock<std::mutex> hold(lock_);
  RemoveForeign(hold);
}

// The lock is passed as a sign that the caller holds lock_. The uevent goes out while the device's
// entries still exist in the testbed. The node stays in nodes_ with alive cleared, so a client
// that still has the file open gets ENODEV.
void UsbfsBench::RemoveForeign(std::unique_lock<std::mutex>& hold) {
  (void)hold;
  if (!foreign_) return;
  foreign_->alive = false;
  umockdev_testbed_uevent(testbed_, foreign_->syspath.c_str(), "remove");
  umockdev_testbed_remove_device(testbed_, foreign_->syspath.c_str());
  foreign_ = nullptr;
}

// Counts more than opens: each connect to the foreign file adds one, and so does each ioctl on it.
// One open followed by two ioctls gives 3. AttachForeign sets the count back to 0.
int UsbfsBench::ForeignOpens() {
  std::lock_guard<std::mutex> hold(lock_);
  return foreignOpens_;
}

// Makes interface 0 of the device on port 0 look bound to the named driver. With letsGo false,
// neither a claim nor a disconnect can set the driver aside. The binding belongs to the present
// attachment, so a new one starts without a driver.
void UsbfsBench::BindKernelDriver(const std::string& name, bool letsGo) {
  std::lock_guard<std::mutex> hold(lock_);
  Node* shown = ports_[0].shown;
  if (!shown) {
    problems_ += "no attachment to bind a kernel driver to\n";
    return;
  }
  shown->kernelDriver = name;
  shown->driverLetsGo = letsGo;
  shown->setAside.clear();
}

std::string UsbfsBench::KernelDriver() {
  std::lock_guard<std::mutex> hold(lock_);
  return ports_[0].shown ? ports_[0].shown->kernelDriver : std::string();
}

// Faults are tried in the order they were added, and each acts on one URB and is then gone. Submit
// calls matches with lock_ held, so it must not call back into bench methods that take the lock.
void UsbfsBench::AddFault(Fault fault) {
  std::lock_guard<std::mutex> hold(lock_);
  faults_.push_back(std::move(fault));
}

std::vector<Urb> UsbfsBench::Submitted() {
  std::lock_guard<std::mutex> hold(lock_);
  return submitted_;
}

// Goes through a copy of the list, so matches runs without lock_ here.
int UsbfsBench::CountSubmitted(const std::function<bool(const Urb&)>& matches) {
  int count = 0;
  for (const Urb& urb : Submitted()) count += matches(urb) ? 1 : 0;
  return count;
}

std::string UsbfsBench::Problems() {
  std::lock_guard<std::mutex> hold(lock_);
  return problems_;
}

// Takes lock_ itself, so code that holds the lock already must append to problems_ directly or it
// would block on itself.
void UsbfsBench::Note(const std::string& problem) {
  std::lock_guard<std::mutex> hold(lock_);
  problems_ += problem + "\n";
}

// The caller holds lock_. Nodes of devices that left are searched too, but a device number is
// never given out twice, so a path has at most one node.
UsbfsBench::Node* UsbfsBench::NodeFor(const std::string& path) {
  for (auto& node : nodes_)
    if (node->path == path) return node.get();
  return nullptr;
}

// --------------------------------------------------------------------- attachments

// The kernel's part: it notices each attachment, reads the descriptors, sets the configuration
// and publishes the device; a detachment unpublishes it.
void UsbfsBench::Watch() {
  std::unique_lock<std::mutex> hold(lock_);
  while (!stopping_) {
    // The units' state is polled: the wait has no condition and ends after about 2 ms, or sooner
    // when changed_ is notified.
    changed_.wait_for(hold, std::chrono::milliseconds(2));
    for (int n = 0; n < kPorts && !stopping_; ++n) {
      Port& port = ports_[n];
      if (!port.unit || port.pulled) continue;
      // The unit is asked with the lock open, and this copy keeps it alive meanwhile.
      auto unit = port.unit;
      hold.unlock();
      // Both of one attachment: read apart, a unit leaving the bus in between would pair the
      // old one's "attached" with the next one's number, which the watcher would then try to
      // show.
      const std::uint32_t attachment = unit->Attachment();
      const bool attached = unit->Attached();
      const bool settled = unit->Attachment() == attachment;
      hold.lock();
      // The port may have been powered on, powered off or unplugged while the lock was open. What
      // was read is then out of date, and a later round looks again.
      if (!settled || unit != port.unit || port.pulled) continue;
      // A different number means that the unit left and came back between two looks, though it was
      // attached at both. With 1 shown and 2 read, the old node is removed here and the new one is
      // shown just below.
      if (port.shown && (!attached || attachment != port.shownAttachment)) RemoveShown(hold, n);
      if (attached && !port.shown && attachment != port.shownAttachment) {
        // Set before the attempt, so that an attachment that cannot be shown is tried and noted
        // once, not again in every round.
        port.shownAttachment = attachment;
        hold.unlock();
        ShowAttachment(n);
        hold.lock();
      }
    }
  }
}

namespace {

// Goes straight to the unit, past queue_, the faults and submitted_, so the watcher's own
// enumeration does not appear in Submitted() and uses up no fault. On failure, in keeps its old
// content.
bool Control(virtualunit::VirtualUnit& unit, std::uint8_t requestType, std::uint8_t request,
             std::uint16_t value, std::uint16_t length, std::vector<std::uint8_t>& in) {
  virtualunit::Transfer transfer;
  transfer.kind = (requestType & 0x80) ? virtualunit::Transfer::Kind::ControlIn
                                       : virtualunit::Transfer::Kind::ControlOut;
  transfer.setup.requestType = requestType;
  transfer.setup.request = request;
  transfer.setup.value = value;
  transfer.setup.length = length;
  if (!unit.Carry(transfer)) return false;
  in = transfer.data;
  return true;
}

}  // namespace

// Runs on the watcher's thread and is entered without lock_. The descriptors are read and the
// handler attached first; only the publication happens under the lock, after a new look at the
// port.
void UsbfsBench::ShowAttachment(int port) {
  std::shared_ptr<virtualunit::VirtualUnit> unit = Unit(port);
  if (!unit) return;
  std::vector<std::uint8_t> device, head, configuration, none;
  // The configuration descriptor is read twice, because its total length stands in bytes 2 and 3
  // of its head, low byte first: 0x20 and 0x00 there make the second read ask for 32 bytes.
  // Configuration 1 is set last, and the first step that fails ends the attempt.
  if (!Control(*unit, 0x80, 6, 0x0100, 18, device) || device.size() != 18 ||
      !Control(*unit, 0x80, 6, 0x0200, 9, head) || head.size() != 9 ||
      !Control(*unit, 0x80, 6, 0x0200, static_cast<std::uint16_t>(head[2] | (head[3] << 8)),
               configuration) ||
      !Control(*unit, 0x00, 9, 1, 0, none)) {
    Note("the unit's descriptors could not be read at its attachment");
    return;
  }
  std::vector<std::uint8_t> descriptors = device;
  descriptors.insert(descriptors.end(), configuration.begin(), configuration.end());

  auto node = std::make_unique<Node>();
  node->port = port;
  {
    std::lock_guard<std::mutex> hold(lock_);
    node->number = nextDeviceNumber_++;
  }
  char path[64];
  std::snprintf(path, sizeof path, "/dev/bus/usb/001/%03d", node->number);
  node->path = path;
  // Before the device shows, so that its first open finds the handler; and without the lock,
  // which the handler's thread takes.
  GError* error = nullptr;
  if (!umockdev_testbed_attach_ioctl(testbed_, path, handler_, &error)) {
    Note(std::string("umockdev: ") + (error ? error->message : "attach failed"));
    if (error) g_error_free(error);
    return;
  }
  std::unique_lock<std::mutex> hold(lock_);
  Port& place = ports_[port];
  // During the transfers the port may have been unplugged, emptied or given another unit;
  // publishing now would show a device that is gone.
  if (unit != place.unit || place.pulled || place.shown) return;
  // Where Linux puts a device on that port: libusb reads the port numbers from the name.
  const std::string name = kPortPaths[port];
  // A dot means that the device sits behind a hub, whose name is the part before the last dot:
  // "1-4.2" gives "/devices/usb1/1-4/1-4.2", while "1-3" gives "/devices/usb1/1-3".
  const std::size_t dot = name.rfind('.');
  const std::string devpath =
      dot == std::string::npos ? "/devices/usb1/" + name
                               : "/devices/usb1/" + name.substr(0, dot) + "/" + name;
  node->syspath = "/sys" + devpath;
  std::ostringstream record;
  record << "P: " << devpath << "\n"
         << "N: bus/usb/001/" << std::string(path).substr(17) << "\n"
         << "E: SUBSYSTEM=usb\nE: DRIVER=usb\nE: DEVTYPE=usb_device\n"
         << "E: BUSNUM=001\nE: DEVNUM=" << std::string(path).substr(17) << "\n"
         << "E: DEVNAME=" << path << "\n"
         << "A: busnum=1\\n\nA: devnum=" << node->number << "\\n\n"
         << "A: bConfigurationValue=1\\n\nA: speed=12\\n\n"
         << "H: descriptors=" << Hex(descriptors) << "\n";
  if (!umockdev_testbed_add_from_string(testbed_, record.str().c_str(), &error)) {
    problems_ += std::string("umockdev: ") + (error ? error->message : "add failed") + "\n";
    if (error) g_error_free(error);
    return;
  }
  // The first "add" goes out before the descriptors are in place; libusb takes the device at
  // this second one if it could not at the first.
  umockdev_testbed_uevent(testbed_, node->syspath.c_str(), "add");
  // Set only after the uevent has gone out, because PowerOn takes a non-null shown as the sign
  // that the last uevent was sent.
  place.shown = node.get();
  nodes_.push_back(std::move(node));
  changed_.notify_all();
}

void UsbfsBench::RemoveShown(std::unique_lock<std::mutex>& hold, int port) {
  (void)hold;
  // Needs lock_, and does nothing if the port shows no device. A flight that is with a carrier
  // cannot be called back: it gets its outcome below, and Finish later ignores what the carrier
  // brings.
  Node* node = ports_[port].shown;
  if (!node) return;
  ports_[port].shown = nullptr;
  node->alive = false;
  // The kernel ends every URB of a device that left with -ENODEV; they can still be reaped.
  for (auto& flight : node->inFlight) {
    if (flight->finished) continue;
    flight->status = -ENODEV;
    flight->finished = true;
    node->reapable.push_back(flight);
  }
  node->inFlight.clear();
  // URBs that have not reached a carrier must not reach the unit any more. Their flights live on
  // in reapable.
  std::erase_if(held_, [node](const std::shared_ptr<Flight>& f) { return f->node == node; });
  std::erase_if(queue_, [node](const std::shared_ptr<Flight>& f) { return f->node == node; });
  umockdev_testbed_uevent(testbed_, node->syspath.c_str(), "remove");
  umockdev_testbed_remove_device(testbed_, node->syspath.c_str());
}

// --------------------------------------------------------------------- usbdevfs

int UsbfsBench::HandleIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, UsbfsBench* bench) {
  return bench->Ioctl(client) ? TRUE : FALSE;
}

void UsbfsBench::ClientConnected(UMockdevIoctlBase*, UMockdevIoctlClient* client,
                                 UsbfsBench* bench) {
  const std::string path = umockdev_ioctl_client_get_devnode(client);
  std::lock_guard<std::mutex> hold(bench->lock_);
  Node* node = bench->NodeFor(path);
  if (node && node->foreign) ++bench->foreignOpens_;
}

// The device file closed: as the kernel does, its claims end with it.
void UsbfsBench::ClientVanished(UMockdevIoctlBase*, UMockdevIoctlClient* client,
                                UsbfsBench* bench) {
  std::lock_guard<std::mutex> hold(bench->lock_);
  for (auto& node : bench->nodes_) {
    std::erase_if(node->claims, [client](const auto& claim) { return claim.second == client; });
  }
}

// The kernel's claim: refused while another open of the file holds the interface, or while a
// kernel driver is bound unless the claim may set it aside.
bool UsbfsBench::Claim(UMockdevIoctlClient* client, Node* node, unsigned interface, bool detach) {
  const auto held = node->claims.find(interface);
  // A second claim through the same open succeeds and changes nothing.
  if (held != node->claims.end()) return held->second == client;
  // Only interface 0 can have a kernel driver here. A driver set aside by a claim stays so after
  // the release, until a USBDEVFS_CONNECT binds it again.
  if (interface == 0 && !node->kernelDriver.empty()) {
    if (!detach || !node->driverLetsGo) return false;
    node->setAside = node->kernelDriver;
    node->kernelDriver.clear();
  }
  node->claims[interface] = client;
  return true;
}

// Each path that returns true has completed the request exactly once. False is left for a path
// without a node and for an argument that cannot be resolved.
bool UsbfsBench::Ioctl(UMockdevIoctlClient* client) {
  const unsigned long request = umockdev_ioctl_client_get_request(client);
  const std::string path = umockdev_ioctl_client_get_devnode(client);
  std::unique_lock<std::mutex> hold(lock_);
  Node* node = NodeFor(path);
  if (!node) return false;
  if (node->foreign) {
    // No URB of another product's is ever carried: it fails as a stalled one would.
    ++foreignOpens_;
    if (request == USBDEVFS_SUBMITURB) {
      umockdev_ioctl_client_complete(client, -1, EPIPE);
      return true;
    }
    // A foreign node never has a URB in flight, so there is nothing to reap: EAGAIN while it is
    // present, ENODEV afterwards.
    if (request == USBDEVFS_REAPURB || request == USBDEVFS_REAPURBNDELAY) {
      umockdev_ioctl_client_complete(client, -1, node->alive ? EAGAIN : ENODEV);
      return true;
    }
  }
  // These come before the check of alive, because URBs of a device that left can still be reaped,
  // as the USBDEVFS_CAP_REAP_AFTER_DISCONNECT announced below promises. The lock is opened first,
  // since each of the three methods takes it itself.
  switch (request) {
    case USBDEVFS_SUBMITURB:
      hold.unlock();
      Submit(client, node);
      return true;
    case USBDEVFS_REAPURB:
    case USBDEVFS_REAPURBNDELAY:
      hold.unlock();
      Reap(client, node);
      return true;
    case USBDEVFS_DISCARDURB:
      hold.unlock();
      Discard(client, node);
      return true;
    default:
      break;
  }
  if (!node->alive) {
    umockdev_ioctl_client_complete(client, -1, ENODEV);
    return true;
  }
  switch (request) {
    case USBDEVFS_GET_CAPABILITIES: {
      UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
      UMockdevIoctlData* caps = umockdev_ioctl_data_resolve(arg, 0, sizeof(std::uint32_t), nullptr);
      if (!caps) return false;
      const std::uint32_t value = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
      std::memcpy(caps->data, &value, sizeof value);
      g_object_unref(caps);
      umockdev_ioctl_client_complete(client, 0, 0);
      return true;
    }
    case USBDEVFS_CLAIMINTERFACE:
    case USBDEVFS_RELEASEINTERFACE: {
      UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
      UMockdevIoctlData* number = umockdev_ioctl_data_resolve(arg, 0, sizeof(unsigned), nullptr);
      if (!number) return false;
      unsigned interface = 0;
      std::memcpy(&interface, number->data, sizeof interface);
      g_object_unref(number);
      bool done = false;
      if (request == USBDEVFS_CLAIMINTERFACE) {
        done = Claim(client, node, interface, false);
      } else {
        const auto held = node->claims.find(interface);
        // Only the open that holds the claim can release it; another one gets EINVAL.
        done = held != node->claims.end() && held->second == client;
        if (done) node->claims.erase(held);
      }
      umockdev_ioctl_client_complete(client, done ? 0 : -1,
                                     done ? 0 : request == USBDEVFS_CLAIMINTERFACE ? EBUSY : EINVAL);
      return true;
    }
    case USBDEVFS_DISCONNECT_CLAIM: {
      // libusb's claim with the kernel driver set aside: never from another program
      // (USBDEVFS_DISCONNECT_CLAIM_EXCEPT_DRIVER "usbfs").
      UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
      UMockdevIoctlData* claim =
          umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_disconnect_claim), nullptr);
      if (!claim) return false;
      usbdevfs_disconnect_claim asked{};
      std::memcpy(&asked, claim->data, sizeof asked);
      g_object_unref(claim);
      const bool done = Claim(client, node, asked.interface, true);
      umockdev_ioctl_client_complete(client, done ? 0 : -1, done ? 0 : EBUSY);
      return true;
    }
    case USBDEVFS_GETDRIVER: {
      UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
      UMockdevIoctlData* driver =
          umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_getdriver), nullptr);
      if (!driver) return false;
      auto* asked = reinterpret_cast<usbdevfs_getdriver*>(driver->data);
      std::string name;
      // A claimed interface is reported as bound to usbfs, whichever open holds it. Without a
      // claim or a driver the answer is ENODATA.
      if (node->claims.count(asked->interface)) name = "usbfs";
      else if (asked->interface == 0) name = node->kernelDriver;
      if (!name.empty()) {
        std::snprintf(asked->driver, sizeof asked->driver, "%s", name.c_str());
      }
      g_object_unref(driver);
      umockdev_ioctl_client_complete(client, name.empty() ? -1 : 0, name.empty() ? ENODATA : 0);
      return true;
    }
    case USBDEVFS_IOCTL: {
      UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
      UMockdevIoctlData* command =
          umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_ioctl), nullptr);
      if (!command) return false;
      usbdevfs_ioctl asked{};
      std::memcpy(&asked, command->data, sizeof asked);
      g_object_unref(command);
      int error = ENODATA;  // no kernel driver to set aside
      // Detaching and attaching a kernel driver arrive wrapped in this request. A disconnect moves
      // the driver's name to setAside and a connect brings it back. A connect fails with EBUSY
      // while interface 0 is claimed, and succeeds without effect when nothing was set aside.
      if (asked.ifno != 0) {
        error = EINVAL;
      } else if (asked.ioctl_code == static_cast<int>(USBDEVFS_DISCONNECT) &&
                 !node->kernelDriver.empty() && node->driverLetsGo) {
        node->setAside = node->kernelDriver;
        node->kernelDriver.clear();
        error = 0;
      } else if (asked.ioctl_code == static_cast<int>(USBDEVFS_CONNECT)) {
        error = node->claims.count(0) ? EBUSY : 0;
        if (!error && !node->setAside.empty()) node->kernelDriver = node->setAside;
        if (!error) node->setAside.clear();
      }
      umockdev_ioctl_client_complete(client, error ? -1 : 0, error);
      return true;
    }
    // Acknowledged without the unit hearing of them.
    case USBDEVFS_CLEAR_HALT:
    case USBDEVFS_RESETEP:
    case USBDEVFS_SETINTERFACE:
      umockdev_ioctl_client_complete(client, 0, 0);
      return true;
    default:
      umockdev_ioctl_client_complete(client, -1, ENOTTY);
      return true;
  }
}

// Copies what it needs from the client's URB, records it, applies at most one fault and puts the
// flight where a carrier, ReleaseHeld or Reap will find it. The two references pass to the flight,
// so each error return after they are taken has to drop them itself.
void UsbfsBench::Submit(UMockdevIoctlClient* client, Node* node) {
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  UMockdevIoctlData* urbData = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr);
  if (!urbData) {
    umockdev_ioctl_client_complete(client, -1, EFAULT);
    return;
  }
  auto* urb = reinterpret_cast<usbdevfs_urb*>(urbData->data);
  UMockdevIoctlData* buffer = nullptr;
  if (urb->buffer_length > 0) {
    buffer = umockdev_ioctl_data_resolve(urbData, offsetof(usbdevfs_urb, buffer),
                                         static_cast<gsize>(urb->buffer_length), nullptr);
  }
  auto flight = std::make_shared<Flight>();
  flight->urbData = urbData;
  flight->buffer = buffer;
  flight->node = node;
  Urb& seen = flight->urb;
  seen.endpoint = urb->endpoint;
  bool valid = urb->type == USBDEVFS_URB_TYPE_INTERRUPT || urb->type == USBDEVFS_URB_TYPE_BULK ||
               urb->type == USBDEVFS_URB_TYPE_CONTROL;
  if (urb->type == USBDEVFS_URB_TYPE_CONTROL) {
    seen.control = true;
    // A control URB's buffer starts with the 8-byte setup packet, whose two-byte fields have the
    // low byte first; the data follows. The length in the packet must fit behind it: 18 needs a
    // buffer of at least 26 bytes, and anything shorter is refused with EINVAL.
    valid = buffer && urb->buffer_length >= 8;
    if (valid) {
      const std::uint8_t* setup = buffer->data;
      seen.requestType = setup[0];
      seen.request = setup[1];
      seen.value = static_cast<std::uint16_t>(setup[2] | (setup[3] << 8));
      seen.length = static_cast<std::uint16_t>(setup[6] | (setup[7] << 8));
      flight->index = static_cast<std::uint16_t>(setup[4] | (setup[5] << 8));
      valid = 8u + seen.length <= static_cast<unsigned>(urb->buffer_length);
      if (valid && !(seen.requestType & 0x80))
        flight->out.assign(setup + 8, setup + 8 + seen.length);
      flight->inLength = seen.length;
    }
  } else if (valid) {
    seen.length = static_cast<std::uint16_t>(urb->buffer_length);
    if (urb->endpoint & 0x80) {
      flight->inLength = static_cast<std::size_t>(urb->buffer_length);
    } else if (buffer) {
      flight->out.assign(buffer->data, buffer->data + urb->buffer_length);
    }
  }
  if (!valid) {
    g_object_unref(urbData);
    if (buffer) g_object_unref(buffer);
    umockdev_ioctl_client_complete(client, -1, EINVAL);
    return;
  }

  seen.port = node->port;
  std::optional<Fault::Kind> fault;
  {
    std::unique_lock<std::mutex> hold(lock_);
    // Recorded before the faults and the check for the device, so a URB refused with ENODEV is in
    // the list as well; an invalid one never gets here.
    submitted_.push_back(seen);
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
      if (!it->matches(seen)) continue;
      // A matching fault first lets skip URBs pass: with skip at 2 the first two matches only
      // count it down, and the third is hit. A URB passed over here can still be hit by a later
      // fault in the list.
      if (it->skip-- > 0) continue;
      fault = it->kind;
      faults_.erase(it);
      break;
    }
  }
  // Done with lock_ open, because Unplug takes it. The node is no longer alive afterwards, so the
  // check below ends this URB with ENODEV.
  if (fault == Fault::Kind::Unplug) Unplug(node->port);

  std::unique_lock<std::mutex> hold(lock_);
  const std::shared_ptr<virtualunit::VirtualUnit> unit = ports_[node->port].unit;
  if (!node->alive || !unit) {
    hold.unlock();
    g_object_unref(urbData);
    if (buffer) g_object_unref(buffer);
    umockdev_ioctl_client_complete(client, -1, ENODEV);
    return;
  }
  flight->unit = unit;
  flight->shortReport = fault == Fault::Kind::Short;
  node->inFlight.push_back(flight);
  // The fault decides where the flight waits: in held_ until the test releases it, in reapable at
  // once with its error, or in queue_ for a carrier. While in held_ or queue_ it is in inFlight
  // too, where Discard and RemoveShown look for it.
  if (fault == Fault::Kind::Hold) {
    held_.push_back(flight);
    changed_.notify_all();
  } else if (fault == Fault::Kind::Stall) {
    flight->status = -EPIPE;
    flight->finished = true;
    std::erase(node->inFlight, flight);
    node->reapable.push_back(flight);
  } else {
    queue_.push_back(flight);
    changed_.notify_all();
  }
  hold.unlock();
  // Success means only that the URB was accepted; its outcome comes with Reap.
  umockdev_ioctl_client_complete(client, 0, 0);
}

// Hands over the oldest finished URB. Both reap requests end here and neither waits: with nothing
// finished the answer is EAGAIN, or ENODEV once the device has left.
void UsbfsBench::Reap(UMockdevIoctlClient* client, Node* node) {
  std::unique_lock<std::mutex> hold(lock_);
  if (node->reapable.empty()) {
    const int error = node->alive ? EAGAIN : ENODEV;
    hold.unlock();
    umockdev_ioctl_client_complete(client, -1, error);
    return;
  }
  auto flight = node->reapable.front();
  node->reapable.pop_front();
  hold.unlock();
  // The flight can be read without the lock from here on: it is out of reapable, and with finished
  // set no other thread changes its outcome.
  auto* urb = reinterpret_cast<usbdevfs_urb*>(flight->urbData->data);
  urb->status = flight->status;
  urb->actual_length = static_cast<int>(flight->moved);
  // Filled only by a successful transfer to the host, so in other cases the client's buffer is
  // left alone. The data of a control URB goes behind the 8 setup bytes.
  if (!flight->in.empty())
    std::memcpy(flight->buffer->data + (flight->urb.control ? 8 : 0), flight->in.data(),
                flight->in.size());
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  UMockdevIoctlData* pointer = umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), nullptr);
  if (!pointer) {
    umockdev_ioctl_client_complete(client, -1, EFAULT);
  } else {
    // The client gets back the address of its own URB, by which it tells which transfer has ended.
    umockdev_ioctl_data_set_ptr(pointer, 0, flight->urbData);
    g_object_unref(pointer);
    umockdev_ioctl_client_complete(client, 0, 0);
  }
  g_object_unref(flight->urbData);
  if (flight->buffer) g_object_unref(flight->buffer);
}

// The argument is itself the URB's address in the client's memory, so it is compared and not
// followed. A URB that is unknown or already finished gives EINVAL. A discarded one still has to
// be reaped, with the status -ENOENT that marks a cancelled URB.
void UsbfsBench::Discard(UMockdevIoctlClient* client, Node* node) {
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  gulong address = 0;
  std::memcpy(&address, arg->data, sizeof address);
  std::unique_lock<std::mutex> hold(lock_);
  for (auto& flight : node->inFlight) {
    if (flight->urbData->client_addr != address || flight->finished) continue;
    flight->status = -ENOENT;
    flight->finished = true;
    // A copy, because flight refers to an element of the very list that the erase changes. For the
    // same reason the loop is left afterwards and not continued.
    auto keep = flight;
    std::erase(node->inFlight, keep);
    // The flight may instead be with a carrier, whose result Finish then ignores, or in held_,
    // where ReleaseHeld passes over it.
    std::erase(queue_, keep);
    node->reapable.push_back(keep);
    hold.unlock();
    umockdev_ioctl_client_complete(client, 0, 0);
    return;
  }
  hold.unlock();
  umockdev_ioctl_client_complete(client, -1, EINVAL);
}

// Runs on a carrier thread with lock_ open and blocks until the unit is done with the transfer.
// The request fields it reads are not changed once Submit has queued the flight.
void UsbfsBench::Carry(std::shared_ptr<Flight> flight) {
  virtualunit::Transfer transfer;
  const Urb& urb = flight->urb;
  if (urb.control) {
    transfer.kind = (urb.requestType & 0x80) ? virtualunit::Transfer::Kind::ControlIn
                                             : virtualunit::Transfer::Kind::ControlOut;
    transfer.setup.requestType = urb.requestType;
    transfer.setup.request = urb.request;
    transfer.setup.value = urb.value;
    transfer.setup.index = flight->index;
    transfer.setup.length = urb.length;
  } else {
    // Bulk and interrupt URBs are carried alike: the top bit of the address gives the direction
    // and the low four bits the endpoint, so 0x81 becomes InterruptIn on endpoint 1.
    transfer.endpoint = urb.endpoint & 0x0F;
    transfer.kind = (urb.endpoint & 0x80) ? virtualunit::Transfer::Kind::InterruptIn
                                          : virtualunit::Transfer::Kind::InterruptOut;
    transfer.length = flight->inLength;
  }
  transfer.data = flight->out;
  const bool ok = flight->unit->Carry(transfer);
  if (ok) {
    // The unit has done the whole transfer; a Short fault only halves what the client is told. 64
    // bytes become 32, and 5 become 2.
    std::size_t moved = transfer.moved;
    if (flight->shortReport) moved /= 2;
    Finish(flight, 0, moved, transfer.data);
  } else if (transfer.finished && transfer.outcome == ezusb::Outcome::Stall) {
    Finish(flight, -EPIPE, 0, {});
  } else if (!flight->unit->Attached()) {
    // The unit left the bus during the transfer. If RemoveShown came first, the URB has -ENODEV
    // already and this call changes nothing.
    Finish(flight, -ESHUTDOWN, 0, {});
  }
  // Otherwise the device never answered: the URB stays under way until libusb gives up on it
  // and discards it, as with a device that keeps refusing.
}

void UsbfsBench::Finish(const std::shared_ptr<Flight>& flight, int status, std::size_t moved,
                        const std::vector<std::uint8_t>& in) {
  std::lock_guard<std::mutex> hold(lock_);
  // The first outcome stands: a URB that was discarded, or whose device left, keeps the status it
  // got then. Without this check it would enter reapable twice, and Reap would drop its references
  // twice.
  if (flight->finished) return;
  const bool toHost = flight->urb.control ? (flight->urb.requestType & 0x80) != 0
                                          : (flight->urb.endpoint & 0x80) != 0;
  flight->status = status;
  flight->moved = status == 0 ? moved : 0;
  if (toHost && status == 0) {
    // The smallest of the three bounds both the copy from in and the later one into the client's
    // buffer. A shortened report with moved 32, 64 bytes received and 64 asked for keeps its first
    // 32 bytes.
    flight->moved = std::min({moved, in.size(), flight->inLength});
    flight->in.assign(in.begin(), in.begin() + static_cast<long>(flight->moved));
  }
  flight->finished = true;
  Node* node = flight->node;
  // Both lists change under one hold of lock_, so Reap, Discard and RemoveShown find the flight in
  // exactly one of them.
  std::erase(node->inFlight, flight);
  node->reapable.push_back(flight);
}

}  // namespace usbfsbench
