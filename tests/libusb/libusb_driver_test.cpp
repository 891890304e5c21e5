// The libusb driver through the real libusb, on a virtual unit that libusb takes for a real
// one (umockdev fakes the device files and sysfs; usbfs_bench.h answers the ioctls). Real time.
#include "drivers/libusb/libusb_driver.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app/iic_dialog.h"
#include "contract/identity.h"
#include "device/channel.h"
#include "device/preload.h"
#include "tests/libusb/usbfs_bench.h"
#include "drivers/testing/current_folder.h"
#include "platform/devices.h"
#include "firmware/tables.h"
#include "operations/eeprom_update.h"
#include "platform/scripted_front_end.h"

namespace {

using usbfsbench::Fault;
using usbfsbench::Urb;
using Texts = std::vector<std::string>;

constexpr std::uint16_t kGenericVendor = EZUSB_VENDOR_ID;
constexpr std::uint16_t kProductId = VOXALON_PRODUCT_ID;

const char* const kEepromSuccess =
    "Firmware downloaded successfully.\nMake sure to turn your Voxalon USB off and then back on "
    "before restarting this utility.";
const char* const kModuleSuccess = "File downloaded successfully.";
const char* const kModuleEnd =
    "Please be sure to turn your Voxalon unit off and then back on for normal operation.";

// An ID-only boot image: after the next power-on the chip presents the product's identity.
const std::vector<std::uint8_t> kIdentityImage = {
    0xB0, VOXALON_VENDOR_ID & 0xFF, VOXALON_VENDOR_ID >> 8, kProductId & 0xFF, kProductId >> 8,
    0x01, 0x00};

bool IsEepromWrite(const Urb& urb) { return urb.control && urb.request == 0xA9 && !(urb.requestType & 0x80); }
bool IsEepromRead(const Urb& urb) { return urb.control && urb.request == 0xA9 && (urb.requestType & 0x80); }
bool IsRamLoad(const Urb& urb) { return urb.control && urb.request == 0xA0 && !(urb.requestType & 0x80); }
bool IsModuleBlock(const Urb& urb) { return !urb.control && urb.endpoint == 0x02 && urb.length == 64; }
bool IsPoll(const Urb& urb) { return !urb.control && urb.endpoint == 0x06; }
bool IsReplyRead(const Urb& urb) { return !urb.control && urb.endpoint == 0x86; }

int TableRecords(const PreloadRecord* table) {
  int count = 0;
  while (table[count].type == kPreloadDataRecord) ++count;
  return count;
}

std::vector<std::uint8_t> FileBytes(std::size_t size, std::uint8_t seed) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 13 + seed);
  return bytes;
}

usbfsbench::UsbfsBench* theBench = nullptr;

class LibusbDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bench.Reset();
    usbdriver::RegisterRealUnitDrivers();
  }
  void TearDown() override {
    platform::SetFrontEnd(nullptr);
    bench.PowerOff();
    platform::ClearDevices();
    EXPECT_EQ(bench.Problems(), "");
  }

  // A unit with an EEPROM that holds no boot image: the chip's default identity, which only
  // the generic driver takes.
  virtualunit::UnitOptions BlankUnit() {
    virtualunit::UnitOptions options;
    options.eepromContent.clear();
    options.stateFolder = stateFolder;
    return options;
  }
  virtualunit::UnitOptions FactoryUnit() {
    virtualunit::UnitOptions options;
    options.stateFolder = stateFolder;
    return options;
  }

  Texts Run(platform::ScriptedFrontEnd& user) {
    platform::SetFrontEnd(&user);
    EXPECT_EQ(RunUpdateDialog(nullptr), 0) << user.Format();
    platform::SetFrontEnd(nullptr);
    EXPECT_EQ(user.Problems(), "") << user.Format();
    return user.MessageTexts();
  }
  Texts UpdateEprom(const std::string& name) {
    platform::ScriptedFrontEnd user;
    user.Type(name).PressDownLoad();
    return Run(user);
  }
  Texts DownloadModule(const std::string& name) {
    platform::ScriptedFrontEnd user;
    user.CheckFlash().Type(name).PressDownLoad().AnswerNo();
    return Run(user);
  }

  static void WriteFile(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    std::ofstream file(name, std::ios::binary);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(file.good()) << "cannot write " << name;
  }
  std::vector<std::uint8_t> SavedEeprom(std::size_t length) {
    std::ifstream file(stateFolder / "eeprom.bin", std::ios::binary);
    std::vector<std::uint8_t> bytes(std::istreambuf_iterator<char>(file), {});
    if (bytes.size() > length) bytes.resize(length);
    return bytes;
  }
  std::vector<std::uint8_t> SavedModule(int index) {
    std::ifstream file(stateFolder / "flash" / ("module-" + std::to_string(index) + ".bin"),
                       std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(file), {});
  }

  testdrivers::FreshCurrentFolder current;
  const std::filesystem::path stateFolder = current.Path() / "unit";
  usbfsbench::UsbfsBench& bench = *theBench;
};

// The user's way through: a blank unit gets the product's boot image through the generic
// driver, is switched off and on (libusb sees it leave and come back under the product's
// identity), and then takes a language module through the product driver.
TEST_F(LibusbDriverTest, EepromUpdateThenPowerCycleThenModuleDownload) {
  ASSERT_TRUE(bench.PowerOn(BlankUnit()));
  const int firstNumber = bench.DeviceNumber();
  ASSERT_TRUE(bench.WaitListed(kGenericVendor, EZUSB_BARE_PRODUCT_ID, firstNumber - 1, 100));

  const auto bootImage = virtualunit::UnitOptions::FactoryImage();
  WriteFile("boot.iic", bootImage);
  EXPECT_EQ(UpdateEprom("boot.iic"), Texts{kEepromSuccess});
  // Every request of the update went through libusb: the hold, each loader record, the
  // release, the image and its read-back.
  EXPECT_EQ(bench.CountSubmitted(IsRamLoad), TableRecords(Vend_Ep) + 2);
  const int chunks = static_cast<int>((bootImage.size() + kEepromChunkSize - 1) / kEepromChunkSize);
  // At least one write and one read-back a chunk (the first byte may travel again at the end).
  EXPECT_GE(bench.CountSubmitted(IsEepromWrite), chunks);
  EXPECT_GE(bench.CountSubmitted(IsEepromRead), chunks);

  bench.PowerOff();
  EXPECT_EQ(SavedEeprom(bootImage.size()), bootImage);
  ASSERT_TRUE(bench.PowerOn(FactoryUnit()));
  EXPECT_GT(bench.DeviceNumber(), firstNumber);
  EXPECT_TRUE(bench.WaitListed(VOXALON_VENDOR_ID, kProductId, firstNumber, 100));

  const auto module = FileBytes(1000, 5);
  WriteFile("vxuuseng.bin", module);
  const Texts messages = DownloadModule("vxuuseng.bin");
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.front(), kModuleSuccess);
  EXPECT_EQ(messages.back(), kModuleEnd);
  EXPECT_EQ(bench.CountSubmitted(IsModuleBlock), 1000 / 64);
  // The index thread's polls and their replies, on their own pipes.
  EXPECT_GT(bench.CountSubmitted(IsPoll), 10);
  EXPECT_GT(bench.CountSubmitted(IsReplyRead), 10);
  bench.PowerOff();
  EXPECT_EQ(SavedModule(1), module);
}

TEST_F(LibusbDriverTest, EepromUpdateThroughTheProductDriver) {
  ASSERT_TRUE(bench.PowerOn(FactoryUnit()));
  WriteFile("id.iic", kIdentityImage);
  EXPECT_EQ(UpdateEprom("id.iic"), Texts{kEepromSuccess});
  EXPECT_EQ(bench.CountSubmitted(IsRamLoad), TableRecords(Razar_Ud) + 2);
  bench.PowerOff();
  EXPECT_EQ(SavedEeprom(kIdentityImage.size()), kIdentityImage);
}

// The loader's reconnect request: the unit leaves the bus and comes back, and libusb shows it
// under a new device number. The handle opened before is dead; a new open reaches the loader.
TEST_F(LibusbDriverTest, LoaderReconnectIsANewDeviceForLibusb) {
  ASSERT_TRUE(bench.PowerOn(FactoryUnit()));
  const int before = bench.DeviceNumber();
  HANDLE handle = OpenDevice(kProductDevicePath);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  SetControllerHold(handle, 1);
  ASSERT_EQ(DownloadPreloadTable(handle, Razar_Ud), 0);
  SetControllerHold(handle, 0);
  Sleep(100);

  VendorRequestBlock reconnect = MakeVendorReadRequest(0xA8, 0);
  std::uint8_t reply = 0;
  DWORD returned = 0;
  ASSERT_TRUE(VendorRequest(handle, reconnect, &reply, 1, &returned));
  EXPECT_EQ(reply, 0x07);
  ASSERT_TRUE(bench.WaitListed(VOXALON_VENDOR_ID, kProductId, before, 5000));
  EXPECT_GT(bench.DeviceNumber(), before);
  EXPECT_FALSE(VendorRequest(handle, reconnect, &reply, 1, &returned));
  CloseHandle(handle);

  handle = OpenDevice(kProductDevicePath);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  const auto factory = virtualunit::UnitOptions::FactoryImage();
  std::vector<std::uint8_t> head(16);
  returned = 0;
  EXPECT_TRUE(VendorRequest(handle, MakeVendorReadRequest(0xA9, 0), head.data(),
                            static_cast<DWORD>(head.size()), &returned));
  EXPECT_EQ(returned, head.size());
  EXPECT_EQ(head, std::vector<std::uint8_t>(factory.begin(), factory.begin() + 16));
  CloseHandle(handle);
}

// Bad answers on the way: each ends the update with the messages a user must see.
struct EepromFaultCase {
  const char* name;
  Fault::Kind kind;
  bool (*matches)(const Urb&);
  int skip;
  Texts messages;
};

const Texts kChunkFailed = {"Eprom DevicIoCtrl call failed.",
                            "***Error: The file id.iic was not downloaded successfully."};

class LibusbFaultTest : public LibusbDriverTest,
                        public ::testing::WithParamInterface<EepromFaultCase> {};

TEST_P(LibusbFaultTest, EepromUpdateEndsWithTheRightMessages) {
  const EepromFaultCase& c = GetParam();
  ASSERT_TRUE(bench.PowerOn(BlankUnit()));
  bench.AddFault({c.kind, c.matches, c.skip});
  WriteFile("id.iic", kIdentityImage);
  EXPECT_EQ(UpdateEprom("id.iic"), c.messages);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, LibusbFaultTest,
    ::testing::Values(
        EepromFaultCase{"ImageWriteStalls", Fault::Kind::Stall, IsEepromWrite, 0, kChunkFailed},
        EepromFaultCase{"ReadBackIsShort", Fault::Kind::Short, IsEepromRead, 0, kChunkFailed},
        EepromFaultCase{"UnplugAtTheImage", Fault::Kind::Unplug, IsEepromWrite, 0, kChunkFailed},
        EepromFaultCase{"LoaderRecordStalls", Fault::Kind::Stall, IsRamLoad, 5,
                        {"***Error: Firmware preload record Vend_Ep cannot be downloaded."}},
        EepromFaultCase{"UnplugAmidTheLoader", Fault::Kind::Unplug, IsRamLoad, 5,
                        {"***Error: Firmware preload record Vend_Ep cannot be downloaded."}}),
    [](const ::testing::TestParamInfo<EepromFaultCase>& test) { return test.param.name; });

TEST_F(LibusbDriverTest, UnplugAmidTheModuleEndsTheDownload) {
  ASSERT_TRUE(bench.PowerOn(FactoryUnit()));
  bench.AddFault({Fault::Kind::Unplug, IsModuleBlock, 3});
  WriteFile("vxuuseng.bin", FileBytes(1000, 5));
  platform::ScriptedFrontEnd user;
  user.CheckFlash().Type("vxuuseng.bin").PressDownLoad();
  EXPECT_EQ(Run(user), Texts{"***Error: The Voxalon USB stopped taking data.\n"
                            "The module was not downloaded."});
}

// `voxalon-update list` on what libusb finds: each unit's identity and place on the bus, whether
// this user may open it, and how to let them when not; status 3 when no unit may be opened.
struct ListCase {
  const char* name;
  bool blank;   // the chip's own identity, else the product's
  bool locked;  // the device file denies this user
  std::string identity;
  std::string access;
  int status;
};

const std::string kUdevHint =
    ", this user may not open it\n"
    "  hint: udev rules such as\n"
    "    SUBSYSTEM==\"usb\", ATTR{idVendor}==\"16d0\", ATTR{idProduct}==\"2001\", MODE=\"0660\", "
    "GROUP=\"plugdev\"\n"
    "    SUBSYSTEM==\"usb\", ATTR{idVendor}==\"0547\", MODE=\"0660\", GROUP=\"plugdev\"\n"
    "  in /etc/udev/rules.d/70-voxalon.rules, then unplug the unit and plug it in again (and be in "
    "the group plugdev)\n";
const std::string kProductIdentity =
    "16d0:2001 Voxalon USB (product identity, for \"\\\\.\\dadar-0\")";
const std::string kChipIdentity =
    "0547:2131 EZ-USB chip, generic identity (no boot image of ours; for \"\\\\.\\ezusb-0\")";

class ListTest : public LibusbDriverTest, public ::testing::WithParamInterface<ListCase> {
 protected:
  // Runs the program as the user would; its output (both streams) and exit status. A locked
  // device file is locked for root too: the program runs without the capabilities that pass
  // over file modes.
  std::pair<std::string, int> List(bool locked) {
    // Bounded: a listing that hangs ends as a failure of its own (status 124), not the test's.
    std::string command = "timeout -k 5 60 env -u VOXALON_UNIT -u VOXALON_TIME ";
    if (locked && geteuid() == 0) command += "setpriv --bounding-set -dac_override,-dac_read_search ";
    command += std::string(VOXALON_UPDATE_PROGRAM) + " list 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return {"cannot start " + command, -1};
    std::string output;
    char buffer[512];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
    const int status = pclose(pipe);
    return {output, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
  }
};

TEST_P(ListTest, ListShowsTheUnitWhereItIsAndWhetherItMayBeOpened) {
  const ListCase& c = GetParam();
  ASSERT_TRUE(bench.PowerOn(c.blank ? BlankUnit() : FactoryUnit()));
  const std::string file = bench.DeviceFile();
  ASSERT_FALSE(file.empty());
  if (c.locked) {
    ASSERT_EQ(chmod(file.c_str(), 0), 0) << file;
  }
  const auto [output, status] = List(c.locked);
  EXPECT_EQ(output, "bus 1 address " + std::to_string(bench.DeviceNumber()) + ": " + c.identity + c.access);
  EXPECT_EQ(status, c.status);
}

INSTANTIATE_TEST_SUITE_P(
    Units, ListTest,
    ::testing::Values(ListCase{"Product", false, false, kProductIdentity, ", may be opened\n", 0},
                      ListCase{"BlankChip", true, false, kChipIdentity, ", may be opened\n", 0},
                      ListCase{"ProductLocked", false, true, kProductIdentity, kUdevHint, 3},
                      ListCase{"BlankChipLocked", true, true, kChipIdentity, kUdevHint, 3}),
    [](const ::testing::TestParamInfo<ListCase>& test) { return std::string(test.param.name); });

TEST_F(ListTest, ListWithoutAUnitSaysSoAndEndsWithStatusThree) {
  const auto [output, status] = List(false);
  EXPECT_EQ(output, "No unit attached (no USB device with vendor 16d0 or 0547).\n");
  EXPECT_EQ(status, 3);
}

}  // namespace

int main(int argc, char** argv) {
  usbfsbench::RunUnderUmockdev(argv);
  ::testing::InitGoogleTest(&argc, argv);
  theBench = new usbfsbench::UsbfsBench;
  const int result = RUN_ALL_TESTS();
  delete theBench;
  return result;
}
