// The utility's "Update Flash" on the virtual unit, down to the synthesizer's flash.
#include <gtest/gtest.h>

#include "emulator/synthesizer/synthesizer.h"
#include "platform/scripted_front_end.h"
#include "tests/unit_runs/unit_run.h"

namespace {

using virtualunit::UnitOptions;

// Each byte is the low eight bits of i * 13 + seed, so seed 5 gives 5, 18, 31 and so on. As 13 is
// odd, the pattern repeats only after 256 bytes, and two different seeds differ at every index.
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
  // Stops the test here on an empty list, since front() and back() below are undefined on one.
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.front(), "File downloaded successfully.") << user.Format();
  EXPECT_EQ(messages.back(),
            "Please be sure to turn your Voxalon unit off and then back on for normal operation.");
  unit->WithSynthesizer([&](synthesizer::Synthesizer& s) { EXPECT_EQ(s.Module(1), module); });
}

TEST_F(FlashRunTest, BootstrapThenBootMonitorImage) {
  UnitOptions options;
  // Goes into the options because the unit takes its jumper setting at PowerOn.
  options.synthesizer.jumpers = synthesizer::Jumpers::Bootstrap;
  auto unit = PowerOn(options);
  WriteFile("bootinit.b", synthesizer::BootFile(synthesizer::BootFileKind::Init, FileBytes(600, 1)));
  WriteFile("bootmon.b", synthesizer::BootFile(synthesizer::BootFileKind::Monitor, FileBytes(900, 2)));
  // Seed 3, against 1 and 2 for the boot files, makes the final comparison fail if either of their
  // contents ends up in module 0.
  const auto image = FileBytes(300, 3);
  WriteFile("bootmon.bin", image);
  platform::ScriptedFrontEnd user;
  user.CheckFlash().Type("{bootstrap}").PressDownLoad().Type("bootmon.bin").PressDownLoad().AnswerNo();
  const auto messages = Run(user);
  // Guards the indexing below. With exactly two messages, back() would be messages[1] and its
  // check would fail, so passing takes at least three.
  ASSERT_GE(messages.size(), 2u) << user.Format();
  EXPECT_EQ(messages[0], "Boot monitor and initialization files downloaded successfully.");
  EXPECT_EQ(messages[1], "File downloaded successfully.");
  EXPECT_EQ(messages.back(), "Make sure to position jumpers towards crystal for normal operation.");
  unit->WithSynthesizer([&](synthesizer::Synthesizer& s) { EXPECT_EQ(s.Module(0), image); });
}

}  // namespace
