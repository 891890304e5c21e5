// Not a test: how close a module download's stream comes to the serial line's rate. Dezur_Or
// on the emulated chip at boot speed takes 64-byte blocks from a host that offers each block
// once a frame, as a host controller polls the interrupt endpoint, and sends them to a peer;
// prints the unit time a block against the line's own time for one, measured in the same run.
#include <cstdio>
#include <vector>

#include "tests/controller/controller_rig.h"

namespace {

using controller_test::ControllerRig;
using controller_test::kClocksPerMs;

constexpr int kDataPipe = 2, kCommandPipe = 4;
constexpr int kBlocks = 256;  // 16 KiB
constexpr uint32_t kBootPeriod = 416;  // 24 MHz / 416 = 57,692 baud

bool SendAtFrames(ControllerRig& rig, int endpoint, const std::vector<uint8_t>& packet) {
  uint64_t limit = rig.Chip().Now() + 50 * kClocksPerMs;
  while (!rig.SendOut(endpoint, packet)) {
    uint64_t frame = (rig.Chip().Now() / ezusb::kClocksPerFrame + 1) * ezusb::kClocksPerFrame;
    if (frame > limit) return false;
    rig.RunMs(static_cast<double>(frame - rig.Chip().Now()) / kClocksPerMs);
  }
  return true;
}

}  // namespace

int main() {
  ControllerRig rig;
  rig.FinishStartUp();
  if (!SendAtFrames(rig, kCommandPipe, {4})) return 1;  // SetBootSpeed
  rig.RunMs(110);
  rig.SetPeerBaud(57600);

  std::vector<uint8_t> sent;
  for (int b = 0; b < kBlocks; b++) {
    std::vector<uint8_t> block(64);
    for (size_t i = 0; i < block.size(); i++) block[i] = static_cast<uint8_t>(b * 31 + i * 7);
    if (!SendAtFrames(rig, kDataPipe, block)) {
      std::fprintf(stderr, "block %d was not taken\n", b);
      return 1;
    }
    sent.insert(sent.end(), block.begin(), block.end());
  }
  rig.RunMs(30);  // the block in the endpoint and the one being sent
  const std::vector<controller_test::LineByte>& line = rig.Line();
  if (rig.LineBytes() != sent || line.front().bitPeriodClocks != kBootPeriod) {
    std::fprintf(stderr, "the line did not carry the blocks as sent (%zu of %zu bytes)\n",
                 line.size(), sent.size());
    return 1;
  }

  // From the first byte's start bit to the end of the last byte's stop bit.
  const uint64_t clocks = line.back().startClock + 10u * kBootPeriod - line.front().startClock;
  const double perBlockMs = static_cast<double>(clocks) / kClocksPerMs / kBlocks;
  const double lineMs = 64.0 * 10 * kBootPeriod / kClocksPerMs;
  std::printf("module stream at boot speed, %d blocks of 64 bytes: %.3f ms of unit time a block\n",
              kBlocks, perBlockMs);
  std::printf("the line's rate (%u baud, 10 bits a byte): %.3f ms a block\n",
              24000000u / kBootPeriod, lineMs);
  std::printf("ratio to the line's rate: %.3f (goal >= 0.98)\n", lineMs / perBlockMs);
  return 0;
}
