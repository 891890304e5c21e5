/*
 * Emulates the chip registers around an 8051 core so that tests can play both the USB host and the
 * serial peer. One 64 KB array, ram_, backs code and external data, while accesses from 0x7F92 to
 * 0x7FEF pass through ReadRegister and WriteRegister, which turn them into packets, replies and
 * flags. A packet given to SendOut stays queued until the program writes that endpoint's byte
 * count, and replies collect in replies_ until TakeReply. Emulated time advances only while a
 * method runs the core, and OUT packets are refused until start-up has armed the endpoints.
 */
#include "controller_rig.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "firmware/tables.h"

namespace controller_test {
namespace {

constexpr uint16_t kIn0Buf = 0x7F00, kIn6Buf = 0x7C00;
constexpr uint16_t kPortCCfg = 0x7F95, kOutB = 0x7F97, kOutC = 0x7F98,
                   kPinsB = 0x7F9A, kOeB = 0x7F9D;
constexpr uint16_t kUsbIrq = 0x7FAB, kUsbIen = 0x7FAE, kUsbBav = 0x7FAF;
constexpr uint16_t kEp0Cs = 0x7FB4, kIn0Bc = 0x7FB5, kIn6Cs = 0x7FC0, kIn6Bc = 0x7FC1;
constexpr uint16_t kSudPtrH = 0x7FD4, kSudPtrL = 0x7FD5, kSetupDat = 0x7FE8;
constexpr uint8_t kExif = 0x91, kExifUsb = 0x10;
// Bit 1 in the control registers of the OUT endpoints and of endpoint 6 IN; endpoint 0 reports its
// IN side in bit 2 instead.
constexpr uint8_t kBusy = 0x02;

}  // namespace

// The core works on ram_'s storage and the callbacks capture this, so ram_ must keep its size and
// the rig must stay where it was built.
ControllerRig::ControllerRig() : ram_(65536, 0), core_(mcs51::Variant::EzUsb) {
  Load(Dezur_Or);
  core_.MapCode(ram_.data());
  core_.MapXdata(ram_.data());
  core_.HookXdata(
      0x7F92, 0x7FEF, [this](uint16_t a) { return ReadRegister(a); },
      [this](uint16_t a, uint8_t v) { WriteRegister(a, v); });
  // Autovectoring: the low address byte of the jump at 0x0043 becomes the cause's offset.
  core_.SetFetchOverride(0x0045, [this]() -> int {
    if (!(ram_[kUsbBav] & 0x01)) return -1;
    uint8_t pending = ram_[kUsbIrq] & ram_[kUsbIen];
    // The lowest pending bit wins: with bits 1 and 3 set the offset is 4, and bit 3 gets its turn
    // (offset 12) once the program has cleared bit 1.
    for (int cause = 0; cause < 5; cause++)
      if (pending & (1 << cause)) return cause * 4;
    return 0;
  });
  core_.SetSerialListener(0, [this](uint8_t byte, uint32_t period, uint64_t start) {
    if (!(ram_[kPortCCfg] & 0x02)) return;  // TxD0 not on its pin
    uint32_t difference = period > peerPeriod_ ? period - peerPeriod_ : peerPeriod_ - period;
    // Garbled means more than 3% off the peer's bit period. Against 1250 clocks, normal speed (32
    // * 39 = 1248) is off by 2 and passes; boot speed (32 * 13 = 416) does not.
    line_.push_back({byte, period, start, difference * 100 > peerPeriod_ * 3});
  });
  // A nonzero buffer address is what marks an endpoint as modelled; OutAt treats the others as
  // plain memory.
  out_[2].buffer = 0x7DC0;
  out_[4].buffer = 0x7CC0;
  out_[6].buffer = 0x7BC0;
  out_[6].capacity = 2;  // paired with endpoint 7's buffer
  core_.Reset();
}

// What the host's preload writes: the data records, up to the first record of another type.
void ControllerRig::Load(const PreloadRecord* record) {
  // The table carries no length, so it must end with a record of another type.
  for (; record->type == kPreloadDataRecord; record++)
    std::copy(record->data, record->data + record->length, ram_.begin() + record->address);
}

void ControllerRig::RunClocks(uint64_t clocks) {
  mcs51::StopReason reason = core_.RunUntil(Now() + clocks);
  if (reason == mcs51::StopReason::Fault) {
    ADD_FAILURE() << "core fault at 0x" << std::hex << core_.LastFault().address << ": "
                  << core_.LastFault().message;
    // The recorded failure alone would let the test carry on with a dead core; the exception ends
    // it.
    throw std::runtime_error("core fault");
  }
}

void ControllerRig::RunMs(double ms) { RunClocks(static_cast<uint64_t>(ms * kClocksPerMs)); }

ControllerRig::OutEndpoint* ControllerRig::OutAt(uint16_t address, bool& isCount) {
  if (address < 0x7FC4 || address > 0x7FD3) return nullptr;
  // Registers come in pairs, control at the even offset and byte count at the odd one: 0x7FC9 is
  // offset 5, the count of endpoint 2.
  int offset = address - 0x7FC4;
  isCount = offset & 1;
  OutEndpoint& endpoint = out_[offset / 2];
  return endpoint.buffer ? &endpoint : nullptr;
}

void ControllerRig::ShowFront(OutEndpoint& endpoint) {
  if (endpoint.packets.empty()) return;
  const std::vector<uint8_t>& packet = endpoint.packets.front();
  // Bytes of a longer earlier packet remain behind a shorter one, so only the byte count tells
  // where the packet ends.
  std::copy(packet.begin(), packet.end(), ram_.begin() + endpoint.buffer);
}

uint8_t ControllerRig::ReadRegister(uint16_t address) {
  bool isCount = false;
  if (OutEndpoint* endpoint = OutAt(address, isCount)) {
    if (isCount)
      return endpoint->packets.empty() ? 0 : static_cast<uint8_t>(endpoint->packets.front().size());
    return (ram_[address] & 0x01) | (endpoint->packets.empty() ? kBusy : 0);
  }
  switch (address) {
    case kIn6Cs:
      return replies_.size() >= 2 ? kBusy : 0;
    case kEp0Cs:
      return ep0InPending_ ? 0x04 : 0;
    case kPinsB:
      return (ram_[kOutB] & ram_[kOeB]) | (portBPin3_ ? 0x08 & ~ram_[kOeB] : 0);
    default:
      return ram_[address];
  }
}

void ControllerRig::WriteRegister(uint16_t address, uint8_t value) {
  bool isCount = false;
  if (OutEndpoint* endpoint = OutAt(address, isCount)) {
    if (!isCount) {
      ram_[address] = value & 0x01;  // the stall bit; busy belongs to the chip
      return;
    }
    int number = (address - 0x7FC4) / 2;
    // Re-arming releases the packet the program held; a paired endpoint shows its next one.
    if (endpoint->armed && !endpoint->packets.empty()) endpoint->packets.pop_front();
    endpoint->armed = true;
    ShowFront(*endpoint);
    reArms_[number].push_back(Now());
    return;
  }
  switch (address) {
    case kIn6Bc:
      // A count of 0 still queues a packet, so an empty reply differs from no reply.
      replies_.emplace_back(ram_.begin() + kIn6Buf, ram_.begin() + kIn6Buf + value);
      replyLoads_.push_back(Now());
      return;
    case kEp0Cs:
      // Only the flags are kept, not the register value, so a stall stays recorded when the
      // program sets the handshake bit in a second write.
      if (value & 0x01) stalled_ = true;
      if (value & 0x02) handshake_ = true;
      return;
    case kIn0Bc:
      ep0In_.insert(ep0In_.end(), ram_.begin() + kIn0Buf, ram_.begin() + kIn0Buf + value);
      if (value != 0) {
        // The host takes the packet in the next frame.
        ep0InPending_ = true;
        core_.ScheduleAt(Now() + kClocksPerMs, [this] { ep0InPending_ = false; });
      }
      return;
    // Writing the low byte starts the transfer, so the high byte must already be in place. A
    // configuration (type 2) is sent by its total length, others by their first byte: 53 bytes
    // with a wLength of 9 yield 9.
    case kSudPtrL: {
      ram_[address] = value;
      uint16_t at = static_cast<uint16_t>(ram_[kSudPtrH] << 8 | value);
      size_t length = ram_[at + 1] == 2 ? (ram_[at + 2] | ram_[at + 3] << 8) : ram_[at];
      size_t wanted = ram_[kSetupDat + 6] | ram_[kSetupDat + 7] << 8;
      length = std::min(length, wanted);
      ep0In_.insert(ep0In_.end(), ram_.begin() + at, ram_.begin() + at + length);
      return;
    }
    case kUsbIrq:
      // Writing a 1 clears that request bit and leaves the others pending.
      ram_[address] &= static_cast<uint8_t>(~value);
      return;
    case kOutC:
      ram_[address] = value;
      portCWrites_.push_back({Now(), value});
      return;
    default:
      ram_[address] = value;
  }
}

void ControllerRig::RaiseUsb(uint8_t causeBit) {
  ram_[kUsbIrq] |= causeBit;
  // The core's flag rises only if the cause is enabled at this moment, so a request should come
  // after start-up has written the enable register.
  if (ram_[kUsbIen] & causeBit) core_.SetSfrBits(kExif, kExifUsb);
}

bool ControllerRig::SendOut(int endpoint, const std::vector<uint8_t>& packet) {
  OutEndpoint& e = out_[endpoint];
  if (!e.armed || e.packets.size() >= e.capacity) return false;
  e.packets.push_back(packet);
  // With another packet ahead, the buffer still holds what the program is reading; ShowFront then
  // waits for the re-arm.
  if (e.packets.size() == 1) ShowFront(e);
  return true;
}

bool ControllerRig::SendOutWaiting(int endpoint, const std::vector<uint8_t>& packet,
                                   double limitMs) {
  uint64_t limit = Now() + static_cast<uint64_t>(limitMs * kClocksPerMs);
  while (!SendOut(endpoint, packet)) {
    // Tested after the attempt, so a limit of 0 still tries once.
    if (Now() >= limit) return false;
    RunClocks(kClocksPerMs);
  }
  return true;
}

std::optional<std::vector<uint8_t>> ControllerRig::TakeReply() {
  if (replies_.empty()) return std::nullopt;
  std::vector<uint8_t> reply = replies_.front();
  // This frees a buffer: with two replies held, endpoint 6 IN reads busy and the program answers
  // no further poll until one is taken.
  replies_.pop_front();
  return reply;
}

// The limit applies to sending and to waiting separately. A reply left from an earlier poll would
// be returned at once, so take those first.
std::optional<std::vector<uint8_t>> ControllerRig::Poll(const std::vector<uint8_t>& packet,
                                                        double limitMs) {
  if (!SendOutWaiting(6, packet, limitMs)) return std::nullopt;
  if (!RunUntil([this] { return !replies_.empty(); }, limitMs)) return std::nullopt;
  return TakeReply();
}

int ControllerRig::PollByte() {
  std::optional<std::vector<uint8_t>> reply = Poll();
  // An empty receive ring also answers with one byte, 0xFF, which cannot be told from a received
  // 0xFF.
  if (!reply || reply->size() != 1) return -1;
  return (*reply)[0];
}

ControlOutcome ControllerRig::Control(uint8_t requestType, uint8_t request, uint16_t value,
                                      uint16_t index, uint16_t length) {
  const uint8_t setup[8] = {requestType, request, static_cast<uint8_t>(value),
                            static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(index),
                            static_cast<uint8_t>(index >> 8), static_cast<uint8_t>(length),
                            static_cast<uint8_t>(length >> 8)};
  std::copy(std::begin(setup), std::end(setup), ram_.begin() + kSetupDat);
  // Results of the previous request are dropped before the interrupt is raised; an old handshake
  // would end the wait immediately.
  ep0In_.clear();
  stalled_ = handshake_ = false;
  RaiseUsb(0x01);
  ControlOutcome outcome;
  RunUntil([this] { return handshake_; }, 20);
  outcome.stalled = stalled_;
  outcome.handshake = handshake_;
  outcome.data = ep0In_;
  // SendBytes loads its fixed count whatever wLength says, and a host takes no more than it asked
  // for.
  if (outcome.data.size() > length) outcome.data.resize(length);
  return outcome;
}

void ControllerRig::PeerSend(uint8_t byte) {
  if (!(ram_[kPortCCfg] & 0x01)) return;  // RxD0 not on its pin: nothing arrives
  core_.ReceiveSerial(0, byte, peerPeriod_);
}

void ControllerRig::PeerSend(const std::vector<uint8_t>& bytes) {
  for (uint8_t byte : bytes) PeerSend(byte);
}

std::vector<uint8_t> ControllerRig::LineBytes() const {
  std::vector<uint8_t> bytes;
  // Garbled bytes are included with the value the program sent; check Line() for the rate.
  for (const LineByte& b : line_) bytes.push_back(b.byte);
  return bytes;
}

}  // namespace controller_test
