#include "drivers/virtual/virtual_unit.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "app/iic_dialog.h"
#include "contract/boot_image.h"
#include "contract/identity.h"
#include "device/channel.h"
#include "tests/unit_runs/unit_run.h"
#include "platform/scripted_front_end.h"

namespace {

using virtualunit::UnitOptions;
using virtualunit::VirtualUnit;
using Texts = std::vector<std::string>;

// Compared as the whole message list in the passing runs, so one extra message fails them too.
const char* const kSuccess =
    "Firmware downloaded successfully.\nMake sure to turn your Voxalon USB off and then back on "
    "before restarting this utility.";

// "Update Eprom" runs of the utility on a virtual unit.
using VirtualUnitTest = UnitRunTest;

// An ID-only boot image: the chip presents the identity it names.
std::vector<uint8_t> IdentityImage(uint16_t vendor, uint16_t product) {
  // Each id goes low byte first: 0x1234 becomes 0x34, 0x12, because the cast keeps only the low
  // eight bits.
  return {0xB0, static_cast<uint8_t>(vendor), static_cast<uint8_t>(vendor >> 8),
          static_cast<uint8_t>(product), static_cast<uint8_t>(product >> 8), 0x01, 0x00};
}

TEST_F(VirtualUnitTest, FactoryImageBootsTheControllerProgramUnderTheProductsIdentity) {
  auto unit = PowerOn();
  EXPECT_TRUE(Opens(kProductDevicePath));
  // An open product path is not enough proof, since an identity-only image opens it as well; the
  // boot kind tells the two apart.
  const auto boot = unit->WithChip([](ezusb::Chip& chip, eeprom::Eeprom*) { return chip.Boot(); });
  EXPECT_EQ(boot, ezusb::BootKind::Firmware);
}

TEST_F(VirtualUnitTest, IdentityOnlyImageAnswersOnlyTheProductDriver) {
  UnitOptions options;
  options.eepromContent = IdentityImage(VOXALON_VENDOR_ID, VOXALON_PRODUCT_ID);
  PowerOn(options);
  EXPECT_TRUE(Opens(kProductDevicePath));
  EXPECT_FALSE(Opens(kGenericDevicePath));
}

TEST_F(VirtualUnitTest, UnitWithoutEepromAnswersOnlyTheGenericDriver) {
  UnitOptions options;
  options.eepromFitted = false;
  PowerOn(options);
  EXPECT_FALSE(Opens(kProductDevicePath));
  EXPECT_TRUE(Opens(kGenericDevicePath));
}

TEST_F(VirtualUnitTest, UpdatedEepromChangesWhatTheNextPowerOnPresents) {
  UnitOptions options;
  options.stateFolder = folder / "unit";
  auto unit = PowerOn(options);
  std::vector<uint8_t> image = IdentityImage(EZUSB_VENDOR_ID, EZUSB_BARE_PRODUCT_ID);
  image.resize(image.size() + 90, 0xFF);  // erased fill past the ids, over the factory image
  WriteFile("generic.iic", image);
  EXPECT_EQ(UpdateEprom("generic.iic"), Texts{kSuccess});
  const auto content = unit->WithChip([](ezusb::Chip&, eeprom::Eeprom* part) { return part->Content(); });
  EXPECT_TRUE(std::equal(image.begin(), image.end(), content.begin()));

  virtualunit::DetachVirtualUnit();  // switched off; the state folder keeps the EEPROM
  unit.reset();
  PowerOn(options);
  EXPECT_FALSE(Opens(kProductDevicePath));
  EXPECT_TRUE(Opens(kGenericDevicePath));
}

// A unit whose EEPROM gives another product of the chip maker's is not ours: no path opens it
// (a forced image of a foreign identity leaves such a unit).
TEST_F(VirtualUnitTest, AForeignProductOfTheChipMakersOpensOnNeitherPath) {
  UnitOptions options;
  options.eepromContent = IdentityImage(EZUSB_VENDOR_ID, 0x1234);
  PowerOn(options);
  EXPECT_FALSE(Opens(kProductDevicePath));
  EXPECT_FALSE(Opens(kGenericDevicePath));
}

TEST_F(VirtualUnitTest, GenericIdentityGetsItsLoaderAndIsUpdatedToo) {
  UnitOptions options;
  options.eepromContent = IdentityImage(EZUSB_VENDOR_ID, EZUSB_BARE_PRODUCT_ID);
  auto unit = PowerOn(options);
  const auto image = IdentityImage(VOXALON_VENDOR_ID, VOXALON_PRODUCT_ID);
  WriteFile("product.iic", image);
  EXPECT_EQ(UpdateEprom("product.iic"), Texts{kSuccess});
  const auto content = unit->WithChip([](ezusb::Chip&, eeprom::Eeprom* part) { return part->Content(); });
  EXPECT_TRUE(std::equal(image.begin(), image.end(), content.begin()));
}

// The boot marker is written last, alone: if the EEPROM loses that one write, the unit would
// keep coming up with the chip's own identity, so the update must not be called a success.
TEST_F(VirtualUnitTest, BootMarkerLostAtTheLastWriteIsNoSuccess) {
  std::vector<uint8_t> image = IdentityImage(VOXALON_VENDOR_ID, VOXALON_PRODUCT_ID);
  image.resize(300, bootimage::kErasedFill);  // an id-only image and the erased rest
  WriteFile("image.iic", image);
  UnitOptions options;
  std::uint64_t cycles = 0;
  {
    auto unit = PowerOn(options);
    ASSERT_EQ(UpdateEprom("image.iic"), Texts{kSuccess});
    cycles = unit->WithChip([](ezusb::Chip&, eeprom::Eeprom* part) { return part->WriteCycles(); });
    virtualunit::DetachVirtualUnit();
  }
  ASSERT_GT(cycles, 1u);
  options.eeprom.losesWriteCycle = cycles;
  auto unit = PowerOn(options);
  EXPECT_EQ(UpdateEprom("image.iic"),
            (Texts{"***Error: Eprom verification failed.\nThe eprom does not hold what was written to it.",
                   "***Error: The file image.iic was not downloaded successfully.",
                   "***Error: The whole image is in the eprom, but its first byte may still be "
                   "erased: the unit will start either with the new image or with the chip's own "
                   "identity, as the generic EZ-USB device.\nRun \"Update Eprom\" again: it "
                   "reaches the unit either way."}));
  const auto content = unit->WithChip([](ezusb::Chip&, eeprom::Eeprom* part) { return part->Content(); });
  EXPECT_EQ(content[0], 0xFF) << "the lost write is the boot marker's";
  EXPECT_TRUE(std::equal(image.begin() + 1, image.end(), content.begin() + 1)) << "all else is written";
}

struct FaultCase {
  const char* name;
  void (*configure)(UnitOptions&);
  const char* last;  // the last message
};

// Without an EEPROM that answers, the loader's reads bring back its filler alone.
const char* const kNoEepromAnswered =
    "***Error: The eprom's content could not be saved before writing: no EEPROM answered the "
    "loader's read at 0x0000.\nNothing was written.";

class EepromFaultTest : public VirtualUnitTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(EepromFaultTest, UpdateNeverReportsSuccess) {
  UnitOptions options;
  GetParam().configure(options);
  PowerOn(options);
  std::vector<uint8_t> image = IdentityImage(VOXALON_VENDOR_ID, VOXALON_PRODUCT_ID);
  image.resize(300, 0xFF);
  WriteFile("image.iic", image);
  const Texts messages = UpdateEprom("image.iic");
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(), GetParam().last);
  for (const auto& text : messages) EXPECT_NE(text, kSuccess);
  // A backup of filler is no backup: none is kept.
  if (GetParam().last == kNoEepromAnswered) {
    EXPECT_FALSE(std::filesystem::exists(state.Backups()));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, EepromFaultTest,
    ::testing::Values(
        FaultCase{"NoEeprom", [](UnitOptions& o) { o.eepromFitted = false; }, kNoEepromAnswered},
        FaultCase{"SmallEepromAt0x50",
                  [](UnitOptions& o) {
                    o.eeprom.size = 256;
                    o.eeprom.addressBytes = 1;
                    o.eepromContent = IdentityImage(VOXALON_VENDOR_ID, VOXALON_PRODUCT_ID);
                  },
                  kNoEepromAnswered},
        FaultCase{"WriteProtected", [](UnitOptions& o) { o.eeprom.writeProtected = true; },
                  "***Error: The eprom may now hold a partial image. Its first byte is kept erased "
                  "until the whole image is in place, so the unit will start with the chip's own "
                  "identity, as the generic EZ-USB device.\nRun \"Update Eprom\" again: it reaches "
                  "the unit through that identity."},
        FaultCase{"NeverAcknowledges", [](UnitOptions& o) { o.eeprom.neverAcknowledges = true; },
                  kNoEepromAnswered}),
    [](const ::testing::TestParamInfo<FaultCase>& test) { return std::string(test.param.name); });

}  // namespace
