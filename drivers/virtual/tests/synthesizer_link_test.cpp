// The synthesizer inside the virtual unit, reached through the real controller program.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <stdexcept>

#include "app/iic_dialog.h"
#include "drivers/testing/current_folder.h"
#include "drivers/virtual/tests/unit_run.h"
#include "drivers/virtual/virtual_unit.h"
#include "firmware/tables.h"
#include "platform/scripted_front_end.h"

namespace {

using virtualunit::UnitOptions;
using virtualunit::VirtualUnit;

constexpr uint64_t kMs = ezusb::kClocksPerMs;
constexpr uint16_t kCpucs = 0x7F92;
constexpr int kDataEndpoint = 2, kCommandEndpoint = 4, kPollEndpoint = 6;

void LoadRequest(ezusb::Chip& chip, uint16_t address, const std::vector<uint8_t>& bytes) {
  const ezusb::SetupPacket setup{0x40, 0xA0, address, 0, static_cast<uint16_t>(bytes.size())};
  const ezusb::HostResult result = chip.ControlTransfer(setup, bytes);
  if (!result.Ok())
    throw std::runtime_error(std::string("request 0xA0 failed: ") + ezusb::OutcomeName(result.outcome));
}

// As the host starts a flash connection: hold, the Dezur_Or records, release, start-up.
void StartController(ezusb::Chip& chip) {
  LoadRequest(chip, kCpucs, {1});
  for (const PreloadRecord* record = Dezur_Or; record->type == kPreloadDataRecord; ++record)
    LoadRequest(chip, record->address, std::vector<uint8_t>(record->data, record->data + record->length));
  LoadRequest(chip, kCpucs, {0});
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

namespace {

std::vector<uint8_t> FileBytes(size_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 13 + seed);
  return bytes;
}

// The utility's whole "Update Flash" runs, in virtual time, down to the synthesizer's flash.
using FlashRunTest = UnitRunTest;

TEST_F(FlashRunTest, LanguageModuleReachesTheFlash) {
  auto unit = PowerOn();
  const auto module = FileBytes(1000, 5);
  WriteFile("vxuuseng.bin", module);
  platform::ScriptedFrontEnd user;
  user.CheckFlash().Type("vxuuseng.bin").PressDownLoad().AnswerNo();
  const auto messages = Run(user);
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.front(), "File downloaded successfully.") << user.Format();
  EXPECT_EQ(messages.back(),
            "Please be sure to turn your Voxalon unit off and then back on for normal operation.");
  unit->WithSynthesizer([&](synthesizer::Synthesizer& s) { EXPECT_EQ(s.Module(1), module); });
}

TEST_F(FlashRunTest, BootstrapThenBootMonitorImage) {
  UnitOptions options;
  options.synthesizer.jumpers = synthesizer::Jumpers::Bootstrap;
  auto unit = PowerOn(options);
  WriteFile("bootinit.b", synthesizer::BootFile(synthesizer::BootFileKind::Init, FileBytes(600, 1)));
  WriteFile("bootmon.b", synthesizer::BootFile(synthesizer::BootFileKind::Monitor, FileBytes(900, 2)));
  const auto image = FileBytes(300, 3);
  WriteFile("bootmon.bin", image);
  platform::ScriptedFrontEnd user;
  user.CheckFlash().Type("{bootstrap}").PressDownLoad().Type("bootmon.bin").PressDownLoad().AnswerNo();
  const auto messages = Run(user);
  ASSERT_GE(messages.size(), 2u) << user.Format();
  EXPECT_EQ(messages[0], "Boot monitor and initialization files downloaded successfully.");
  EXPECT_EQ(messages[1], "File downloaded successfully.");
  EXPECT_EQ(messages.back(), "Make sure to position jumpers towards crystal for normal operation.");
  unit->WithSynthesizer([&](synthesizer::Synthesizer& s) { EXPECT_EQ(s.Module(0), image); });
}

}  // namespace
