// A dry run over the recording drivers: every check runs, the device is opened where a real
// run would open it, and no request at all reaches the unit.
#include <functional>
#include <string>

#include "app/tests/dialog_harness.h"
#include "operations/run_state.h"

namespace {

using Texts = std::vector<std::string>;

// One row scripts a dialog session and lists what it must leave behind. The test lays out the same
// files whatever the row, so a row picks its situation by the name it types and by whether the
// product driver opens.
struct DryRunCase {
  const char* name;
  std::function<void(platform::ScriptedFrontEnd&)> presses;
  // False makes the product driver's opens fail: the EEPROM job then goes on to the generic
  // driver, while a flash job ends with NoUnit.
  bool productOpens;
  PressOutcome outcome;  // of the last press
  const char* device;    // the last press's, or null
  // Closes are held to the same number. Two presses that both reach the device make 2, as in
  // BootstrapThenBootMonitor.
  std::size_t opens;
  Texts messages;
  // The two mode flags move although no request is sent, because a later press in the same run is
  // judged by them.
  bool bootstrapAfter;
  bool flashStartedAfter;
};

// GoogleTest finds this by argument lookup and prints the row's name on failure; without it the
// struct would be dumped as raw bytes.
void PrintTo(const DryRunCase& c, std::ostream* out) { *out << c.name; }

class DryRunTest : public DialogTest, public ::testing::WithParamInterface<DryRunCase> {
 protected:
  // The flag is set after the base's SetUp, so nothing the base prepares can undo it.
  void SetUp() override {
    DialogTest::SetUp();
    dryRun = true;
  }
  // The flag outlives the fixture object, so it is cleared here; a later test in the same process
  // would otherwise send nothing.
  void TearDown() override {
    dryRun = false;
    DialogTest::TearDown();
  }
};

TEST_P(DryRunTest, SendsNoRequestAndStopsWhereTheFirstWouldGo) {
  const DryRunCase& c = GetParam();
  // Rows depend on these files: a bootable image, one with a wrong first byte, a module and the
  // boot monitor. The module vxugermn.bin is left out on purpose, for the row that expects it
  // missing.
  WriteImage("boot.iic", 300);
  WriteBytes("bad.iic", {0x42, 0x00});
  WriteFile("vxuuseng.bin", 700);
  WriteFile("bootmon.bin", 100);
  if (!c.productOpens) unit.product->FailOpens(true);
  c.presses(user);
  // Cleared first, so that an outcome left by an earlier run cannot pass for this one's.
  pressOutcome = PressOutcome::None;
  EXPECT_EQ(Run(), 0);
  EXPECT_TRUE(unit.log->Requests().empty()) << "nothing may reach the unit:\n" << Explain();
  EXPECT_EQ(unit.log->OpenCount(), c.opens) << Explain();
  EXPECT_EQ(unit.log->CloseCount(), c.opens) << "every open is closed again:\n" << Explain();
  EXPECT_EQ(pressOutcome, c.outcome);
  // EXPECT_STREQ tells a null pointer from an empty string, so both sides turn null into "" before
  // they are compared.
  EXPECT_STREQ(dryRunDevice ? dryRunDevice : "", c.device ? c.device : "");
  EXPECT_EQ(user.MessageTexts(), c.messages);
  EXPECT_EQ(bootstrapMode, c.bootstrapAfter);
  EXPECT_EQ(flashStarted, c.flashStartedAfter);
  EXPECT_TRUE(user.Problems().empty()) << user.Problems();
}

// With the escapes resolved this reads \\.\dadar-0, the form in which the recorded device path is
// compared.
const char* const kProduct = "\\\\.\\dadar-0";
const char* const kGeneric = "\\\\.\\ezusb-0";

INSTANTIATE_TEST_SUITE_P(
    EveryJob, DryRunTest,
    ::testing::Values(
        DryRunCase{"EepromThroughTheProductDriver",
                   [](auto& u) { u.Type("boot.iic").PressDownLoad(); }, true,
                   PressOutcome::DryRun, kProduct, 1, {}, false, false},
        DryRunCase{"EepromThroughTheGenericDriver",
                   [](auto& u) { u.Type("boot.iic").PressDownLoad(); }, false,
                   PressOutcome::DryRun, kGeneric, 1, {}, false, false},
        DryRunCase{"EepromImageRefusedBeforeTheOpen",
                   [](auto& u) { u.Type("bad.iic").PressDownLoad().PressCancel(); }, true,
                   PressOutcome::Refused, nullptr, 0,
                   {"***Error: The file bad.iic was not downloaded successfully.",
                    "***Error: The file bad.iic is no boot image: its first byte is 0x42, not "
                    "0xB0 or 0xB2, so the controller would not boot from it.\nNothing was "
                    "written."},
                   false, false},
        DryRunCase{"Module",
                   [](auto& u) { u.CheckFlash().Type("vxuuseng.bin").PressDownLoad().PressCancel(); },
                   true, PressOutcome::DryRun, kProduct, 1, {}, false, true},
        DryRunCase{"MissingModuleRefusedAsARealRunWould",
                   [](auto& u) { u.CheckFlash().Type("vxugermn.bin").PressDownLoad().PressCancel(); },
                   true, PressOutcome::Refused, kProduct, 1,
                   {"The file vxugermn.bin could not be found."}, false, false},
        DryRunCase{"BootMonitorOnlyAfterBootstrap",
                   [](auto& u) { u.CheckFlash().Type("bootmon.bin").PressDownLoad().PressCancel(); },
                   true, PressOutcome::Refused, kProduct, 1,
                   {"***Error: Bootmon.bin file may only be downloaded while in bootstrap mode."},
                   false, false},
        DryRunCase{"BootstrapThenBootMonitor",
                   [](auto& u) {
                     // The second press is accepted because the first, though dry, set bootstrap
                     // mode; the row before shows the same file refused without it. Both presses
                     // open the device, hence 2 opens.
                     u.CheckFlash().Type("{bootstrap}").PressDownLoad().Type("bootmon.bin")
                         .PressDownLoad().PressCancel();
                   },
                   true, PressOutcome::DryRun, kProduct, 2, {}, true, true},
        DryRunCase{"Normal",
                   [](auto& u) { u.CheckFlash().Type("{normal}").PressDownLoad().PressCancel(); },
                   true, PressOutcome::DryRun, kProduct, 1, {}, false, false},
        DryRunCase{"ResetLiftsBootstrap",
                   [](auto& u) {
                     // The reset must clear the mode that the first press set, so bootstrap mode
                     // is expected false although it was true between the presses.
                     u.CheckFlash().Type("{bootstrap}").PressDownLoad().Type("{reset}")
                         .PressDownLoad().PressCancel();
                   },
                   true, PressOutcome::DryRun, kProduct, 2, {}, false, false},
        DryRunCase{"Leave",
                   [](auto& u) { u.CheckFlash().Type("{leave}").PressDownLoad().PressCancel(); },
                   true, PressOutcome::DryRun, kProduct, 1, {}, false, false},
        DryRunCase{"NoUnitForFlash",
                   [](auto& u) { u.CheckFlash().Type("{reset}").PressDownLoad(); }, false,
                   PressOutcome::NoUnit, nullptr, 0,
                   {"***Error: Voxalon USB driver cannot be found.\nUpdate Eprom image before "
                    "attempting flash download."},
                   false, false}),
    [](const ::testing::TestParamInfo<DryRunCase>& param) { return std::string(param.param.name); });

}  // namespace
