// Dezur_Or running on the emulated EZ-USB chip, loaded the way the host loads it, with a serial
// peer on port C pins 0 and 1 and a USB host on its endpoints.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "contract/wire.h"
#include "emulator/ezusb/chip.h"

namespace controller_test {

inline constexpr uint32_t kClocksPerMs = 24000;

// A byte the peer saw on the line: garbled when it was sent at a rate other than the peer's.
struct LineByte {
  uint8_t byte;
  uint32_t bitPeriodClocks;
  uint64_t startClock;
  bool garbled;
};

struct ControlOutcome {
  bool stalled = false;
  bool completed = false;  // the status stage went through
  bool overrun = false;    // the data stage ran past wLength: the host failed the transfer
  std::vector<uint8_t> data;
};

struct PinEdge {
  uint64_t clock;
  bool level;
};

class ControllerRig {
 public:
  // Powers the chip on, lets an earlier program hand the standard requests to the firmware
  // (ReNum), then holds the 8051, loads Dezur_Or record by record with request 0xA0 and
  // releases it. Clocks count from that release.
  ControllerRig();

  uint64_t Now() const { return chip_.Now() - release_; }
  double NowMs() const { return static_cast<double>(Now()) / kClocksPerMs; }
  void RunMs(double ms);
  // Runs until done() holds, checking at every host-visible event and at least every 10 us;
  // false when limitMs passed first.
  template <typename Done>
  bool RunUntil(Done done, double limitMs) {
    uint64_t limit = chip_.Now() + static_cast<uint64_t>(limitMs * kClocksPerMs);
    while (!done()) {
      if (chip_.Now() >= limit) return false;
      Run(std::min<uint64_t>(limit, chip_.Now() + 240));
    }
    return true;
  }
  // Runs past the end of start-up (its waits of 510 ms).
  void FinishStartUp() { RunMs(520); }

  // --- Host side of the pipes: endpoint 2, 4 or 6 OUT. false when the chip refused (NAK).
  bool SendOut(int endpoint, const std::vector<uint8_t>& packet);
  // Offers the packet again at every host-visible event until taken; false when not taken
  // within limitMs. AcceptedAt() tells when it was taken.
  bool SendOutWaiting(int endpoint, const std::vector<uint8_t>& packet, double limitMs);
  uint64_t AcceptedAt() const { return acceptedAt_; }
  // An IN token on endpoint 6: the reply packet, if the program has loaded one (a packet the
  // host takes for a repeat, by its data toggle, is dropped).
  std::optional<std::vector<uint8_t>> TakeReply();
  // Waits for the next reply; RepliedAt() tells when it was taken.
  std::optional<std::vector<uint8_t>> WaitReply(double limitMs);
  uint64_t RepliedAt() const { return repliedAt_; }
  // One poll packet, then the reply it gets.
  std::optional<std::vector<uint8_t>> Poll(const std::vector<uint8_t>& packet = {0x03},
                                           double limitMs = 20);
  // PollNextByte with its one-byte reply; -1 when no reply or not one byte.
  int PollByte();
  ezusb::Outcome HostOut(int endpoint, const std::vector<uint8_t>& packet) {
    return chip_.HostOut(endpoint, packet);
  }

  // --- Control transfers on endpoint 0.
  ControlOutcome Control(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                         uint16_t length);

  // --- The serial peer.
  void SetPeerBaud(uint32_t baud) { peerPeriod_ = (24000000 + baud / 2) / baud; }
  uint32_t PeerPeriod() const { return peerPeriod_; }
  void PeerSend(const std::vector<uint8_t>& bytes);
  const std::vector<LineByte>& Line() const { return line_; }
  std::vector<uint8_t> LineBytes() const;

  // --- Pins.
  ezusb::Ports& Ports() { return chip_.GetPorts(); }
  // Level changes of port C pin 4, the synthesizer's reset line.
  const std::vector<PinEdge>& ResetLineEdges() const { return resetEdges_; }
  // Clock at which port B pin 5 last rose; 0 if never.
  uint64_t PortBPin5RoseAt() const { return pin5Rose_; }

  ezusb::Chip& Chip() { return chip_; }

 private:
  void Run(uint64_t chipClock);

  ezusb::Chip chip_;
  uint64_t release_ = 0;
  uint64_t acceptedAt_ = 0;
  uint64_t repliedAt_ = 0;
  uint32_t peerPeriod_ = 1250;
  std::vector<LineByte> line_;
  std::vector<PinEdge> resetEdges_;
  uint64_t pin5Rose_ = 0;
};

}  // namespace controller_test
