#include "drivers/common/ezusb_file.h"

#include <algorithm>
#include <atomic>

#include "contract/wire.h"

namespace drivers {

namespace {
constexpr std::uint8_t kGetDescriptor = 6;
constexpr DWORD kPacketSize = 64;

std::atomic<TrafficObserver*> trafficObserver{nullptr};
std::atomic<int> observerUsers{0};
std::atomic<std::uint64_t> nextTransferId{1};

// The observer for one transfer or request, held until it has been told all: the observer
// that SetTrafficObserver replaces is never called after it has returned.
class HeldObserver {
 public:
  HeldObserver() {
    ++observerUsers;
    observer_ = trafficObserver.load();
    if (!observer_) --observerUsers;
  }
  ~HeldObserver() {
    if (observer_) --observerUsers;
  }
  HeldObserver(const HeldObserver&) = delete;
  HeldObserver& operator=(const HeldObserver&) = delete;
  TrafficObserver* operator->() const { return observer_; }
  explicit operator bool() const { return observer_ != nullptr; }

 private:
  TrafficObserver* observer_ = nullptr;
};

// Runs one transfer, shown to the observer, if there is one, as it starts and as it ends.
template <typename Carry>
bool Observed(TransferRecord record, DWORD& moved, Carry carry) {
  const HeldObserver observer;
  if (!observer) return carry();
  record.id = nextTransferId++;
  observer->TransferStarted(record);
  record.ok = carry();
  record.moved = moved;
  observer->TransferEnded(record);
  return record.ok;
}

}  // namespace

void SetTrafficObserver(TrafficObserver* observer) {
  trafficObserver = observer;
  // A request still under way on another thread (a poll the index thread's stop gave up on)
  // may hold the old one; every transport bounds its transfers, so this ends.
  while (observerUsers.load() > 0) Sleep(1);
}

bool EzUsbFile::Control(const Setup& setup, std::uint8_t* data, DWORD& moved) {
  TransferRecord record;
  record.control = true;
  record.setup = setup;
  record.data = data;
  record.length = setup.length;
  return Observed(record, moved, [&] { return transport_->Control(setup, data, moved); });
}

bool EzUsbFile::Interrupt(std::uint8_t endpoint, std::uint8_t* data, DWORD length, DWORD& moved) {
  TransferRecord record;
  record.endpoint = endpoint;
  record.data = data;
  record.length = length;
  return Observed(record, moved,
                  [&] { return transport_->Interrupt(endpoint, data, length, moved); });
}

BOOL EzUsbFile::IoControl(DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize,
                          DWORD* returned) {
  if (returned) *returned = 0;
  const auto* input = static_cast<const std::uint8_t*>(in);
  auto* data = static_cast<std::uint8_t*>(out);
  if ((outSize && !data) || (inSize && !input)) return FALSE;
  DWORD moved = 0;
  bool ok = false;
  // A device that has gone fails every request at once (still seen by the observer).
  if (transport_->Alive()) {
    switch (code) {
      case kIoctlVendorRequest:
        if (inSize < sizeof(VendorRequestBlock)) return FALSE;
        ok = Vendor(input, data, outSize, moved);
        break;
      case kIoctlRamDownload: {
        if (inSize < 2) return FALSE;
        const std::uint8_t block[10] = {0, 2, 0, 0, kRamLoadRequest, 0, input[0], input[1], 0, 0};
        ok = Vendor(block, data, outSize, moved);
        break;
      }
      case kIoctlBulkWrite:
      case kIoctlBulkRead:
        if (inSize < 4) return FALSE;
        ok = Pipe(code == kIoctlBulkRead,
                  input[0] | (input[1] << 8) | (input[2] << 16) |
                      (static_cast<std::uint32_t>(input[3]) << 24),
                  data, outSize, moved);
        break;
      default:
        return FALSE;
    }
  }
  if (returned) *returned = moved;
  if (const HeldObserver observer; observer) {
    RequestRecord record;
    record.code = code;
    record.in = input;
    record.inSize = inSize;
    record.out = data;
    record.outSize = outSize;
    record.returned = moved;
    record.ok = ok;
    observer->RequestDone(record);
  }
  return ok ? TRUE : FALSE;
}

bool EzUsbFile::Vendor(const std::uint8_t* block, std::uint8_t* data, DWORD length,
                       DWORD& moved) {
  // The setup packet counts its data in 16 bits; the cast below would cut a larger length short.
  if (length > 0xFFFF) return false;
  Setup setup;
  // Direction goes to bit 7, type to bits 5 and 6, recipient to the low five: a block starting 1,
  // 2, 0 gives 0x80 | 0x40 | 0 = 0xC0.
  setup.requestType = static_cast<std::uint8_t>((block[0] ? 0x80 : 0x00) |
                                                ((block[1] & 3) << 5) | (block[2] & 0x1F));
  setup.request = block[4];
  setup.value = static_cast<std::uint16_t>(block[6] | (block[7] << 8));
  setup.index = static_cast<std::uint16_t>(block[8] | (block[9] << 8));
  setup.length = static_cast<std::uint16_t>(length);
  const bool ok = Control(setup, data, moved);
  // A write to the CPU control register starts or stops a program, which may serve other
  // endpoints than the one before.
  if (ok && setup.request == kRamLoadRequest && !setup.ToHost() && setup.value <= kCpuControlRegister &&
      kCpuControlRegister < setup.value + length)
    pipes_.clear();
  return ok;
}

bool EzUsbFile::LearnPipes() {
  Setup setup;
  setup.requestType = 0x80;
  setup.request = kGetDescriptor;
  // Descriptor type 2, configuration, in the high byte and index 0 in the low one.
  setup.value = 0x0200;
  setup.length = 255;
  std::uint8_t descriptor[255] = {};
  DWORD length = 0;
  if (!Control(setup, descriptor, length)) return false;
  length = std::min<DWORD>(length, sizeof descriptor);
  // The endpoints of the first interface's first setting, in the order listed.
  bool inFirstInterface = false;
  // Each descriptor starts with its own length and type. A length under 2 ends the walk, since a
  // zero would never advance it.
  for (DWORD at = 0; at + 1 < length && descriptor[at] >= 2; at += descriptor[at]) {
    const std::uint8_t type = descriptor[at + 1];
    if (type == 4) {
      if (inFirstInterface) break;
      inFirstInterface = true;
    }
    if (type == 5 && inFirstInterface && at + 2 < length) pipes_.push_back(descriptor[at + 2]);
  }
  return !pipes_.empty();
}

bool EzUsbFile::Pipe(bool read, std::uint32_t pipe, std::uint8_t* data, DWORD length,
                     DWORD& moved) {
  if (pipes_.empty() && !LearnPipes()) return false;
  if (pipe >= pipes_.size()) return false;
  const std::uint8_t endpoint = pipes_[pipe];
  if (((endpoint & 0x80) != 0) != read) return false;
  if (read) return Interrupt(endpoint, data, std::min(length, kPacketSize), moved);
  // A longer write goes out as several packets.
  DWORD sent = 0;
  // The body runs at least once, so an empty write still sends one packet of zero bytes. If the
  // second packet of a longer write fails, moved stays at 64.
  do {
    const DWORD n = std::min(length - sent, kPacketSize);
    DWORD packet = 0;
    if (!Interrupt(endpoint, data + sent, n, packet)) return false;
    sent += n;
    moved = sent;
  } while (sent < length);
  return true;
}

}  // namespace drivers
