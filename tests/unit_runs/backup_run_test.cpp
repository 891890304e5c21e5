// The backup that "Update Eprom" makes on a virtual unit, written back by a second update: the
// EEPROM holds every byte it held before, whatever it held.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "contract/boot_image.h"
#include "contract/identity.h"
#include "drivers/virtual/virtual_unit.h"
#include "operations/run_state.h"
#include "tests/unit_runs/unit_run.h"

namespace {

using virtualunit::UnitOptions;
using Bytes = std::vector<uint8_t>;
using Texts = std::vector<std::string>;

const char* const kSuccess =
    "Firmware downloaded successfully.\nMake sure to turn your Voxalon USB off and then back on "
    "before restarting this utility.";

struct RestoreCase {
  const char* name;
  std::function<Bytes()> content;  // what the EEPROM holds at first
  bool holdsBootImage;
  int records = 3;  // of 800 bytes each in the new image
};

class BackupRestoreTest : public UnitRunTest, public ::testing::WithParamInterface<RestoreCase> {};

TEST_P(BackupRestoreTest, WritingTheBackupBackRestoresEveryByte) {
  UnitOptions options;
  options.eepromContent = GetParam().content();
  options.eeprom.writeCycleClocks = eeprom::kClocksPerMs / 2;  // a quick part: shorter runs
  auto unit = PowerOn(options);
  auto content = [&] { return unit->WithChip([](ezusb::Chip&, eeprom::Eeprom* part) { return part->Content(); }); };
  const Bytes before = content();
  // A new program at the start of the chip's RAM, longer than the factory image with three
  // records, so a backup that kept too little shows, and shorter with one.
  Bytes image = {bootimage::kLoadFormat, VOXALON_VENDOR_ID & 0xFF, VOXALON_VENDOR_ID >> 8,
                 VOXALON_PRODUCT_ID & 0xFF, VOXALON_PRODUCT_ID >> 8, 0x01, 0x00};
  for (int record = 0; record < GetParam().records; ++record) {
    const std::size_t at = static_cast<std::size_t>(record) * 800;
    image.insert(image.end(), {0x03, 0x20, static_cast<uint8_t>(at >> 8), static_cast<uint8_t>(at)});
    for (int i = 0; i < 800; ++i) image.push_back(static_cast<uint8_t>((at + i) * 13));
  }
  image.insert(image.end(), std::begin(bootimage::kStartRecord), std::end(bootimage::kStartRecord));
  WriteFile("new.iic", image);
  ASSERT_EQ(UpdateEprom("new.iic"), Texts{kSuccess});
  ASSERT_NE(content(), before);

  std::vector<std::filesystem::path> backups;
  for (const auto& entry : std::filesystem::directory_iterator(state.Backups()))
    backups.push_back(entry.path());
  ASSERT_EQ(backups.size(), 1u);
  std::filesystem::copy_file(backups[0], "restore.iic");
  // A backup that holds no boot image is written back as the command printed for it says: with
  // --force.
  imageForced = GetParam().holdsBootImage == false;
  ASSERT_EQ(UpdateEprom("restore.iic"), Texts{kSuccess});
  imageForced = false;
  EXPECT_EQ(content(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Contents, BackupRestoreTest,
    ::testing::Values(RestoreCase{"FactoryImage", [] { return UnitOptions::FactoryImage(); }, true},
                      // The held image reaches past the new one: the backup keeps all of it.
                      RestoreCase{"FactoryImageOverAShortImage", [] { return UnitOptions::FactoryImage(); },
                                  true, 1},
                      RestoreCase{"Erased", [] { return Bytes(16384, 0xFF); }, false},
                      RestoreCase{"OneValue", [] { return Bytes(16384, 0x5A); }, false}),
    [](const ::testing::TestParamInfo<RestoreCase>& param) { return std::string(param.param.name); });

}  // namespace
