// The virtual unit's folder as a real unit's state, with the faults it names: read whole at
// power-on, written as the unit changes, through runs of the utility.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "device/channel.h"
#include "tests/unit_runs/unit_run.h"
#include "drivers/virtual/virtual_unit.h"
#include "emulator/synthesizer/synthesizer.h"

namespace {

using virtualunit::StateError;
using virtualunit::UnitOptions;
using virtualunit::VirtualUnit;
using Bytes = std::vector<uint8_t>;

// Runs on a unit kept in a folder of the test's own.
class UnitFolderTest : public UnitRunTest {
 public:
  std::filesystem::path Unit() const { return folder / "unit"; }

  std::shared_ptr<VirtualUnit> PowerOnFolder(uint64_t writeCycleClocks = 5 * eeprom::kClocksPerMs) {
    UnitOptions options;
    options.stateFolder = Unit();
    options.eeprom.writeCycleClocks = writeCycleClocks;
    return PowerOn(options);
  }

  void WriteText(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }

 protected:
  static Bytes Read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }

};

// A folder the unit cannot take whole stops it before it powers on, names what is wrong, and
// leaves the folder as it was: a module too big is never replaced by nothing.
TEST_F(UnitFolderTest, ABadFolderIsAnErrorBeforePowerOnAndIsLeftAlone) {
  struct Case {
    const char* name;
    void (*make)(UnitFolderTest& test);
    const char* message;
  };
  const Case cases[] = {
      {"EEPROM file a folder",
       [](UnitFolderTest& t) { std::filesystem::create_directories(t.Unit() / "eeprom.bin"); },
       "eeprom.bin is not a regular file"},
      {"EEPROM file too long",
       [](UnitFolderTest& t) { t.WriteText(t.Unit() / "eeprom.bin", std::string(16385, 'x')); },
       "eeprom.bin holds 16385 bytes, more than the EEPROM's 16384"},
      {"module bigger than the flash",
       [](UnitFolderTest& t) {
         t.WriteText(t.Unit() / "flash" / "module-2.bin", std::string(3 * 1024 * 1024, 'm'));
       },
       "module-2.bin holds 3145728 bytes"},
      {"jumpers",
       [](UnitFolderTest& t) { t.WriteText(t.Unit() / "jumpers.txt", "sideways\n"); },
       "jumpers.txt says \"sideways\""},
      {"fault file",
       [](UnitFolderTest& t) { t.WriteText(t.Unit() / "faults.txt", "seed 3\nunplug\n"); },
       "faults.txt:2: unknown fault \"unplug\""},
      {"EEPROM part",
       [](UnitFolderTest& t) { t.WriteText(t.Unit() / "eeprom.txt", "0x52 100\n"); },
       "eeprom.txt: expected"},
      {"flash folder a file",
       [](UnitFolderTest& t) { t.WriteText(t.Unit() / "flash", "not a folder"); },
       "flash is not a folder"},
      {"folder a file",
       [](UnitFolderTest& t) {
         std::filesystem::remove_all(t.Unit());
         t.WriteText(t.Unit(), "not a folder");
       },
       "is a file, not a folder"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(Unit());
    std::filesystem::create_directories(Unit());
    c.make(*this);
    const auto before = std::filesystem::is_directory(Unit() / "flash") ? Read(Unit() / "flash" / "module-2.bin") : Bytes{};
    UnitOptions options;
    options.stateFolder = Unit();
    try {
      VirtualUnit unit(options);
      ADD_FAILURE() << c.name << ": powered on";
    } catch (const StateError& error) {
      EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos)
          << c.name << " gave: " << error.what();
    }
    if (std::filesystem::is_directory(Unit() / "flash")) {
      EXPECT_EQ(Read(Unit() / "flash" / "module-2.bin"), before) << c.name;
    }
  }
}

TEST_F(UnitFolderTest, FaultFileIsReadAtPowerOn) {
  WriteText(Unit() / "faults.txt", "eeprom-never-acknowledges\n");
  PowerOnFolder();
  // No EEPROM answers the chip's load: it presents its own identity.
  EXPECT_FALSE(Opens(kProductDevicePath));
  EXPECT_TRUE(Opens(kGenericDevicePath));
}

// The EEPROM's bytes reach the folder during the job, not at the end of the run, so a run
// killed after the update leaves what the unit holds.
TEST_F(UnitFolderTest, EepromWritesReachTheFolderAsTheyHappen) {
  auto unit = PowerOnFolder();
  Bytes image = UnitOptions::FactoryImage();
  image[5] ^= 0x01;  // another release of the same program
  WriteFile("other.iic", image);
  const auto texts = UpdateEprom("other.iic");
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts[0].rfind("Firmware downloaded successfully.", 0), 0u) << texts[0];
  const Bytes saved = Read(Unit() / "eeprom.bin");  // the unit is still attached
  ASSERT_GE(saved.size(), image.size());
  EXPECT_TRUE(std::equal(image.begin(), image.end(), saved.begin()));
  for (const auto& entry : std::filesystem::directory_iterator(Unit()))
    EXPECT_EQ(entry.path().filename().string().rfind(".tmp-", 0), std::string::npos)
        << "a temporary file left: " << entry.path();
}

// The cable pulled takes the unit's power: open handles die, nothing opens; plugged back, the
// unit powers on again from its EEPROM, and shows under a new attachment once the chip has
// read its EEPROM and the host has enumerated it, 756 ms after the plug, as at the first
// power-on.
TEST_F(UnitFolderTest, UnplugAtAMomentAndPlugBackLater) {
  constexpr uint64_t kNsPerMs = 1000 * 1000;
  WriteText(Unit() / "faults.txt", "usb-unplug at-ms 800 replug-after-ms 100\n");
  auto unit = PowerOnFolder();
  // The power-on's load and enumeration, which ends 12 chip clocks past the millisecond.
  constexpr uint64_t kShowsNs = 756 * kNsPerMs + 500;
  EXPECT_EQ(platform::NowNs(), kShowsNs);
  const auto first = unit->Attachment();
  HANDLE handle = OpenDevice(kProductDevicePath);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  Sleep(110);
  EXPECT_FALSE(unit->Attached());
  EXPECT_FALSE(Opens(kProductDevicePath));
  Sleep(100);  // plugged back at 900 ms: still loading
  EXPECT_FALSE(Opens(kProductDevicePath));
  ASSERT_TRUE(OpensWithin(kProductDevicePath, 5000));
  EXPECT_EQ(platform::NowNs(), 900 * kNsPerMs + kShowsNs);
  EXPECT_NE(unit->Attachment(), first);
  // The handle from before the cut stays dead.
  DWORD returned = 0;
  std::uint8_t byte = 0;
  EXPECT_FALSE(VendorRequest(handle, MakeVendorReadRequest(0xA9, 0), &byte, 1, &returned));
  CloseHandle(handle);
}

// A cable pulled for good while the chip still reads its EEPROM: the unit never shows, and
// nothing waits for it beyond that moment; a job then finds no unit.
TEST_F(UnitFolderTest, UnplugBeforeTheUnitShowsLeavesNoUnitAndNoWait) {
  WriteText(Unit() / "faults.txt", "usb-unplug at-ms 100\n");
  auto unit = PowerOnFolder();
  EXPECT_EQ(platform::NowNs(), 100u * 1000 * 1000);
  EXPECT_FALSE(unit->Attached());
  EXPECT_FALSE(Opens(kProductDevicePath));
  EXPECT_FALSE(Opens(kGenericDevicePath));
}

// A hung controller never runs the loader: the update fails, and it is not reported as done.
TEST_F(UnitFolderTest, HungControllerGivesNoSuccess) {
  WriteText(Unit() / "faults.txt", "controller-hang at-request 1\n");
  PowerOnFolder();
  WriteFile("image.iic", UnitOptions::FactoryImage());
  const auto texts = UpdateEprom("image.iic");
  ASSERT_FALSE(texts.empty());
  for (const auto& text : texts) EXPECT_NE(text.rfind("Firmware downloaded", 0), 0u) << text;
  EXPECT_EQ(texts.back(),
            "***Error: The eprom's content could not be saved before writing: the EEPROM could "
            "not be read at 0x0000.\nNothing was written.");
}

}  // namespace

namespace {

// "Update Eprom" cut off by the cable at a chunk boundary or inside a chunk, then the unit
// switched on again: its EEPROM holds the old image, the new one, or no boot marker at all
// (the chip then presents its own identity), never a partial program; and a second
// "Update Eprom", through whichever driver then answers, leaves a unit that boots the new
// image.
class InterruptedEepromWriteTest : public UnitFolderTest,
                                   public ::testing::WithParamInterface<const char*> {};

TEST_P(InterruptedEepromWriteTest, LeavesARecoverableUnit) {
  // A part quicker than the usual 5 ms a write keeps the updates short.
  constexpr uint64_t kQuickWrite = eeprom::kClocksPerMs / 2;
  const Bytes factory = UnitOptions::FactoryImage();
  Bytes image = factory;
  image[5] ^= 0x01;
  image.resize(4096 + 100, 0xFF);  // two chunks: the program, then erased fill
  WriteFile("new.iic", image);
  auto whole = [](Bytes bytes) {
    bytes.resize(16384, 0xFF);
    return bytes;
  };
  WriteText(Unit() / "eeprom.bin", std::string(factory.begin(), factory.end()));
  WriteText(Unit() / "faults.txt", std::string("usb-unplug ") + GetParam() + "\n");
  PowerOnFolder(kQuickWrite);
  UpdateEprom("new.iic");
  virtualunit::DetachVirtualUnit();

  std::filesystem::remove(Unit() / "faults.txt");
  auto unit = PowerOnFolder(kQuickWrite);
  const Bytes left = whole(Read(Unit() / "eeprom.bin"));
  EXPECT_NE(left, whole(factory)) << "the cut came before the first write";
  if (left != whole(image)) {
    EXPECT_NE(left.at(0), 0xB2) << "a partial program boots";
    EXPECT_TRUE(virtualunit::IsGenericIdentity(unit->Identity()));
  }
  const auto texts = UpdateEprom("new.iic");
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts[0].rfind("Firmware downloaded successfully.", 0), 0u) << texts[0];
  virtualunit::DetachVirtualUnit();
  unit.reset();  // a unit holds its folder as long as it lives

  unit = PowerOnFolder(kQuickWrite);
  EXPECT_TRUE(virtualunit::IsProductIdentity(unit->Identity()));
  EXPECT_EQ(whole(Read(Unit() / "eeprom.bin")), whole(image));
  EXPECT_EQ(unit->WithChip([](ezusb::Chip& chip, eeprom::Eeprom*) { return chip.Boot(); }),
            ezusb::BootKind::Firmware);
}

// The update's requests 0xA9: the backup's two reads of the image's range (the factory image
// it holds is shorter), the two chunks (the first with its boot marker held back as 0xFF), two
// reads of the read-back, the marker on its own, and its read-back.
INSTANTIATE_TEST_SUITE_P(Cuts, InterruptedEepromWriteTest,
                         ::testing::Values("at-request 3 code 0xA9 after-bytes 3000",  // inside the first chunk
                                           "at-request 4 code 0xA9",                   // between the chunks
                                           "at-request 4 code 0xA9 after-bytes 64",    // inside the last one
                                           "at-request 7 code 0xA9",                   // before the marker
                                           "at-request 8 code 0xA9"));                 // after it

}  // namespace
