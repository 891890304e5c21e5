// The synthesizer's files in the unit's folder, the figures the summaries tell, and where the
// unit says that its folder no longer follows it.
#include "drivers/virtual/state_files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "drivers/testing/current_folder.h"
#include "drivers/virtual/kept_unit.h"
#include "drivers/virtual/virtual_unit.h"
#include "platform/clock.h"
#include "platform/diagnostics.h"
#include "tests/support/manual_clock.h"

namespace {

using Bytes = std::vector<uint8_t>;
using synthesizer::Jumpers;
using synthesizer::Options;
using synthesizer::Synthesizer;

// The step of 7 shares no factor with 256, so 256 bytes pass before the values repeat, and bytes
// moved or swapped within that span compare unequal. Pattern(10, 2) runs 2, 9, 16 and so on up to
// 65; larger sums are cut to eight bits.
Bytes Pattern(size_t size, uint8_t seed) {
  Bytes bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7);
  return bytes;
}


class StateFilesTest : public ::testing::Test {
 protected:
  // Each call makes a separate model on the fixture's clock, so a test can save one and load the
  // folder into another. The callback drops whatever the model hands it, as these tests look at
  // flash and jumpers alone.
  std::unique_ptr<Synthesizer> Model(Options options = {}) {
    return std::make_unique<Synthesizer>(clock, [](uint8_t, uint32_t) {}, std::move(options));
  }

  testdrivers::FreshCurrentFolder current;
  // Refers to the path inside current, so current has to stay declared above it: members are
  // initialized in the order of their declaration.
  const std::filesystem::path& folder = current.Path();
  testsupport::ManualClock clock;
};

// The model that loads starts out different from the one that was saved, so a match has to come
// from the files. Two modules of different sizes are filled and the rest are left empty.
TEST_F(StateFilesTest, FlashAndJumpersSurviveInTheFolder) {
  Options options;
  options.flash[0] = Pattern(1000, 1);
  options.flash[6] = Pattern(10, 2);
  options.jumpers = Jumpers::Bootstrap;
  std::string error;
  ASSERT_TRUE(virtualunit::SaveSynthesizerState(folder, *Model(options), error)) << error;
  EXPECT_TRUE(std::filesystem::exists(folder / "flash" / "module-6.bin"));
  // With position 0, rfind tests the start of the name: it gives 0 for a name that begins with
  // .tmp- and npos for others. The iterator does not go down into flash, so this looks at the
  // folder's top level.
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    EXPECT_EQ(entry.path().filename().string().rfind(".tmp-", 0), std::string::npos)
        << "a temporary file left: " << entry.path();

  Options fresh;
  fresh.flash[3] = {1};  // what the folder says wins, including an empty module
  auto second = Model(fresh);
  ASSERT_TRUE(virtualunit::LoadSynthesizerState(folder, *second, error)) << error;
  EXPECT_EQ(second->GetJumpers(), Jumpers::Bootstrap);
  // The saved options are the measure here, not fresh: module 3 has to come back empty although
  // the second model began with {1} in it.
  for (int i = 0; i < synthesizer::kModuleCount; ++i)
    EXPECT_EQ(second->Module(i), options.flash[static_cast<size_t>(i)]) << i;
}

// A folder without files is no error and leaves the model's bytes alone, whereas a saved folder
// that holds a module as empty empties it.
TEST_F(StateFilesTest, EmptyFolderKeepsTheModelsStateAndBadJumpersAreReported) {
  Options options;
  options.flash[2] = {5, 6};
  auto model = Model(options);
  std::string error;
  EXPECT_TRUE(virtualunit::LoadSynthesizerState(folder, *model, error));
  EXPECT_EQ(model->Module(2), (Bytes{5, 6}));
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the load reads it.
  std::ofstream(folder / "jumpers.txt") << "sideways\n";
  EXPECT_FALSE(virtualunit::LoadSynthesizerState(folder, *model, error));
  EXPECT_NE(error.find("jumpers.txt says \"sideways\""), std::string::npos) << error;
  EXPECT_EQ(model->GetJumpers(), Jumpers::Normal);
}

// A folder the model cannot take whole changes nothing, so nothing of it is later saved back
// over the user's files.
TEST_F(StateFilesTest, BadModuleFilesAreRefusedWithTheirName) {
  // make puts something unusable where module 2's file belongs, and says is the part of the
  // message that gives the reason. The lambdas capture nothing, which is what lets them convert to
  // a plain function pointer.
  struct Case {
    const char* name;
    void (*make)(const std::filesystem::path& module);
    const char* says;
  };
  const Case cases[] = {
      {"directory", [](const std::filesystem::path& m) { std::filesystem::create_directories(m); },
       "is not a regular file"},
      {"bigger than a module",
       [](const std::filesystem::path& m) {
         // The capacity is 2097152 bytes, so this file of 2097153 is the smallest one that is too
         // big.
         std::ofstream(m, std::ios::binary) << std::string(synthesizer::kModuleCapacity + 1, 'x');
       },
       "holds 2097153 bytes, more than the 2097152 it can"},
  };
  for (const Case& c : cases) {
    // Starts each case from an empty flash folder; the directory made by the first case would
    // otherwise stand where the second one opens its file.
    std::filesystem::remove_all(folder / "flash");
    std::filesystem::create_directories(folder / "flash");
    // A good file beside the bad one: if modules were applied as they were read, module 1 would
    // turn into "abc". The check for {7} below shows that the refusal left it alone.
    std::ofstream(folder / "flash" / "module-1.bin", std::ios::binary) << "abc";
    c.make(folder / "flash" / "module-2.bin");
    Options options;
    options.flash[1] = {7};
    auto model = Model(options);
    std::string error;
    EXPECT_FALSE(virtualunit::LoadSynthesizerState(folder, *model, error)) << c.name;
    EXPECT_NE(error.find("module-2.bin"), std::string::npos) << error;
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
    EXPECT_EQ(model->Module(1), (Bytes{7})) << c.name;

    virtualunit::KeptUnit kept;
    EXPECT_FALSE(virtualunit::ReadKeptUnit(folder, kept, error)) << "the summaries refuse it too";
    EXPECT_NE(error.find("module-2.bin"), std::string::npos) << error;
  }
}

// A module as large as the flash holds is a module the unit takes, at power-on and in the
// summaries; one byte more is refused above.
TEST_F(StateFilesTest, ModuleOfExactlyTheCapacityPowersTheUnitOn) {
  const Bytes full = Pattern(synthesizer::kModuleCapacity, 9);
  std::filesystem::create_directories(folder / "unit" / "flash");
  std::string error;
  ASSERT_TRUE(virtualunit::WriteWhole(virtualunit::ModulePath(folder / "unit", 2), full, error));
  {
    // Declared before the unit so that it outlives it: locals are destroyed in reverse order. The
    // block also ends the unit before the summary reads the folder.
    platform::VirtualTime time;
    virtualunit::UnitOptions options;
    options.stateFolder = folder / "unit";
    std::unique_ptr<virtualunit::VirtualUnit> unit;
    // A refusal is caught so that the test fails with the unit's own reason; FAIL leaves the test
    // at once, so unit is not null below.
    try {
      unit = std::make_unique<virtualunit::VirtualUnit>(options);
    } catch (const virtualunit::StateError& refused) {
      FAIL() << refused.what();
    }
    EXPECT_TRUE(unit->WithSynthesizer([&](Synthesizer& s) { return s.Module(2) == full; }));
  }
  virtualunit::KeptUnit kept;
  ASSERT_TRUE(virtualunit::ReadKeptUnit(folder / "unit", kept, error)) << error;
  EXPECT_EQ(kept.synthesizer.flash[2].size(), full.size());
}

// First a folder that does not exist, which reads as a unit with nothing saved and normal jumpers,
// then a filled one read into the same object.
TEST_F(StateFilesTest, KeptUnitIsWhatTheFolderHolds) {
  std::string error;
  virtualunit::KeptUnit kept;
  ASSERT_TRUE(virtualunit::ReadKeptUnit(folder / "not-made", kept, error)) << error;
  EXPECT_FALSE(kept.eepromSaved);
  EXPECT_EQ(kept.synthesizer.jumpers, Jumpers::Normal);

  Options options;
  options.flash[4] = Pattern(300, 3);
  options.jumpers = Jumpers::Bootstrap;
  ASSERT_TRUE(virtualunit::SaveSynthesizerState(folder, *Model(options), error)) << error;
  // Six bytes go into the file but four count as in use: the two 0xFF at the end are dropped,
  // while the 0xFF between 1 and 2 stays because data follows it.
  ASSERT_TRUE(virtualunit::WriteWhole(folder / "eeprom.bin", Bytes{0xB2, 1, 0xFF, 2, 0xFF, 0xFF}, error));
  ASSERT_TRUE(virtualunit::ReadKeptUnit(folder, kept, error)) << error;
  EXPECT_TRUE(kept.eepromSaved);
  EXPECT_EQ(virtualunit::EepromInUse(kept.eeprom), (Bytes{0xB2, 1, 0xFF, 2}));
  EXPECT_EQ(kept.synthesizer.flash[4], options.flash[4]);
  EXPECT_EQ(kept.synthesizer.jumpers, Jumpers::Bootstrap);
}

// 0xCBF43926 is the usual check value of this CRC for the text "123456789". Empty input gives 0,
// as the starting value and the final inversion cancel out.
TEST(Crc32Test, IsTheCommonCrc32) {
  const std::string text = "123456789";
  EXPECT_EQ(virtualunit::Crc32(Bytes(text.begin(), text.end())), 0xCBF43926u);
  EXPECT_EQ(virtualunit::Crc32(Bytes{}), 0u);
}

// The unit cannot return a save error to anyone: it says it once through the diagnostics, where
// a front end may take it.
TEST_F(StateFilesTest, SaveErrorIsSaidOnceThroughTheDiagnostics) {
  std::vector<std::string> said;
  platform::SetDiagnosticSink([&](const std::string& message) { said.push_back(message); });
  {
    // The unit ends inside this block while the sink is still set, so a message said at its end
    // would be counted too.
    platform::VirtualTime time;
    virtualunit::UnitOptions options;
    options.stateFolder = folder / "unit";
    virtualunit::VirtualUnit unit(options);
    // The EEPROM's file made a folder that a file cannot replace.
    std::filesystem::remove(folder / "unit" / "eeprom.bin");
    // The entry x keeps the folder from being empty, so a plain remove of it fails as well.
    std::filesystem::create_directories(folder / "unit" / "eeprom.bin" / "x");
    unit.SaveState();
    unit.SaveState();
  }
  // The sink holds a reference to said, so it is taken off before said goes out of scope.
  platform::SetDiagnosticSink(nullptr);
  ASSERT_EQ(said.size(), 1u);
  // The system's own reason stands between front and end and differs from one platform to another,
  // so the two ends are compared and the middle is left open.
  const std::string front = "virtual unit: cannot save " + (folder / "unit" / "eeprom.bin").string() + ": ";
  const std::string end = "; the unit's folder no longer follows the unit";
  EXPECT_EQ(said[0].rfind(front, 0), 0u) << said[0];
  // For a message shorter than end, the minimum makes the start 0. A bare subtraction would wrap
  // round, and substr would throw instead of letting the check fail.
  EXPECT_EQ(said[0].substr(said[0].size() - std::min(said[0].size(), end.size())), end) << said[0];
}

// Nothing the unit writes follows a link: not its files, not the temporary names it once used
// (a link at .write-test.new had the unit truncate what it pointed at), whether the unit owns
// the folder or only looks at it.
TEST_F(StateFilesTest, NoLinkInTheFolderIsWrittenThrough) {
  const std::filesystem::path unitFolder = folder / "unit";
  std::filesystem::create_directories(unitFolder / "flash");
  const std::string theirs = "someone else's file";
  std::ofstream(folder / "victim", std::ios::binary) << theirs;
  const char* links[] = {".write-test.new", ".write-test",  "eeprom.bin.new",
                         "jumpers.txt.new", "last-run.txt", "last-run.txt.new",
                         "flash/.write-test.new", "flash/module-0.bin.new", "flash/module-3.bin"};
  // The flash folder had to be made first, since create_symlink makes no parent folders.
  for (const char* name : links) std::filesystem::create_symlink(folder / "victim", unitFolder / name);
  {
    platform::VirtualTime time;
    virtualunit::UnitOptions options;
    options.stateFolder = unitFolder;
    // The unit that looks ends at its closing brace before the owner starts, so both uses of the
    // folder meet the links in one test.
    options.folderUse = virtualunit::UnitOptions::FolderUse::LookOnly;
    { virtualunit::VirtualUnit look(options); }
    options.folderUse = virtualunit::UnitOptions::FolderUse::Own;
    virtualunit::VirtualUnit unit(options);
    unit.SaveState();
    unit.NoteLastRun();
  }
  std::ifstream in(folder / "victim", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), theirs);
  // symlink_status looks at the name itself. A plain is_regular_file on the path would follow a
  // link to the victim, which is a regular file, and pass wrongly.
  for (const char* name : {"eeprom.bin", "jumpers.txt", "last-run.txt", "flash/module-3.bin"})
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(unitFolder / name)))
        << name << " is the unit's own file now";
}

// One unit on a folder at a time, even in one process; one that only looks may meanwhile.
TEST_F(StateFilesTest, AUnitHoldsItsFolderUntilItEnds) {
  platform::VirtualTime time;
  virtualunit::UnitOptions options;
  options.stateFolder = folder / "unit";
  // Kept through a pointer so that the test can end this unit further down while the options and
  // the folder live on.
  auto first = std::make_unique<virtualunit::VirtualUnit>(options);
  std::filesystem::remove(folder / "unit" / "jumpers.txt");
  try {
    virtualunit::VirtualUnit second(options);
    ADD_FAILURE() << "a second unit powered on from a held folder";
  } catch (const virtualunit::FolderUnavailable& error) {
    // Both units live in this process, so the holder named in the message is the test's own
    // process id.
    EXPECT_EQ(std::string(error.what()),
              "the virtual unit in " + (folder / "unit").string() + " is in use by another run (process " +
                  std::to_string(getpid()) + "); nothing in it was touched");
  }
  EXPECT_FALSE(std::filesystem::exists(folder / "unit" / "jumpers.txt"))
      << "the refused unit made the missing file";
  options.folderUse = virtualunit::UnitOptions::FolderUse::LookOnly;
  EXPECT_NO_THROW(virtualunit::VirtualUnit look(options));
  EXPECT_FALSE(std::filesystem::exists(folder / "unit" / "jumpers.txt")) << "looking wrote";
  // Ending the holder frees the folder, and the same options that were refused above then power a
  // unit on.
  first.reset();
  options.folderUse = virtualunit::UnitOptions::FolderUse::Own;
  EXPECT_NO_THROW(virtualunit::VirtualUnit again(options));
}

}  // namespace
