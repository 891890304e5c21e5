// Dezur_Or running on the emulated 8051 core, with a serial peer on its line and a USB host on
// its endpoints. Until the chip emulator carries the USB engine, the rig gives the core the few
// chip registers the program works, behaving as the chip does for them: OUT endpoints that
// refuse packets until armed, endpoint 6 paired in both directions, the setup-data interrupt
// with autovectoring, the setup data pointer, and ports B and C.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "device/preload_record.h"
#include "emulator/mcs51/core.h"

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
  bool handshake = false;  // the program completed the status stage
  std::vector<uint8_t> data;
};

class ControllerRig {
 public:
  // Loads the program's preload table, as the host does, and releases the core at clock 0.
  ControllerRig();

  uint64_t Now() const { return core_.Clocks(); }
  double NowMs() const { return static_cast<double>(Now()) / kClocksPerMs; }
  void RunMs(double ms);
  // Runs until done() holds, checking every 10 us; false when limitMs passed first.
  template <typename Done>
  bool RunUntil(Done done, double limitMs) {
    uint64_t limit = Now() + static_cast<uint64_t>(limitMs * kClocksPerMs);
    while (!done()) {
      if (Now() >= limit) return false;
      RunClocks(240);
    }
    return true;
  }
  // Runs to the end of start-up (the 510 ms waits) and a little beyond.
  void FinishStartUp() { RunMs(520); }

  // --- Host side of the pipes. Endpoint 2, 4 or 6 OUT; false when the chip refused (NAK).
  bool SendOut(int endpoint, const std::vector<uint8_t>& packet);
  // Sends until accepted, retrying at each 1 ms frame; false when not taken within limitMs.
  bool SendOutWaiting(int endpoint, const std::vector<uint8_t>& packet, double limitMs);
  // The oldest reply packet on endpoint 6 IN, if the program has loaded one.
  std::optional<std::vector<uint8_t>> TakeReply();
  // One poll packet, then the reply it gets (empty optional when none came within limitMs).
  std::optional<std::vector<uint8_t>> Poll(const std::vector<uint8_t>& packet = {0x03},
                                           double limitMs = 20);
  // PollNextByte with its one-byte reply; -1 when no reply or not one byte.
  int PollByte();
  // Clocks at which the program re-armed an OUT endpoint or loaded the reply endpoint.
  const std::vector<uint64_t>& ReArms(int endpoint) const { return reArms_[endpoint]; }
  const std::vector<uint64_t>& ReplyLoads() const { return replyLoads_; }

  // --- Control transfers on endpoint 0.
  ControlOutcome Control(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
                         uint16_t length);

  // --- The serial peer on port C pins 0 (RxD0) and 1 (TxD0).
  void SetPeerBaud(uint32_t baud) { peerPeriod_ = (24000000 + baud / 2) / baud; }
  uint32_t PeerPeriod() const { return peerPeriod_; }
  void PeerSend(uint8_t byte);
  void PeerSend(const std::vector<uint8_t>& bytes);
  const std::vector<LineByte>& Line() const { return line_; }
  std::vector<uint8_t> LineBytes() const;

  // --- Pins. Levels of the output latches as driven (only pins that are outputs count).
  uint8_t Register(uint16_t address) const { return ram_[address]; }
  struct PortWrite {
    uint64_t clock;
    uint8_t value;
  };
  const std::vector<PortWrite>& PortCWrites() const { return portCWrites_; }
  void SetPortBPin3(bool high) { portBPin3_ = high; }

  mcs51::Core& Core() { return core_; }

 private:
  struct OutEndpoint {
    uint16_t buffer = 0;
    size_t capacity = 1;
    bool armed = false;
    std::deque<std::vector<uint8_t>> packets;  // front: the one the program sees
  };

  void RunClocks(uint64_t clocks);
  void Load(const PreloadRecord* table);
  uint8_t ReadRegister(uint16_t address);
  void WriteRegister(uint16_t address, uint8_t value);
  void ShowFront(OutEndpoint& endpoint);
  OutEndpoint* OutAt(uint16_t controlOrCount, bool& isCount);
  void RaiseUsb(uint8_t causeBit);

  std::vector<uint8_t> ram_;
  mcs51::Core core_;
  OutEndpoint out_[8];
  std::deque<std::vector<uint8_t>> replies_;  // endpoint 6 IN, two buffers when paired
  std::vector<uint64_t> reArms_[8];
  std::vector<uint64_t> replyLoads_;
  std::vector<uint8_t> ep0In_;
  bool ep0InPending_ = false;
  bool stalled_ = false;
  bool handshake_ = false;
  uint32_t peerPeriod_ = 1250;
  std::vector<LineByte> line_;
  std::vector<PortWrite> portCWrites_;
  bool portBPin3_ = true;
};

}  // namespace controller_test
