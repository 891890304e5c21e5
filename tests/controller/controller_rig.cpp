#include "tests/controller/controller_rig.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "firmware/tables.h"
#include "tests/support/chip_load.h"

namespace controller_test {
namespace {

// An earlier program of the kind that leaves the standard requests to the firmware: it sets
// USBCS.RENUM (0x7FD6 bit 1) and spins.
const std::vector<uint8_t> kRenumProgram = {0x90, 0x7F, 0xD6,  // mov dptr,#0x7FD6
                                            0xE0,              // movx a,@dptr
                                            0x44, 0x02,        // orl a,#0x02
                                            0xF0,              // movx @dptr,a
                                            0x80, 0xFE};       // sjmp .

}  // namespace

ControllerRig::ControllerRig() {
  chip_.SetSerialListener(0, [this](uint8_t byte, uint32_t period, uint64_t start) {
    // The periods are unsigned, so the smaller is taken from the larger. Over 3% apart counts as
    // garbled: with the peer at 1250, a period of 1248 passes (200 against 3750) and 416 does not
    // (83400).
    uint32_t difference = period > peerPeriod_ ? period - peerPeriod_ : peerPeriod_ - period;
    line_.push_back({byte, period, start - release_, difference * 100 > peerPeriod_ * 3});
  });
  chip_.AddPinListener([this](ezusb::Port port, int pin, bool level, uint64_t clock) {
    if (port == ezusb::Port::C && pin == 4) resetEdges_.push_back({clock - release_, level});
    if (port == ezusb::Port::B && pin == 5 && level) pin5Rose_ = clock - release_;
  });
  chip_.PowerOn();
  testsupport::HoldLoadRelease(chip_, 0, kRenumProgram);
  // Time for the small program to set its bit before the 8051 is held again.
  RunMs(1);
  testsupport::HoldLoadRelease(chip_, Dezur_Or);
  release_ = chip_.Now();
  // Edges up to here were stamped while release_ was still 0 and belong to the loading.
  resetEdges_.clear();
}

void ControllerRig::Run(uint64_t chipClock) {
  if (chip_.RunUntil(chipClock) == ezusb::RunResult::Fault) {
    const mcs51::Fault& fault = chip_.Cpu().LastFault();
    ADD_FAILURE() << "8051 fault at 0x" << std::hex << fault.address << ": " << fault.message;
    // Thrown because ADD_FAILURE alone returns, and the loops that call Run would carry on with a
    // faulted chip.
    throw std::runtime_error("8051 fault");
  }
}

void ControllerRig::RunMs(double ms) {
  // RunUntil may come back before the requested clock, hence the loop.
  uint64_t until = chip_.Now() + static_cast<uint64_t>(ms * kClocksPerMs);
  while (chip_.Now() < until) Run(until);
}

bool ControllerRig::SendOut(int endpoint, const std::vector<uint8_t>& packet) {
  // A refused packet leaves acceptedAt_ at the last accepted one.
  if (chip_.HostOut(endpoint, packet) != ezusb::Outcome::Done) return false;
  acceptedAt_ = Now();
  return true;
}

bool ControllerRig::SendOutWaiting(int endpoint, const std::vector<uint8_t>& packet,
                                   double limitMs) {
  return RunUntil([&] { return SendOut(endpoint, packet); }, limitMs);
}

std::optional<std::vector<uint8_t>> ControllerRig::TakeReply() {
  ezusb::HostResult result = chip_.HostIn(6);
  if (!result.Ok() || result.repeated) return std::nullopt;
  repliedAt_ = Now();
  return result.data;
}

std::optional<std::vector<uint8_t>> ControllerRig::WaitReply(double limitMs) {
  std::optional<std::vector<uint8_t>> reply;
  RunUntil([&] { return (reply = TakeReply()).has_value(); }, limitMs);
  return reply;
}

std::optional<std::vector<uint8_t>> ControllerRig::Poll(const std::vector<uint8_t>& packet,
                                                        double limitMs) {
  // The limit applies to each half, so a poll with the default 20 ms can take up to 40.
  if (!SendOutWaiting(6, packet, limitMs)) return std::nullopt;
  return WaitReply(limitMs);
}

int ControllerRig::PollByte() {
  std::optional<std::vector<uint8_t>> reply = Poll();
  // A reply of 0xFF comes back as 255 and stays distinct from -1.
  if (!reply || reply->size() != 1) return -1;
  return (*reply)[0];
}

ControlOutcome ControllerRig::Control(uint8_t requestType, uint8_t request, uint16_t value,
                                      uint16_t index, uint16_t length) {
  ezusb::SetupPacket setup{requestType, request, value, index, length};
  ezusb::HostResult result = chip_.ControlTransfer(setup, {}, 50 * kClocksPerMs);
  ControlOutcome outcome;
  outcome.stalled = result.outcome == ezusb::Outcome::Stall;
  outcome.completed = result.Ok();
  outcome.overrun = result.outcome == ezusb::Outcome::Overrun;
  outcome.data = result.data;
  return outcome;
}

// Does not run the chip: the caller must let the bytes arrive, about 0.52 ms each at period 1250
// (10 bits).
void ControllerRig::PeerSend(const std::vector<uint8_t>& bytes) {
  for (uint8_t byte : bytes)
    if (!chip_.SendSerial(0, byte, peerPeriod_)) ADD_FAILURE() << "RxD0 is not on its pin";
}

// Garbled bytes are included.
std::vector<uint8_t> ControllerRig::LineBytes() const {
  std::vector<uint8_t> bytes;
  for (const LineByte& b : line_) bytes.push_back(b.byte);
  return bytes;
}

}  // namespace controller_test
