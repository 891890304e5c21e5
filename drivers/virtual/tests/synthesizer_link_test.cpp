// The synthesizer inside the virtual unit, reached through the real controller program.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "drivers/virtual/virtual_unit.h"
#include "emulator/synthesizer/synthesizer.h"
#include "firmware/tables.h"
#include "tests/support/chip_load.h"

namespace {

using virtualunit::UnitOptions;
using virtualunit::VirtualUnit;

constexpr uint64_t kMs = ezusb::kClocksPerMs;
constexpr int kDataEndpoint = 2, kCommandEndpoint = 4, kPollEndpoint = 6;

// As the host starts a flash connection: hold, the Dezur_Or records, release, start-up.
void StartController(ezusb::Chip& chip) {
  testsupport::HoldLoadRelease(chip, Dezur_Or);
  chip.RunThrough(chip.Now() + 520 * kMs);
}

// One byte a transfer, as the host writes requests.
void WriteBytes(ezusb::Chip& chip, int endpoint, const std::vector<uint8_t>& bytes) {
  for (uint8_t b : bytes) ASSERT_TRUE(chip.TransferOut(endpoint, {b}).Ok()) << "byte " << int{b};
}

// Polls as the index thread does, 36 ms apart, until the byte comes; the bytes seen.
std::vector<uint8_t> PollFor(ezusb::Chip& chip, uint8_t expected, int polls) {
  std::vector<uint8_t> seen;
  for (int i = 0; i < polls; ++i) {
    EXPECT_TRUE(chip.TransferOut(kPollEndpoint, {0x03}).Ok());
    const ezusb::HostResult reply = chip.TransferIn(kPollEndpoint, 1);
    EXPECT_TRUE(reply.Ok());
    if (reply.Ok() && reply.data.size() == 1 && reply.data[0] != 0xFF) {
      seen.push_back(reply.data[0]);
      if (reply.data[0] == expected) break;
    }
    chip.RunThrough(chip.Now() + 36 * kMs);
  }
  return seen;
}

TEST(SynthesizerLinkTest, MonitorRequestOnDataPipeIsAnsweredOnReplyPipe) {
  VirtualUnit unit;
  unit.WithChip([](ezusb::Chip& chip, eeprom::Eeprom*) {
    StartController(chip);
    WriteBytes(chip, kDataEndpoint, {0x01, 0x02, 'B'});
    EXPECT_EQ(PollFor(chip, 0x02, 10), std::vector<uint8_t>{0x02});
  });
  EXPECT_EQ(unit.WithSynthesizer([](synthesizer::Synthesizer& s) { return s.CurrentMode(); }),
            synthesizer::Mode::BootMonitor);
}

// The whole entry of a download: the first request at normal speed, the reset pulse from the
// controller, boot speed, the second request; then a small module through the monitor.
TEST(SynthesizerLinkTest, ResetAndBootSpeedThroughTheControllerReachTheMonitor) {
  UnitOptions options;
  options.synthesizer.flash[2] = {0xEE};
  VirtualUnit unit(options);
  const std::vector<uint8_t> module = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  unit.WithChip([&](ezusb::Chip& chip, eeprom::Eeprom*) {
    StartController(chip);
    WriteBytes(chip, kDataEndpoint, {0x01, 0x02, 'B'});
    chip.RunThrough(chip.Now() + 50 * kMs);
    // The host's longer pauses between these steps change nothing here.
    WriteBytes(chip, kCommandEndpoint, {7});  // ResetSynthesizer: the ring is emptied too
    chip.RunThrough(chip.Now() + 100 * kMs);
    WriteBytes(chip, kCommandEndpoint, {4});  // SetBootSpeed
    chip.RunThrough(chip.Now() + 150 * kMs);
    WriteBytes(chip, kDataEndpoint, {0x01, 0x02, 'B'});
    EXPECT_EQ(PollFor(chip, 0x02, 10), std::vector<uint8_t>{0x02});
    WriteBytes(chip, kDataEndpoint, {0x01, 0x02, 'D', 10, 0, 0, 0, 2});
    ASSERT_TRUE(chip.TransferOut(kDataEndpoint, module).Ok());
    chip.RunThrough(chip.Now() + 500 * kMs);  // one sector's erase and the bytes
    EXPECT_EQ(PollFor(chip, 'f', 10), std::vector<uint8_t>{'f'});
  });
  unit.WithSynthesizer([&](synthesizer::Synthesizer& s) { EXPECT_EQ(s.Module(2), module); });
}

// Switched off and on again, the unit keeps the synthesizer's flash; the jumpers are what the
// folder says, as a person may have moved them in between.
TEST(SynthesizerLinkTest, FlashAndJumpersSurviveInTheStateFolder) {
  char pattern[] = "/tmp/voxalon-unit-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::filesystem::path folder = pattern;
  UnitOptions options;
  options.stateFolder = folder;
  options.synthesizer.flash[1] = {1, 1, 1};
  {
    VirtualUnit unit(options);
    unit.WithSynthesizer([](synthesizer::Synthesizer& s) { s.SetModule(3, {3, 4, 5}); });
    unit.SaveState();
  }
  std::ofstream(folder / "jumpers.txt") << "bootstrap\n";
  options.synthesizer.flash[1] = {9};
  VirtualUnit unit(options);
  unit.WithSynthesizer([](synthesizer::Synthesizer& s) {
    EXPECT_EQ(s.Module(1), (std::vector<uint8_t>{1, 1, 1}));
    EXPECT_EQ(s.Module(3), (std::vector<uint8_t>{3, 4, 5}));
    EXPECT_EQ(s.GetJumpers(), synthesizer::Jumpers::Bootstrap);
  });
  std::filesystem::remove_all(folder);
}

}  // namespace
