/*
 * Plays scripted users against the update dialog and checks both what they were shown and what
 * reached the device. The script is queued first, because the dialog consumes it while
 * RunUpdateDialog is running. Afterwards the tests read the front end's records, the log shared by
 * both recording drivers and the global fileText, which still holds the last name used. Waits pass
 * in the fixture's virtual time, so a second of polling costs the test no real second.
 */
#include "app/iic_dialog.h"

#include <string>

#include "operations/run_state.h"
#include "app/tests/dialog_harness.h"
#include "app/tests/close_watch.h"
#include "app/tests/scripted_synthesizer.h"

namespace {

using platform::ScriptRecord;
using Kind = ScriptRecord::Kind;

// The two spaces are meant: the empty name still stands between "file" and "could".
const char* const kNotFoundEmpty = "The file  could not be found.";

class IicDialogTest : public DialogTest {};

TEST_F(IicDialogTest, StartsWithAnEmptyFocusedFieldAndEpromChosen) {
  user.PressCancel();
  EXPECT_EQ(Run(), 0);
  const auto opened = user.RecordsOf(Kind::DialogOpened);
  ASSERT_EQ(opened.size(), 1u);
  const auto focus = user.RecordsOf(Kind::FocusSet);
  ASSERT_FALSE(focus.empty());
  // Only the last focus counts; the dialog may have set it elsewhere before.
  EXPECT_EQ(focus.back().control, 200);
  const auto checks = user.RecordsOf(Kind::CheckSet);
  // Exactly one pair of settings, 201 on and then 202 off, so a second pass over the buttons would
  // fail here.
  ASSERT_EQ(checks.size(), 2u) << Explain();
  EXPECT_EQ(checks[0].control, 201);
  EXPECT_TRUE(checks[0].checked);
  EXPECT_EQ(checks[1].control, 202);
  EXPECT_FALSE(checks[1].checked);
}

TEST_F(IicDialogTest, CancelBeforeAnyPressEndsWithoutTouchingTheDevice) {
  user.PressCancel();
  EXPECT_EQ(Run(), 0);
  EXPECT_TRUE(unit.log->Events().empty()) << Explain();
  EXPECT_TRUE(user.Problems().empty()) << user.Problems();
}

TEST_F(IicDialogTest, EscapeAndCloseActAsCancel) {
  // Way 0 presses Escape and way 1 closes the window. Each way has its own front end, so the
  // single DialogEnded record counted below belongs to that way alone.
  for (int way = 0; way < 2; ++way) {
    platform::ScriptedFrontEnd person;
    platform::SetFrontEnd(&person);
    person.Type("missing.iic").PressDownLoad();
    if (way == 0) person.PressEscape(); else person.CloseWindow();
    EXPECT_EQ(RunUpdateDialog(nullptr), 0) << person.Format();
    EXPECT_EQ(person.RecordsOf(Kind::DialogEnded).size(), 1u);
    EXPECT_TRUE(person.Problems().empty()) << person.Problems();
  }
  // The log belongs to the fixture, so this one check covers both ways, including the press on a
  // missing file.
  EXPECT_TRUE(unit.log->Events().empty());
}

TEST_F(IicDialogTest, EnterActsAsDownLoad) {
  user.Type("missing.iic").PressEnter().PressCancel();
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(user.MessageTexts(),
            std::vector<std::string>{"The file missing.iic could not be found."});
}

TEST_F(IicDialogTest, EmptyFieldIsPassedOnAsAnEmptyName) {
  user.PressDownLoad().PressCancel();
  EXPECT_EQ(Run(), 0);
  // The dialog does not stop an empty field itself: the name goes on to the job and ends in the
  // ordinary message for a missing file.
  ASSERT_EQ(user.MessageTexts(), std::vector<std::string>{kNotFoundEmpty}) << Explain();
  const auto boxes = user.RecordsOf(Kind::MessageBox);
  EXPECT_EQ(boxes[0].caption, kCaption);
  EXPECT_EQ(boxes[0].type, 0u);
}

TEST_F(IicDialogTest, OnlyTheFirst255CharactersAreUsed) {
  // 260 characters are typed. The first 255 are the 250 x and "ABCDE", which is lowered to
  // "abcde"; "FGHIJ" is dropped.
  const std::string typed = std::string(250, 'x') + "ABCDEFGHIJ";
  user.Type(typed).PressDownLoad().PressCancel();
  Run();
  const std::string used = std::string(250, 'x') + "abcde";
  EXPECT_EQ(std::string(fileText), used);
  EXPECT_EQ(user.MessageTexts(),
            std::vector<std::string>{"The file " + used + " could not be found."});
}

TEST_F(IicDialogTest, OnlyCapitalLettersAreLowered) {
  // The byte 0xC4 is a capital letter in Latin-1. It must come through unchanged, so lowering by
  // locale instead of A to Z would fail here.
  user.Type("MiXeD 1-2_{}\xC4.IIC").PressDownLoad().PressCancel();
  Run();
  EXPECT_EQ(std::string(fileText), "mixed 1-2_{}\xC4.iic");
}

TEST_F(IicDialogTest, NameTypedInCapitalsOpensTheLowerCaseFile) {
  // Ten bytes are below the 12 that load records need, so this image holds only the identity and
  // fill.
  WriteImage("image.iic", 10);
  user.Type("IMAGE.IIC").PressDownLoad();
  EXPECT_EQ(Run(), 0);
  const auto texts = user.MessageTexts();
  ASSERT_FALSE(texts.empty()) << Explain();
  EXPECT_EQ(texts.back().rfind("Firmware downloaded successfully.", 0), 0u) << Explain();
}

TEST_F(IicDialogTest, ModeIsReadAfreshAtEveryPress) {
  // With the product path refusing to open, the two modes end in different messages, which shows
  // the mode each press used.
  unit.product->FailOpens(true);
  user.Type("missing.iic").PressDownLoad().CheckFlash().PressDownLoad();
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(user.MessageTexts(),
            (std::vector<std::string>{
                "The file missing.iic could not be found.",
                "***Error: Voxalon USB driver cannot be found.\n"
                "Update Eprom image before attempting flash download."}))
      << Explain();
  EXPECT_EQ(unit.generic->LastOpen().path, "") << "Update Flash never tries the generic driver";
}

TEST_F(IicDialogTest, CancelWithAFlashConnectionStopsTheThreadThenClosesTheDevice) {
  user.CheckFlash().Type("{none}").PressDownLoad().Wait(1000).PressCancel();
  EXPECT_EQ(Run(), 0);
  const auto events = unit.log->Events();
  ASSERT_FALSE(events.empty()) << Explain();
  // A close as the very last event shows that the thread sent nothing more once the device was
  // closed.
  EXPECT_EQ(events.back().kind, testdrivers::DeviceEvent::Close) << Explain();
  EXPECT_EQ(unit.log->CloseCount(), 1u);
  EXPECT_EQ(platform::testing::OpenHandleCount(), 0u)
      << "the index thread, its event and the device are all gone";
  const auto ended = user.RecordsOf(Kind::DialogEnded);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].result, 0);
}

TEST_F(IicDialogTest, CancelStopsAPollingThreadBeforeItClosesTheDevice) {
  ScriptedSynthesizer synthesizer;
  synthesizer.answersProbe = false;  // the connection stays open, and polling
  unit.product->SetAnswer(synthesizer.Answer());
  // The watch wraps the product's driver and takes over its path, so it has to be registered
  // before the dialog opens the device.
  auto watch = std::make_shared<CloseWatch>(unit.product);
  platform::RegisterDevice(kProductDevicePath, watch);
  user.CheckFlash().Type("{bootstrap}").PressDownLoad().Wait(500).PressCancel();
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(watch->Closes(), 1u) << Explain();
  EXPECT_EQ(watch->Surplus(), "");
  EXPECT_EQ(platform::testing::OpenHandleCount(), 0u);
}

TEST_F(IicDialogTest, BoxesHaveOneOkButtonButTheQuestionAndEveryBeepIsTheSimpleBeep) {
  ScriptedSynthesizer synthesizer;
  unit.product->SetAnswer(synthesizer.Answer());
  WriteFile("vxuuseng.bin", 10);
  user.CheckFlash().Type("vxuuseng.bin").PressDownLoad().AnswerNo();
  Run();
  const auto boxes = user.RecordsOf(Kind::MessageBox);
  ASSERT_EQ(boxes.size(), 3u) << Explain();
  for (const auto& box : boxes) {
    const bool question = box.text == "Would you like to download another language module?";
    // 0x44 is MB_YESNO (0x04) with MB_ICONINFORMATION (0x40); a plain box with one OK button is 0.
    EXPECT_EQ(box.type, question ? 0x44u : 0u)
        << "\"" << box.text << "\": " << (question ? "MB_YESNO | MB_ICONINFORMATION" : "MB_OK");
    EXPECT_EQ(box.caption, kCaption);
  }
  const auto beeps = user.RecordsOf(Kind::Beep);
  // Without a beep the loop below would pass having checked nothing.
  ASSERT_FALSE(beeps.empty());
  for (const auto& beep : beeps)
    EXPECT_EQ(beep.type, 0xFFFFFFFFu) << "the simple beep, at " << beep.timeNs / 1000000 << " ms";
}

}  // namespace
