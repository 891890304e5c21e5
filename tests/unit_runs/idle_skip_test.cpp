// The controller programs skip their idle loops without changing the run: the utility's whole
// "Update Eprom" (the loader writing the EEPROM) and "Update Flash" (Dezur_Or passing a module
// to the synthesizer) on a virtual unit, once with skipping and once without, must leave the
// unit in the same state at every host request, with the same pin edges and the same trace.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/iic_dialog.h"
#include "drivers/testing/current_folder.h"
#include "tests/support/chip_digest.h"
#include "tests/support/state_folder.h"
#include "drivers/virtual/virtual_unit.h"
#include "platform/clock.h"
#include "platform/scripted_front_end.h"

namespace {

using virtualunit::UnitOptions;
using virtualunit::VirtualUnit;

// The unit's state as the host's request finds it. The digest covers the registers, internal
// RAM, SFRs, program RAM and the register page.
struct State {
  uint64_t clock = 0;
  uint64_t instructions = 0;
  uint16_t pc = 0;
  uint64_t digest = 0;
  bool operator==(const State&) const = default;
};

void PrintTo(const State& s, std::ostream* out) {
  *out << "clock " << s.clock << " instructions " << s.instructions << " pc " << s.pc
       << " digest " << s.digest;
}

State Observe(ezusb::Chip& chip) {
  mcs51::Core& cpu = chip.Cpu();
  return {cpu.Clocks(), cpu.Instructions(), cpu.Pc(), testsupport::ChipDigest(chip)};
}

struct PinEdge {
  int port, pin;
  bool level;
  uint64_t clock;
  bool operator==(const PinEdge&) const = default;
};

struct Record {
  std::vector<State> atRequests;
  std::vector<PinEdge> edges;
  std::vector<platform::TraceEntry> trace;
  std::vector<std::string> messages;
  std::vector<uint8_t> eeprom;
  std::vector<uint8_t> module;
  uint64_t skippedClocks = 0;
};

using Files = std::vector<std::pair<std::string, std::vector<uint8_t>>>;

Record RunUtility(bool idleSkip, const Files& files,
                  const std::function<void(platform::ScriptedFrontEnd&)>& script) {
  testdrivers::FreshCurrentFolder folder;
  const testsupport::StateFolderIn state(folder.Path());
  for (const auto& [name, bytes] : files) {
    std::ofstream file(name, std::ios::binary);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  Record record;
  {
    platform::VirtualTime time(/*recordTrace=*/true);
    UnitOptions options;
    options.idleSkip = idleSkip;
    options.onRequest = [&record](ezusb::Chip& chip) { record.atRequests.push_back(Observe(chip)); };
    auto unit = std::make_shared<VirtualUnit>(options);
    unit->WithChip([&record](ezusb::Chip& chip, eeprom::Eeprom*) {
      chip.AddPinListener([&record](ezusb::Port port, int pin, bool level, uint64_t clock) {
        record.edges.push_back({static_cast<int>(port), pin, level, clock});
      });
    });
    virtualunit::AttachVirtualUnit(unit);
    platform::ScriptedFrontEnd user;
    script(user);
    platform::SetFrontEnd(&user);
    EXPECT_EQ(RunUpdateDialog(nullptr), 0) << user.Format();
    platform::SetFrontEnd(nullptr);
    record.messages = user.MessageTexts();
    unit->WithChip([&record](ezusb::Chip& chip, eeprom::Eeprom* part) {
      record.atRequests.push_back(Observe(chip));
      record.skippedClocks = chip.Cpu().SkippedClocks();
      record.eeprom = part->Content();
    });
    record.module = unit->WithSynthesizer([](synthesizer::Synthesizer& s) { return s.Module(1); });
    virtualunit::DetachVirtualUnit();
  }
  record.trace = platform::Trace();
  return record;
}

void ExpectSameRun(const Record& skipping, const Record& running) {
  // Skipping must have happened, or the comparison shows nothing.
  EXPECT_GT(skipping.skippedClocks, 0u);
  EXPECT_EQ(running.skippedClocks, 0u);
  ASSERT_FALSE(running.atRequests.empty());
  ASSERT_EQ(skipping.atRequests.size(), running.atRequests.size());
  for (size_t i = 0; i < running.atRequests.size(); ++i)
    ASSERT_EQ(skipping.atRequests[i], running.atRequests[i]) << "at request " << i;
  EXPECT_EQ(skipping.edges, running.edges);
  EXPECT_EQ(skipping.trace, running.trace);
  EXPECT_EQ(skipping.messages, running.messages);
  EXPECT_EQ(skipping.eeprom, running.eeprom);
  EXPECT_EQ(skipping.module, running.module);
}

std::vector<uint8_t> Pattern(size_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 13 + seed);
  return bytes;
}

TEST(IdleSkipTest, EepromUpdateRunsTheSameWithAndWithoutSkipping) {
  // An ID-only image with erased fill past the ids: the loader writes each byte with its write
  // cycle.
  std::vector<uint8_t> image = {0xB0, 0x47, 0x05, 0x31, 0x21, 0x01, 0x00};
  image.resize(image.size() + 60, 0xFF);
  const Files files = {{"image.iic", image}};
  auto script = [](platform::ScriptedFrontEnd& user) { user.Type("image.iic").PressDownLoad(); };
  const Record skipping = RunUtility(true, files, script);
  const Record running = RunUtility(false, files, script);
  ASSERT_FALSE(running.messages.empty());
  EXPECT_EQ(running.messages.front().rfind("Firmware downloaded successfully.", 0), 0u)
      << running.messages.front();
  EXPECT_TRUE(std::equal(image.begin(), image.end(), running.eeprom.begin()));
  ExpectSameRun(skipping, running);
}

TEST(IdleSkipTest, ModuleDownloadRunsTheSameWithAndWithoutSkipping) {
  const auto module = Pattern(3000, 5);
  const Files files = {{"vxuuseng.bin", module}};
  auto script = [](platform::ScriptedFrontEnd& user) {
    user.CheckFlash().Type("vxuuseng.bin").PressDownLoad().AnswerNo();
  };
  const Record skipping = RunUtility(true, files, script);
  const Record running = RunUtility(false, files, script);
  ASSERT_FALSE(running.messages.empty());
  EXPECT_EQ(running.messages.front(), "File downloaded successfully.");
  EXPECT_EQ(running.module, module);
  ExpectSameRun(skipping, running);
}

}  // namespace
