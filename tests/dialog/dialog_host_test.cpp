// The dialog host driven by the scripted user: the messages a dialog procedure gets, the
// controls' behaviour, and what the script records.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/iic_dialog_template.h"
#include "platform/clock.h"
#include "platform/dialog_host.h"
#include "platform/scripted_front_end.h"
#include "platform/winapi.h"

using platform::ScriptedFrontEnd;
using platform::ScriptRecord;

namespace {

// The control ids of the edit field and the two radio buttons. The expected record strings spell
// them out as numbers, as in "text of 200" or "201 checked", so a change here must be made in
// those strings too.
constexpr int kField = 200;
constexpr int kEprom = 201;
constexpr int kFlash = 202;

struct Message {
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
};

// A dialog procedure that records what it gets. It initialises the dialog as the update
// dialog does, and ends it with 100 + id on ids 1 and 2 unless told to stay open on id 1.
struct Probe {
  std::vector<Message> messages;
  // Handles in the order the procedure looks them up: both radio buttons, then IDOK at index 2,
  // IDCANCEL at index 3 and the edit field last. Tests index into this, so the order is part of
  // the contract.
  std::vector<HWND> controlsAtInit;
  bool stayOpenOnDownLoad = false;
  // Runs inside WM_COMMAND for IDOK, while the dialog is still open. It may be left empty.
  std::function<void(HWND)> onDownLoad;
};
// A dialog procedure is a plain function with no room for a captured object, so it reaches the
// running test's Probe through this pointer. SetUp sets it and TearDown clears it; a dialog may
// run only between the two.
Probe* probe = nullptr;

INT_PTR CALLBACK ProbeProcedure(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  probe->messages.push_back({message, wParam, lParam});
  if (message == WM_INITDIALOG) {
    for (int id : {kEprom, kFlash, IDOK, IDCANCEL, kField}) probe->controlsAtInit.push_back(GetDlgItem(dialog, id));
    // RecordsTheInitialisationInOrder expects these four calls in exactly this sequence. Both
    // radio buttons are set explicitly because CheckDlgButton changes one button and leaves the
    // other alone.
    SetDlgItemTextA(dialog, kField, "");
    SetFocus(GetDlgItem(dialog, kField));
    CheckDlgButton(dialog, kEprom, BST_CHECKED);
    CheckDlgButton(dialog, kFlash, BST_UNCHECKED);
    // FALSE says the procedure has placed the focus itself. TRUE would ask for the default focus
    // control instead and undo the SetFocus above.
    return FALSE;
  }
  if (message == WM_COMMAND) {
    int id = LOWORD(wParam);
    // The callback comes before EndDialog, so it can read and change the controls of a dialog that
    // has not been told to end.
    if (id == IDOK && probe->onDownLoad) probe->onDownLoad(dialog);
    // IDOK gives 101 and IDCANCEL 102, which keeps these results apart from the -1 of a dialog
    // that could not be opened and the 0 one test passes itself.
    if (id == IDCANCEL || (id == IDOK && !probe->stayOpenOnDownLoad)) EndDialog(dialog, 100 + id);
  }
  return TRUE;  // ignored for WM_COMMAND; the host must not act on it
}

class DialogHost : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterIicDialogTemplate();
    probe = &p;
    platform::SetFrontEnd(&user);
  }
  void TearDown() override {
    // The host holds a bare pointer to the fixture's front end, so it is detached before the
    // fixture's members are destroyed.
    platform::SetFrontEnd(nullptr);
    probe = nullptr;
  }
  // Returns when the dialog has ended, so the script steps and the probe's settings must be in
  // place before the call.
  INT_PTR Run(LPARAM parameter = 0) {
    return DialogBoxParamA(nullptr, "IicDialog", nullptr, ProbeProcedure, parameter);
  }
  // The WM_COMMAND messages other than the edit control's change notices.
  std::vector<Message> Commands() const {
    std::vector<Message> commands;
    for (const Message& m : p.messages) {
      // The high word of wParam is the notification code. Text changes in the field also arrive as
      // WM_COMMAND and would upset the counts of button commands.
      if (m.message == WM_COMMAND && HIWORD(m.wParam) != EN_CHANGE) commands.push_back(m);
    }
    return commands;
  }

  // Declared ahead of the front end, so it is constructed before it and destroyed after it.
  platform::VirtualTime vt;  // the record's times are exact
  Probe p;
  ScriptedFrontEnd user;
};

TEST_F(DialogHost, InitDialogComesFirstWithTheFocusControlAndTheParameter) {
  user.PressCancel();
  EXPECT_EQ(Run(0x1234), 102);
  ASSERT_FALSE(p.messages.empty());
  EXPECT_EQ(p.messages[0].message, WM_INITDIALOG);
  // The first tab stop, "DownLoad", is the control Windows offers for the focus.
  EXPECT_EQ(reinterpret_cast<HWND>(p.messages[0].wParam), p.controlsAtInit[2]);
  EXPECT_EQ(p.messages[0].lParam, 0x1234);
  std::vector<HWND> handles = p.controlsAtInit;
  // Compares each handle with those before it, ten pairs for five controls, so two controls
  // sharing a window would be caught.
  for (std::size_t i = 0; i < handles.size(); ++i) {
    EXPECT_NE(handles[i], nullptr);
    for (std::size_t j = 0; j < i; ++j) EXPECT_NE(handles[i], handles[j]);
  }
  EXPECT_EQ(user.Problems(), "") << user.Format();
}

// One user action and the command it must lead to. The act function queues the step on the script;
// nothing happens until the dialog runs.
struct CommandCase {
  const char* name;
  std::function<void(ScriptedFrontEnd&)> act;
  int id;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the same namespace as
// CommandCase. It makes a failure show the case's name.
void PrintTo(const CommandCase& c, std::ostream* out) { *out << c.name; }

class DialogCommands : public DialogHost, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(DialogCommands, UserActionBecomesWmCommandWithTheButtonsIdAndWindow) {
  GetParam().act(user);
  INT_PTR result = Run();
  std::vector<Message> commands = Commands();
  ASSERT_EQ(commands.size(), 1u) << user.Format();
  EXPECT_EQ(LOWORD(commands[0].wParam), GetParam().id);
  EXPECT_EQ(HIWORD(commands[0].wParam), BN_CLICKED);
  // Positions of IDOK and IDCANCEL in controlsAtInit. Enter, Escape and closing the window must
  // also carry the matching button's handle, though no button was clicked.
  int index = GetParam().id == IDOK ? 2 : 3;
  EXPECT_EQ(reinterpret_cast<HWND>(commands[0].lParam), p.controlsAtInit[index]);
  EXPECT_EQ(result, 100 + GetParam().id);
  EXPECT_EQ(user.Problems(), "") << user.Format();
}

INSTANTIATE_TEST_SUITE_P(
    Actions, DialogCommands,
    ::testing::Values(CommandCase{"DownLoad", [](ScriptedFrontEnd& u) { u.PressDownLoad(); }, IDOK},
                      CommandCase{"Cancel", [](ScriptedFrontEnd& u) { u.PressCancel(); }, IDCANCEL},
                      CommandCase{"Enter", [](ScriptedFrontEnd& u) { u.PressEnter(); }, IDOK},
                      CommandCase{"Escape", [](ScriptedFrontEnd& u) { u.PressEscape(); }, IDCANCEL},
                      CommandCase{"Close", [](ScriptedFrontEnd& u) { u.CloseWindow(); }, IDCANCEL}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

TEST_F(DialogHost, ClickingARadioButtonClearsTheOtherButCheckDlgButtonSetsOnlyOne) {
  std::vector<std::pair<bool, bool>> seen;
  p.stayOpenOnDownLoad = true;
  p.onDownLoad = [&](HWND dialog) {
    // The four presses read, in turn, the initial state, the state after Flash is clicked, and the
    // state after Eprom and then Flash are clicked, which is Flash alone again. The third press
    // then checks Eprom from code without clearing Flash, so the fourth sees both checked.
    seen.emplace_back(IsDlgButtonChecked(dialog, kEprom) != 0, IsDlgButtonChecked(dialog, kFlash) != 0);
    if (seen.size() == 3) CheckDlgButton(dialog, kEprom, BST_CHECKED);
  };
  user.PressDownLoad().CheckFlash().PressDownLoad().CheckEprom().CheckFlash().PressDownLoad().PressDownLoad().PressCancel();
  Run();
  EXPECT_EQ(seen, (std::vector<std::pair<bool, bool>>{{true, false}, {false, true}, {false, true}, {true, true}}));
  EXPECT_EQ(user.Problems(), "") << user.Format();
}

TEST_F(DialogHost, GetDlgItemTextCutsToTheBufferAndAlwaysTerminates) {
  std::string typed(300, 'x');
  // Marks the cut for a 256-byte buffer: 255 characters fit beside the terminator, so index 254 is
  // the last one kept and the 'F' at 255 must be dropped.
  typed[254] = 'E';
  typed[255] = 'F';
  struct Read {
    int size;
    UINT count;
    std::string text;
  };
  std::vector<Read> reads;
  p.onDownLoad = [&](HWND dialog) {
    // Size 1 has room for the terminator alone, 2 for one character, 301 fits the 300 characters
    // exactly, and 400 leaves space over.
    for (int size : {256, 1, 2, 301, 400}) {
      // One byte more than the call is told about. It must still hold '#' afterwards, which shows
      // that nothing was written past the stated size.
      std::vector<char> buffer(size + 1, '#');
      UINT count = GetDlgItemTextA(dialog, kField, buffer.data(), size);
      reads.push_back({size, count, std::string(buffer.data())});
      EXPECT_EQ(buffer[size], '#') << "wrote past a buffer of " << size;
    }
  };
  user.Type(typed).PressDownLoad();
  Run();
  ASSERT_EQ(reads.size(), 5u);
  EXPECT_EQ(reads[0].count, 255u);
  EXPECT_EQ(reads[0].text, typed.substr(0, 255));
  EXPECT_EQ(reads[0].text.back(), 'E');
  EXPECT_EQ(reads[1].count, 0u);
  EXPECT_EQ(reads[1].text, "");
  EXPECT_EQ(reads[2].text, "x");
  EXPECT_EQ(reads[3].text, typed);
  EXPECT_EQ(reads[4].count, 300u);
}

TEST_F(DialogHost, TypingReplacesTheFieldAndTheProcedureSetsItOnlyWhenItSaysSo) {
  std::vector<std::string> texts;
  p.stayOpenOnDownLoad = true;
  p.onDownLoad = [&](HWND dialog) {
    char buffer[256];
    GetDlgItemTextA(dialog, kField, buffer, sizeof buffer);
    texts.push_back(buffer);
    SetDlgItemTextA(dialog, kField, "");
  };
  user.Type("first").PressDownLoad().Type("Second").PressDownLoad().PressCancel();
  Run();
  EXPECT_EQ(texts, (std::vector<std::string>{"first", "Second"}));
  std::vector<std::string> set;
  for (const ScriptRecord& r : user.RecordsOf(ScriptRecord::Kind::TextSet)) set.push_back(r.text);
  // One set comes from WM_INITDIALOG and one from each of the two presses. The typed texts are
  // absent because typing is not recorded as TextSet.
  EXPECT_EQ(set, (std::vector<std::string>{"", "", ""}));
}

TEST_F(DialogHost, RecordsTheInitialisationInOrder) {
  user.PressCancel();
  Run();
  std::vector<std::string> lines;
  for (const ScriptRecord& r : user.Records()) lines.push_back(r.ToString());
  // The "opened" line follows the initialisation lines, so the record shows the dialog as open
  // once WM_INITDIALOG has been handled.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[0 ms] text of 200 set to \"\"",
                       "[0 ms] focus on 200",
                       "[0 ms] 201 checked",
                       "[0 ms] 202 unchecked",
                       "[0 ms] dialog \"IicDialog\" opened",
                       "[0 ms] user: click 2",
                       "[0 ms] dialog ended with 102",
                   }));
}

TEST_F(DialogHost, FieldStateIsReadableWhileTheDialogIsOpen) {
  std::optional<platform::DialogSnapshot> during;
  // The snapshot has to be taken inside the callback, since ActiveDialog is empty again after the
  // dialog ends.
  p.onDownLoad = [&](HWND) { during = platform::ActiveDialog(); };
  user.Type("vxuuseng.bin").CheckFlash().PressDownLoad();
  Run();
  ASSERT_TRUE(during.has_value());
  EXPECT_EQ(during->caption, "Voxalon USB Firmware Update Utility");
  EXPECT_EQ(during->Text(kField), "vxuuseng.bin");
  EXPECT_FALSE(during->Checked(kEprom));
  EXPECT_TRUE(during->Checked(kFlash));
  EXPECT_EQ(during->focusId, IDOK);  // the click moved it to the button
  EXPECT_FALSE(platform::ActiveDialog().has_value());
}

TEST_F(DialogHost, UnknownTemplateOrNoFrontEndGivesMinusOne) {
  // SetUp has installed a front end, so this call fails on the name alone. The next one uses a
  // known name and fails for want of a front end. In neither case may the procedure be called.
  EXPECT_EQ(DialogBoxParamA(nullptr, "OtherDialog", nullptr, ProbeProcedure, 0), -1);
  platform::SetFrontEnd(nullptr);
  EXPECT_EQ(Run(), -1);
  EXPECT_TRUE(p.messages.empty());
}

TEST_F(DialogHost, EndDialogTakesEffectOnlyOnceTheProcedureHasReturned) {
  p.onDownLoad = [&](HWND dialog) {
    EndDialog(dialog, 0);
    SetDlgItemTextA(dialog, kField, "after");
  };
  user.PressDownLoad();
  // Keeps the probe from calling EndDialog with 101 after the callback has already ended the
  // dialog with 0. Setting it after the step is queued is fine, as it is read during Run.
  p.stayOpenOnDownLoad = true;
  EXPECT_EQ(Run(), 0);
  std::vector<ScriptRecord> all = user.Records();
  ASSERT_GE(all.size(), 2u);
  // The text set after EndDialog is still recorded, ahead of the line for the end.
  EXPECT_EQ(all[all.size() - 2].ToString(), "[0 ms] text of 200 set to \"after\"");
  EXPECT_EQ(all.back().ToString(), "[0 ms] dialog ended with 0");
}

TEST_F(DialogHost, ScriptThatRunsOutEndsTheLoopVisibly) {
  p.stayOpenOnDownLoad = true;
  user.PressDownLoad();
  // The single press leaves the dialog open with no step left. The host must return this value
  // rather than wait for input that cannot come.
  EXPECT_EQ(Run(), platform::kScriptExhausted);
  EXPECT_NE(user.Problems().find("SCRIPT EXHAUSTED"), std::string::npos) << user.Problems();
}

TEST_F(DialogHost, MessageBoxesAndBeepsAreRecordedWithVirtualTimeAndAnswersGoInOrder) {
  std::vector<int> answers;
  p.stayOpenOnDownLoad = true;
  p.onDownLoad = [&](HWND dialog) {
    // Moves the virtual clock from 0 to 200 ms, the time stamped on the beep and the boxes. The
    // scripted wait of 1000 ms then brings it to 1200 for the Cancel click.
    Sleep(200);
    MessageBeep(0xFFFFFFFF);
    // An MB_OK box answers IDOK without using up a scripted answer, so the queued Yes is still
    // there for the first question and the No for the second.
    answers.push_back(MessageBoxA(dialog, "Done.", "Voxalon USB Firmware Download Utility", MB_OK));
    answers.push_back(MessageBoxA(dialog, "Another?", "Voxalon USB Firmware Download Utility", MB_YESNO | MB_ICONINFORMATION));
    answers.push_back(MessageBoxA(dialog, "Again?", "Voxalon USB Firmware Download Utility", MB_YESNO | MB_ICONINFORMATION));
  };
  user.AnswerYes().AnswerNo().PressDownLoad().Wait(1000).PressCancel();
  Run();
  EXPECT_EQ(answers, (std::vector<int>{IDOK, IDYES, IDNO}));
  std::vector<std::string> lines;
  for (const ScriptRecord& r : user.Records()) {
    // Leaves out what the probe's initialisation records, which another test checks.
    if (r.kind != ScriptRecord::Kind::TextSet && r.kind != ScriptRecord::Kind::CheckSet &&
        r.kind != ScriptRecord::Kind::FocusSet) {
      lines.push_back(r.ToString());
    }
  }
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[0 ms] dialog \"IicDialog\" opened",
                       "[0 ms] user: click 1",
                       "[200 ms] beep 0xFFFFFFFF",
                       "[200 ms] message box \"Done.\" caption \"Voxalon USB Firmware Download Utility\" type 0x0 -> IDOK",
                       "[200 ms] message box \"Another?\" caption \"Voxalon USB Firmware Download Utility\" type 0x44 -> IDYES",
                       "[200 ms] message box \"Again?\" caption \"Voxalon USB Firmware Download Utility\" type 0x44 -> IDNO",
                       "[200 ms] user: wait 1000 ms",
                       "[1200 ms] user: click 2",
                       "[1200 ms] dialog ended with 102",
                   }));
  EXPECT_EQ(user.Problems(), "");
}

TEST_F(DialogHost, ARegisteredNameKeepsItsFirstTemplate) {
  const platform::DialogTemplate* first = platform::FindDialogTemplate("IicDialog");
  ASSERT_NE(first, nullptr);
  platform::DialogTemplate other = *first;
  // Differs from the registered name in case alone, and names are matched without regard to case,
  // so the registration is refused and the lookup still returns the first template's address.
  other.name = "iicdialog";
  other.caption = "Another";
  EXPECT_FALSE(platform::RegisterDialogTemplate(other));
  EXPECT_EQ(platform::FindDialogTemplate("IICDIALOG"), first);
  EXPECT_STREQ(first->caption, "Voxalon USB Firmware Update Utility");
}

// The script finds the field and the radio buttons in the open dialog; a dialog without them
// makes those steps script errors, never clicks on some other control.
TEST_F(DialogHost, StepsNamingControlsTheDialogLacksAreScriptErrors) {
  // Registered under its own name, so the template the other tests use is untouched. Its one
  // control is the Cancel button.
  platform::RegisterDialogTemplate({"ButtonsOnly", "Buttons", 0, 0, 100, 40, 0x80C800C0,
                                    "MS Sans Serif", 8,
                                    {{IDCANCEL, platform::ControlKind::PushButton, "Cancel", 10,
                                      10, 50, 14, 0x50010000}}});
  user.Type("x").CheckEprom().CheckFlash().PressCancel();
  // The three failed steps do not stop the script: it goes on to Cancel, which ends the dialog
  // with 102.
  EXPECT_EQ(DialogBoxParamA(nullptr, "ButtonsOnly", nullptr, ProbeProcedure, 0), 100 + IDCANCEL);
  const std::string problems = user.Problems();
  for (const char* expected : {"the dialog has no edit field for: type \"x\" into the edit field",
                               "the dialog has no first radio button for: click the first radio button",
                               "the dialog has no second radio button for: click the second radio button"}) {
    EXPECT_NE(problems.find(expected), std::string::npos) << problems;
  }
  // The one command is Cancel's; the failed steps sent none.
  EXPECT_EQ(Commands().size(), 1u);
}

TEST_F(DialogHost, QuestionWithNoAnswerLeftIsAScriptErrorAndUnusedStepsAreListed) {
  int answer = 0;
  // With no answer queued the question gets IDNO and the error is noted. The probe then ends the
  // dialog with 101, so the Cancel step is never reached and is listed as unused.
  p.onDownLoad = [&](HWND dialog) { answer = MessageBoxA(dialog, "Another?", "c", MB_YESNO | MB_ICONINFORMATION); };
  user.PressDownLoad().PressCancel();
  Run();
  EXPECT_EQ(answer, IDNO);
  std::string problems = user.Problems();
  EXPECT_NE(problems.find("SCRIPT ERROR: a Yes/No question with no scripted answer left"), std::string::npos) << problems;
  EXPECT_NE(problems.find("unused script step: click 2"), std::string::npos) << problems;
}

TEST_F(DialogHost, MessageBoxDisablesTheDialogUntilAnswered) {
  // Looks at the dialog's enabled flag from inside the box call, the one moment it should be off,
  // then hands over to the normal scripted answer.
  struct Watching : ScriptedFrontEnd {
    int MessageBox(const std::string& text, const std::string& caption, UINT type) override {
      enabledDuring = platform::ActiveDialog()->enabled;
      return ScriptedFrontEnd::MessageBox(text, caption, type);
    }
    // Starts as the opposite of the expected value, as enabledAfter does, so the test fails if the
    // box or the callback never runs.
    bool enabledDuring = true;
  } watching;
  // Takes the place of the fixture's front end, so the steps must be queued on this object and not
  // on user.
  platform::SetFrontEnd(&watching);
  bool enabledAfter = false;
  p.onDownLoad = [&](HWND dialog) {
    MessageBoxA(dialog, "x", "c", MB_OK);
    enabledAfter = platform::ActiveDialog()->enabled;
  };
  watching.PressDownLoad();
  Run();
  EXPECT_FALSE(watching.enabledDuring);
  EXPECT_TRUE(enabledAfter);
}

}  // namespace
