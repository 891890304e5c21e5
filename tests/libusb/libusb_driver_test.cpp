// The libusb driver through the real libusb, on a virtual unit that libusb takes for a real
// one (umockdev fakes the device files and sysfs; usbfs_bench.h answers the ioctls). Real time.
#include "drivers/libusb/libusb_driver.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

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
#include "platform/diagnostics.h"
#include "firmware/tables.h"
#include "operations/eeprom_update.h"
#include "platform/scripted_front_end.h"
#include "tests/support/state_folder.h"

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
  testsupport::StateFolderIn backups{current.Path()};
  usbfsbench::UsbfsBench& bench = *theBench;

  // How the listing begins the line of the unit on port: its port path, then bus and device.
  std::string ListedAt(int port) {
    char place[64];
    std::snprintf(place, sizeof place, " (bus 001 device %03d): ", bench.DeviceNumber(port));
    return usbfsbench::kPortPaths[port] + std::string(place);
  }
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

const Texts kChunkFailed = {
    "Eprom DevicIoCtrl call failed.", "***Error: The file id.iic was not downloaded successfully.",
    "***Error: The eprom may now hold a partial image. Its first byte is kept erased until the "
    "whole image is in place, so the unit will start with the chip's own identity, as the generic "
    "EZ-USB device.\nRun \"Update Eprom\" again: it reaches the unit through that identity."};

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
        // A short read that the driver reports as done is no backup: nothing is written.
        EepromFaultCase{"BackupReadIsShort", Fault::Kind::Short, IsEepromRead, 0,
                        {"***Error: The eprom's content could not be saved before writing: the "
                         "loader gave 32 of 64 bytes at 0x0000.\nNothing was written."}},
        // The backup's one read of a packet, then the read-back.
        EepromFaultCase{"ReadBackIsShort", Fault::Kind::Short, IsEepromRead, 1, kChunkFailed},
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
    "    SUBSYSTEM==\"usb\", ATTR{idVendor}==\"0547\", ATTR{idProduct}==\"1002\", MODE=\"0660\", "
    "GROUP=\"plugdev\"\n"
    "    SUBSYSTEM==\"usb\", ATTR{idVendor}==\"0547\", ATTR{idProduct}==\"2131\", MODE=\"0660\", "
    "GROUP=\"plugdev\"\n"
    "  in /etc/udev/rules.d/70-voxalon.rules, then unplug the unit and plug it in again (and be in "
    "the group plugdev)\n";
const std::string kProductIdentity =
    "16d0:2001 Voxalon USB (product identity, for \"\\\\.\\dadar-0\")";
const std::string kNoUnit = "No unit attached (no USB device 16d0:2001, 0547:1002 or 0547:2131).\n";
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
  EXPECT_EQ(output, ListedAt(0) + c.identity + c.access);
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
  EXPECT_EQ(output, kNoUnit);
  EXPECT_EQ(status, 3);
}

// A run of the program as a user starts it, on whatever the fake bus holds, both streams into
// one file. Its destructor ends it if it still runs, so no path of a test leaves it behind.
class ProgramRun {
 public:
  ProgramRun(const std::vector<std::string>& words, const std::filesystem::path& folder,
             const std::string& name)
      : output_(folder / (name + ".out")) {
    std::vector<std::string> argv = {"/usr/bin/env", "-u", "VOXALON_UNIT", "-u", "VOXALON_TIME",
                                     // its backups stay in the test's folder
                                     "XDG_STATE_HOME=" + (folder / "state").string(),
                                     VOXALON_UPDATE_PROGRAM};
    argv.insert(argv.end(), words.begin(), words.end());
    std::vector<char*> pointers;
    for (std::string& word : argv) pointers.push_back(word.data());
    pointers.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    if (posix_spawn(&pid_, pointers[0], &actions, nullptr, pointers.data(), environ) != 0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~ProgramRun() {
    if (pid_ <= 0 || ended_) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  ProgramRun(const ProgramRun&) = delete;
  ProgramRun& operator=(const ProgramRun&) = delete;

  bool Started() const { return pid_ > 0; }
  // Its exit status once it has ended within timeoutMs; -1 while it runs on or was killed.
  int Wait(int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (pid_ > 0 && !ended_) {
      int status = 0;
      const pid_t done = waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        ended_ = true;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      } else if (done < 0 || std::chrono::steady_clock::now() >= end) {
        break;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    return ended_ ? status_ : -1;
  }
  std::string Output() const {
    std::ifstream file(output_);
    return std::string(std::istreambuf_iterator<char>(file), {});
  }

 private:
  std::filesystem::path output_;
  pid_t pid_ = -1;
  bool ended_ = false;
  int status_ = -1;
};

// Generous for the sanitizer builds; a run that takes longer is a hang.
constexpr int kRunWithinMs = 120000;

std::size_t Occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    ++count;
  return count;
}

const char* const kNoDriver = "***Error: Voxalon USB driver cannot be found.";

// Another product with the chip maker's vendor id on the bus: never listed, never opened (no
// request of any kind reaches its device file), never taken for a unit by a job.
struct ForeignCase {
  const char* name;
  bool unitToo;  // a unit with the product's identity beside it
  std::vector<std::string> words;
  std::string wanted;  // the whole output for a listing, else a line it must hold
  int status;
};

class ForeignDeviceTest : public LibusbDriverTest,
                          public ::testing::WithParamInterface<ForeignCase> {};

TEST_P(ForeignDeviceTest, IsNeverListedNorOpened) {
  const ForeignCase& c = GetParam();
  if (c.unitToo) {
    ASSERT_TRUE(bench.PowerOn(FactoryUnit()));
  }
  ASSERT_TRUE(bench.AttachForeign(EZUSB_VENDOR_ID, 0x1234));
  WriteFile("boot.iic", virtualunit::UnitOptions::FactoryImage());
  ProgramRun run(c.words, current.Path(), "run");
  ASSERT_TRUE(run.Started());
  EXPECT_EQ(run.Wait(kRunWithinMs), c.status) << run.Output();
  const std::string wanted =
      c.unitToo ? ListedAt(0) + kProductIdentity + ", may be opened\n" : c.wanted;
  if (c.words[0] == "list") {
    EXPECT_EQ(run.Output(), wanted);
  } else {
    EXPECT_NE(run.Output().find(wanted), std::string::npos) << run.Output();
  }
  EXPECT_EQ(bench.ForeignOpens(), 0) << run.Output();
}

INSTANTIATE_TEST_SUITE_P(
    Runs, ForeignDeviceTest,
    ::testing::Values(ForeignCase{"ListAlone", false, {"list"}, kNoUnit, 3},
                      ForeignCase{"ListBesideAUnit", true, {"list"}, "", 0},
                      ForeignCase{"EepromAlone", false, {"eprom", "boot.iic"}, kNoDriver, 3}),
    [](const ::testing::TestParamInfo<ForeignCase>& test) { return std::string(test.param.name); });

// One run per unit: while a first run holds the unit (its job stopped at its first image
// write), a second run is refused the interface. It says that the unit is in use, once,
// before the dialog's own message, sends nothing, ends with status 3; the first one's job
// then goes on to its end.
TEST_F(LibusbDriverTest, ASecondRunOnAUnitInUseIsRefusedAndTheFirstSucceeds) {
  ASSERT_TRUE(bench.PowerOn(FactoryUnit()));
  const std::string place = "the Voxalon USB at bus 1 address " + std::to_string(bench.DeviceNumber());
  // Another release than the unit holds: the one it holds would not be written again.
  auto image = virtualunit::UnitOptions::FactoryImage();
  image[5] ^= 0x01;
  WriteFile("boot.iic", image);
  bench.AddFault({Fault::Kind::Hold, IsEepromWrite, 0});
  ProgramRun first({"eprom", "boot.iic"}, current.Path(), "first");
  ASSERT_TRUE(first.Started());
  ASSERT_TRUE(bench.WaitHeld(kRunWithinMs)) << first.Output();
  const std::size_t sentBefore = bench.Submitted().size();

  ProgramRun second({"eprom", "boot.iic"}, current.Path(), "second");
  ASSERT_TRUE(second.Started());
  EXPECT_EQ(second.Wait(kRunWithinMs), 3) << second.Output();
  const std::string said = second.Output();
  const std::string inUse = place + " is in use by another program";
  EXPECT_EQ(Occurrences(said, inUse), 1u) << said;
  EXPECT_EQ(Occurrences(said, kNoDriver), 1u) << said;
  EXPECT_LT(said.find(inUse), said.find(kNoDriver)) << said;
  EXPECT_EQ(bench.Submitted().size(), sentBefore) << "the refused run sent requests";

  bench.ReleaseHeld();
  EXPECT_EQ(first.Wait(kRunWithinMs), 0) << first.Output();
  EXPECT_NE(first.Output().find("Firmware downloaded successfully."), std::string::npos)
      << first.Output();
  EXPECT_EQ(first.Output().find("in use"), std::string::npos) << first.Output();
  bench.PowerOff();
  EXPECT_EQ(SavedEeprom(image.size()), image);
}

// Three units on the bus, on ports 1-1, 1-4.2 and 1-4.3, each with its own folder. A run
// that names one reaches that one alone, whatever name it takes (its port, or its bus and
// device number, which the loader's reconnect changes: the run follows the unit by its port);
// a run without a name touches none; --all runs on the three at once, one failing without
// stopping the others.
class ThreeUnitsTest : public LibusbDriverTest {
 protected:
  void SetUp() override {
    LibusbDriverTest::SetUp();
    for (int port = 0; port < usbfsbench::kPorts; ++port) {
      virtualunit::UnitOptions options;
      options.stateFolder = Folder(port);
      // The second one blank: the chip's own identity, for the generic driver.
      if (port == 1) options.eepromContent.clear();
      ASSERT_TRUE(bench.PowerOn(options, port)) << bench.Problems();
    }
    WriteFile("id.iic", kIdentityImage);
  }
  std::filesystem::path Folder(int port) const {
    return current.Path() / ("unit-" + std::to_string(port));
  }
  // Requests that reached each port's unit.
  std::vector<int> Reached() {
    std::vector<int> counts(usbfsbench::kPorts, 0);
    for (const Urb& urb : bench.Submitted()) ++counts[static_cast<std::size_t>(urb.port)];
    return counts;
  }
  // The EEPROM's first bytes each unit keeps in its folder, once all are off.
  std::vector<std::vector<std::uint8_t>> SavedHeads() {
    bench.PowerOff();
    std::vector<std::vector<std::uint8_t>> heads;
    for (int port = 0; port < usbfsbench::kPorts; ++port) {
      std::ifstream file(Folder(port) / "eeprom.bin", std::ios::binary);
      std::vector<std::uint8_t> bytes(std::istreambuf_iterator<char>(file), {});
      bytes.resize(kIdentityImage.size());
      heads.push_back(bytes);
    }
    return heads;
  }
};

TEST_F(ThreeUnitsTest, ChosenOneByOneEachRunReachesOnlyItsUnit) {
  ProgramRun listing({"list"}, current.Path(), "list");
  ASSERT_TRUE(listing.Started());
  EXPECT_EQ(listing.Wait(kRunWithinMs), 0) << listing.Output();
  for (int port = 0; port < usbfsbench::kPorts; ++port)
    EXPECT_NE(listing.Output().find(ListedAt(port) + (port == 1 ? kChipIdentity : kProductIdentity)),
              std::string::npos)
        << listing.Output();

  // Not chosen: refused before any unit is opened, with the list.
  ProgramRun unchosen({"eprom", "id.iic"}, current.Path(), "unchosen");
  ASSERT_TRUE(unchosen.Started());
  EXPECT_EQ(unchosen.Wait(kRunWithinMs), 2) << unchosen.Output();
  EXPECT_NE(unchosen.Output().find("3 units are attached and none was chosen"), std::string::npos)
      << unchosen.Output();
  EXPECT_NE(unchosen.Output().find(ListedAt(2)), std::string::npos) << unchosen.Output();
  EXPECT_EQ(Reached(), (std::vector<int>{0, 0, 0}));

  // Unit 1 by bus and device in lsusb's form, unit 2 in the short one; unit 0 by its port.
  char longForm[16], shortForm[16];
  std::snprintf(longForm, sizeof longForm, "001:%03d", bench.DeviceNumber(1));
  std::snprintf(shortForm, sizeof shortForm, "1:%d", bench.DeviceNumber(2));
  const std::string selectors[] = {usbfsbench::kPortPaths[0], longForm, shortForm};
  for (int port = 0; port < usbfsbench::kPorts; ++port) {
    SCOPED_TRACE(selectors[port]);
    bench.Reset();
    ProgramRun run({"--unit", selectors[port], "eprom", "id.iic"}, current.Path(),
                   "run-" + std::to_string(port));
    ASSERT_TRUE(run.Started());
    EXPECT_EQ(run.Wait(kRunWithinMs), 0) << run.Output();
    EXPECT_NE(run.Output().find("Firmware downloaded successfully."), std::string::npos)
        << run.Output();
    std::vector<int> counts = Reached();
    EXPECT_GT(counts[static_cast<std::size_t>(port)], 0);
    counts[static_cast<std::size_t>(port)] = 0;
    EXPECT_EQ(counts, (std::vector<int>{0, 0, 0})) << "another unit was reached";
    EXPECT_EQ(bench.Problems(), "");
  }
  // A name no unit answers to: said, nothing sent.
  bench.Reset();
  ProgramRun unknown({"--unit", "1-9", "eprom", "id.iic"}, current.Path(), "unknown");
  ASSERT_TRUE(unknown.Started());
  EXPECT_EQ(unknown.Wait(kRunWithinMs), 3) << unknown.Output();
  EXPECT_NE(unknown.Output().find("no unit \"1-9\" is attached"), std::string::npos)
      << unknown.Output();
  EXPECT_EQ(Reached(), (std::vector<int>{0, 0, 0}));
  EXPECT_EQ(SavedHeads(), (std::vector<std::vector<std::uint8_t>>(3, kIdentityImage)));
}

// Named by its bus and device number, the unit is followed by its port: after the loader's
// reconnect it is back under a new device number, and a new open reaches it there, not another.
TEST_F(ThreeUnitsTest, AUnitNamedByItsDeviceNumberIsFollowedByItsPort) {
  const int before = bench.DeviceNumber(2);
  usbdriver::RegisterRealUnitDrivers("1:" + std::to_string(before));
  HANDLE handle = OpenDevice(kProductDevicePath);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  SetControllerHold(handle, 1);
  ASSERT_EQ(DownloadPreloadTable(handle, Razar_Ud), 0);
  SetControllerHold(handle, 0);
  Sleep(100);
  std::uint8_t reply = 0;
  DWORD returned = 0;
  ASSERT_TRUE(VendorRequest(handle, MakeVendorReadRequest(0xA8, 0), &reply, 1, &returned));
  CloseHandle(handle);
  ASSERT_TRUE(bench.WaitListed(VOXALON_VENDOR_ID, kProductId, before, 5000));
  ASSERT_GT(bench.DeviceNumber(2), before);

  bench.Reset();
  handle = OpenDevice(kProductDevicePath);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE) << "the unit was not found again on its port";
  std::vector<std::uint8_t> head(16);
  EXPECT_TRUE(VendorRequest(handle, MakeVendorReadRequest(0xA9, 0), head.data(),
                            static_cast<DWORD>(head.size()), &returned));
  CloseHandle(handle);
  std::vector<int> counts = Reached();
  EXPECT_GT(counts[2], 0);
  EXPECT_EQ(counts[0], 0);
  EXPECT_EQ(counts[1], 0);
}

TEST_F(ThreeUnitsTest, AllAtOnceEachUnitInARunOfItsOwn) {
  // The second unit's image write stalls: it fails, the other two go on to their end.
  bench.AddFault({Fault::Kind::Stall, [](const Urb& urb) { return urb.port == 1 && IsEepromWrite(urb); }, 0});
  ProgramRun run({"--all", "eprom", "id.iic"}, current.Path(), "all");
  ASSERT_TRUE(run.Started());
  EXPECT_EQ(run.Wait(kRunWithinMs), 1) << run.Output();
  const std::string said = run.Output();
  for (int port = 0; port < usbfsbench::kPorts; ++port) {
    const std::string name = usbfsbench::kPortPaths[port];
    // Piped: each line of a run after its unit's name; the table's row at the end.
    EXPECT_NE(said.find("[" + name + "] "), std::string::npos) << said;
    const std::string row = name + (port == 0 ? "    " : "  ") + "eprom id.iic  " +
                            (port == 1 ? "failed" : "ok    ");
    EXPECT_NE(said.find(row), std::string::npos) << row << "\n" << said;
  }
  EXPECT_NE(said.find("Firmware downloaded successfully."), std::string::npos) << said;
  EXPECT_NE(said.find("***Error: The file id.iic was not downloaded successfully."),
            std::string::npos) << said;
  const std::vector<int> counts = Reached();
  for (int count : counts) EXPECT_GT(count, 0);
  const auto heads = SavedHeads();
  EXPECT_EQ(heads[0], kIdentityImage);
  EXPECT_NE(heads[1], kIdentityImage);
  EXPECT_EQ(heads[2], kIdentityImage);
}

// A kernel driver bound to the unit's interface is set aside for the job and bound again
// after; one that cannot be set aside is said to be there, not taken for another program.
struct KernelDriverCase {
  const char* name;
  bool letsGo;
  Texts messages;
  std::string said;  // what the driver said through Diagnose
  std::string boundAfter;
};

class KernelDriverTest : public LibusbDriverTest,
                         public ::testing::WithParamInterface<KernelDriverCase> {};

TEST_P(KernelDriverTest, IsSetAsideForTheJobOrSaidToHoldTheUnit) {
  const KernelDriverCase& c = GetParam();
  ASSERT_TRUE(bench.PowerOn(FactoryUnit()));
  bench.BindKernelDriver("usbtest", c.letsGo);
  const std::string place = "the Voxalon USB at bus 1 address " + std::to_string(bench.DeviceNumber());
  std::string said;
  platform::SetDiagnosticSink([&said](const std::string& message) { said += message + "\n"; });
  WriteFile("id.iic", kIdentityImage);
  const Texts messages = UpdateEprom("id.iic");
  platform::SetDiagnosticSink(nullptr);
  EXPECT_EQ(messages, c.messages);
  EXPECT_EQ(said, c.said.empty() ? "" : "voxalon: " + place + c.said + "\n");
  EXPECT_EQ(bench.KernelDriver(), c.boundAfter);
}

INSTANTIATE_TEST_SUITE_P(
    Drivers, KernelDriverTest,
    ::testing::Values(
        KernelDriverCase{"LetsGo", true, {kEepromSuccess}, "", "usbtest"},
        KernelDriverCase{"DoesNotLetGo", false, {kNoDriver},
                         " is bound to a kernel driver that could not be set aside; nothing was "
                         "sent to it",
                         "usbtest"}),
    [](const ::testing::TestParamInfo<KernelDriverCase>& test) { return std::string(test.param.name); });

}  // namespace

int main(int argc, char** argv) {
  usbfsbench::RunUnderUmockdev(argv);
  ::testing::InitGoogleTest(&argc, argv);
  // Listing the tests (as the build does to discover them, without the sanitizer's
  // suppressions) needs no fake bus.
  if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
  theBench = new usbfsbench::UsbfsBench;
  const int result = RUN_ALL_TESTS();
  delete theBench;
  return result;
}
