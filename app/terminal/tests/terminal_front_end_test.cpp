// The terminal front end against a fake terminal: keys go in as the bytes a terminal sends,
// and what comes out is played on a small screen model, so the checks read the screen a person
// would see.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/iic_dialog_template.h"
#include "app/terminal/terminal_front_end.h"
#include "operations/run_state.h"
#include "platform/diagnostics.h"

namespace {

// Bytes queued in a fake terminal go through the real key reading, dialog and drawing code, and
// the bytes written back are parsed into a grid of cells that the checks read. A blocking read
// saves a copy of that grid in `seen`, so the index of a saved screen counts the waits for the
// user, while states inside a running press are read from `model` by the `onDownLoad` handler. A
// dialog procedure records its presses in a list shared by the tests, and the fixtures reset that
// shared state before a run. Keys are queued first and then the dialog runs until they are used
// up, which closes it. Later tests call the key reader, the line wrapping and the screen encoder
// directly, without a dialog.
constexpr int kPause = -100;  // in the key queue: a moment with no bytes
// Both marks are negative because Keys() queues bytes as unsigned values from 0 to 255, so no
// typed byte can be mistaken for one of them.
constexpr int kFire = -101;   // in the key queue: onFire runs while the program waits

// Plays the bytes the front end writes: cursor moves, clears, attributes, the bell.
class ScreenModel {
 public:
  ScreenModel(int width, int height) : screen_(width, height) {}
  // Parser state lives in the members, so an escape sequence may be split over two calls and still
  // be understood.
  void Feed(const std::string& bytes) {
    for (char c : bytes) Step(c);
  }
  const Screen& Shown() const { return screen_; }
  int Bells() const { return bells_; }

 private:
  void Step(char c) {
    if (inSequence_) {
      // A byte from 0x40 to 0x7E ends the sequence. The "[" right after the escape lies in that
      // range too but only introduces the parameters, so it is excepted here and dropped below.
      // For "\x1b[3;1H" the sequence collected is "3;1" and the final byte is H.
      if (c >= 0x40 && c <= 0x7E && !(sequence_.empty() && c == '[')) {
        Apply(c);
        inSequence_ = false;
      } else if (c != '[' || !sequence_.empty()) {
        sequence_ += c;
      }
      return;
    }
    if (c == '\x1b') {
      inSequence_ = true;
      sequence_.clear();
    } else if (c == '\a') {
      ++bells_;
    } else {
      // One byte fills one cell, and the column moves on without wrapping at the edge. Line feeds
      // and carriage returns get no special treatment, so the model expects rows to be reached by
      // cursor moves.
      screen_.Put(row_, col_++, std::string(1, c), attr_);
    }
  }
  void Apply(char final) {
    std::vector<int> numbers;
    std::string number;
    const bool privateMode = !sequence_.empty() && sequence_[0] == '?';
    // The added ";" flushes the last number through the same branch as the others. It also means
    // that an empty sequence yields one 0, so `numbers[0]` exists for the tests below. "?25" loses
    // its mark first and gives 25.
    for (char c : (privateMode ? sequence_.substr(1) : sequence_) + ";") {
      if (c == ';') {
        numbers.push_back(number.empty() ? 0 : std::stoi(number));
        number.clear();
      } else {
        number += c;
      }
    }
    if (final == 'H') {
      // Terminal positions count from 1 and the grid from 0. A missing or zero parameter means the
      // first row or column, so "3;1" becomes row 2, column 0, and a bare H becomes 0, 0.
      row_ = numbers.size() > 0 && numbers[0] > 0 ? numbers[0] - 1 : 0;
      col_ = numbers.size() > 1 && numbers[1] > 0 ? numbers[1] - 1 : 0;
      screen_.cursorRow = row_;
      screen_.cursorCol = col_;
    } else if (final == 'J' && numbers[0] == 2) {
      // Clearing replaces the whole grid, but the write position and the current attribute stay as
      // they were, as on a real terminal.
      screen_ = Screen(screen_.Width(), screen_.Height());
    } else if (final == 'm') {
      // The model holds a single attribute, so the last number wins: "0;7" ends as Reverse. A
      // number other than 7, 1 or 2, including 0, sets Plain.
      for (int n : numbers) attr_ = n == 7 ? Attr::Reverse : n == 1 ? Attr::Bold : n == 2 ? Attr::Dim : Attr::Plain;
    } else if ((final == 'h' || final == 'l') && privateMode && numbers[0] == 25) {
      // Private mode 25 is the cursor's visibility: h shows it and l hides it.
      screen_.cursorVisible = final == 'h';
    }
  }

  Screen screen_;
  int row_ = 0, col_ = 0;
  Attr attr_ = Attr::Plain;
  bool inSequence_ = false;
  std::string sequence_;
  int bells_ = 0;
};

// A terminal with a scripted user. Input is a queue of bytes and marks, output goes straight into
// the screen model, and an emptied queue reads as a lost terminal, so a test cannot hang waiting
// for keys.
class FakeTerminal : public Terminal {
 public:
  void Keys(const std::string& bytes) {
    // Going through unsigned char keeps bytes from 0x80 up positive; a plain char may be signed,
    // and 0xC3 would then arrive as a negative number.
    for (char c : bytes) input_.push_back(static_cast<unsigned char>(c));
  }
  void Pause() { input_.push_back(kPause); }
  void Fire() { input_.push_back(kFire); }

  int Read(int timeoutMs) override {
    // Each time the program waits for the user, the screen is what the user looks at.
    if (timeoutMs < 0) seen.push_back(model.Shown());
    while (!input_.empty()) {
      // The wake flag is looked at before every queued item, so a wake raised by onFire is
      // returned ahead of the next key. It is looked at only while something is queued, so a test
      // that calls Fire() must queue a key after it. The exchange clears the flag, so one wake is
      // reported once.
      if (woken_.exchange(false)) return kWake;
      const int next = input_.front();
      if (next == kFire) {
        input_.pop_front();
        if (onFire) onFire();
        continue;
      }
      // A look at what is there now (0 ms) stops at a pause and leaves it to come.
      if (next == kPause && timeoutMs == 0) return kTimeout;
      input_.pop_front();
      // A pause met by a blocking read is skipped, since the user simply takes longer. A read with
      // a positive limit uses the pause up as its timeout, which is how a lone Escape is told from
      // the start of a sequence.
      if (next != kPause) return next;
      if (timeoutMs >= 0) return kTimeout;
    }
    return kEnd;
  }
  void Write(const std::string& bytes) override { model.Feed(bytes); }
  void Wake() override { woken_ = true; }
  int Width() override { return width; }
  int Height() override { return height; }

  // These are only what the program is told. The model below keeps its 80 by 24 cells, so a test
  // can claim a smaller terminal without resizing the grid.
  int width = 80;
  int height = 24;
  ScreenModel model{80, 24};
  std::vector<Screen> seen;
  std::function<void()> onFire;

 private:
  std::deque<int> input_;
  // Atomic because a diagnostic may come from another thread while the dialog's thread is in
  // Read().
  std::atomic<bool> woken_{false};
};

// A stand-in for the dialog procedure: it starts as the real one does and records each press.
std::vector<std::string> presses;
// Runs inside a press, after it has been recorded. It outlives a single test and usually captures
// that test's locals by reference, so the fixture clears it both before and after.
std::function<void(HWND)> onDownLoad;

// Follows the Win32 convention that FALSE from WM_INITDIALOG keeps the focus the procedure has set
// itself, here the file field.
INT_PTR CALLBACK RecordingProc(HWND dialog, UINT message, WPARAM wParam, LPARAM) {
  if (message == WM_INITDIALOG) {
    SetDlgItemTextA(dialog, kFileField, "");
    SetFocus(GetDlgItem(dialog, kFileField));
    CheckDlgButton(dialog, kEpromButton, BST_CHECKED);
    CheckDlgButton(dialog, kFlashButton, BST_UNCHECKED);
  } else if (message == WM_COMMAND && LOWORD(wParam) == IDOK) {
    char text[256];
    GetDlgItemTextA(dialog, kFileField, text, sizeof text);
    // The text and the mode are read at the moment of the press and stored before the handler
    // runs, so a handler that clears the field or ends the dialog does not change what was
    // recorded. An empty name leaves two blanks in a row: "DownLoad  eprom".
    presses.push_back(std::string("DownLoad ") + text + (IsDlgButtonChecked(dialog, kFlashButton) ? " flash" : " eprom"));
    if (onDownLoad) onDownLoad(dialog);
  } else if (message == WM_COMMAND && LOWORD(wParam) == IDCANCEL) {
    presses.push_back("Cancel");
    // The 0 given here is what Run() returns when the dialog was closed by Cancel, whichever key
    // led to it.
    EndDialog(dialog, 0);
  }
  return FALSE;
}

class TerminalDialog : public ::testing::Test {
 protected:
  void SetUp() override {
    onDownLoad = nullptr;
    Fresh();
  }
  // A new terminal and front end, for the next case of a table.
  void Fresh() {
    RegisterIicDialogTemplate();
    presses.clear();
    // This flag is global to the program. A case that leaves it set would make the next one start
    // as if interrupted.
    interruptRequested = false;
    terminal = std::make_unique<FakeTerminal>();
    // The front end keeps a reference to the terminal, so the two are always replaced as a pair,
    // and the platform is pointed at the new one before a dialog can run. `onDownLoad` is left
    // alone, which lets a table test set it once for all its cases.
    frontEnd = std::make_unique<TerminalFrontEnd>(*terminal);
    platform::SetFrontEnd(frontEnd.get());
  }
  void TearDown() override {
    // The platform's pointer is withdrawn while the front end still exists; the fixture's members
    // are destroyed only after this.
    platform::SetFrontEnd(nullptr);
    onDownLoad = nullptr;
  }
  // Runs the dialog until the keys run out (which closes it, as a lost terminal does).
  INT_PTR Run() { return DialogBoxParamA(nullptr, "IicDialog", nullptr, RecordingProc, 0); }
  // One press per line, in order, so a single comparison checks the number, order and content of
  // the presses. Most expectations end in "Cancel" because running out of keys closes the dialog
  // through that button.
  std::string Presses() const {
    std::string all;
    for (const std::string& press : presses) all += press + "\n";
    return all;
  }
  // Usually the wait at which the keys ran out, and so the state after the last key. The vector is
  // empty before Run(), so this may be called only afterwards.
  const Screen& LastSeen() const { return terminal->seen.back(); }

  std::unique_ptr<FakeTerminal> terminal;
  std::unique_ptr<TerminalFrontEnd> frontEnd;
};


// Alt with a letter arrives as an escape followed by the letter. Those literals are written in two
// pieces because a hex escape takes in all the hex digits that follow, and "\x1be" would be read
// as one number.
const std::string kTab = "\t", kBackTab = "\x1b[Z", kLeft = "\x1b[D", kRight = "\x1b[C", kHome = "\x1b[H",
                  kEnd = "\x1b[F", kDelete = "\x1b[3~", kBackspace = "\x7f", kUp = "\x1b[A", kDown = "\x1b[B",
                  kAltE = "\x1b" "e", kAltF = "\x1b" "f", kEnter = "\r", kCtrlC = "\x03";

// Both ends are included, and each row gets a line break, the last one too.
std::string Rows(const Screen& screen, int first, int last) {
  std::string text;
  for (int row = first; row <= last; ++row) text += screen.Row(row) + "\n";
  return text;
}

TEST_F(TerminalDialog, OpensLaidOutFromTheTemplateWithTheFocusInTheField) {
  Run();
  // With no keys queued the very first wait ends the run, so the front screen shows the dialog
  // untouched.
  const Screen& screen = terminal->seen.front();
  EXPECT_EQ(Rows(screen, 0, kWindowRows - 1),
            "+------------------------------------------------------------------------+\n"
            "| Voxalon USB Firmware Update Utility                                [x] |\n"
            "+------------------------------------------------------------------------+\n"
            "|                                                                        |\n"
            "|           File to download:   [                                ]       |\n"
            "|                                                                        |\n"
            "|                                                                        |\n"
            "|                    (*) Update Eprom                                    |\n"
            "|                                                                        |\n"
            "|                    ( ) Update Flash                                    |\n"
            "|                                                                        |\n"
            "|                                                                        |\n"
            "|                [ DownLoad  ]               [  Cancel   ]               |\n"
            "|                                                                        |\n"
            "|                                                                        |\n"
            "|                                                                        |\n"
            "+------------------------------------------------------------------------+\n");
  EXPECT_EQ(screen.At(1, 2).attr, Attr::Reverse) << "the caption bar";
  EXPECT_EQ(screen.At(12, 18).attr, Attr::Bold) << "Enter presses DownLoad, the default button";
  EXPECT_TRUE(screen.cursorVisible);
  EXPECT_EQ(screen.cursorRow, 4);
  EXPECT_EQ(screen.cursorCol, 33) << "the caret at the start of the empty field";
  EXPECT_NE(screen.Row(kHelpRow).find("Alt-E/Alt-F"), std::string::npos) << "the radio buttons' keys are shown";
}

struct EditCase {
  const char* name;
  std::string keys;
  const char* pressed;
};

TEST_F(TerminalDialog, KeysEditTheFieldAndEnterPressesDownLoad) {
  // In "backspace and delete", "abcd" loses its d, Home and Delete take the a, and Right then
  // Backspace takes the b, which leaves "c". In "nothing to delete" the keys act at both ends of
  // the text and must change nothing.
  const EditCase cases[] = {
      {"typing", "Vxuuseng.BIN", "DownLoad Vxuuseng.BIN eprom"},
      {"insert after moving left", "abc" + kLeft + kLeft + "X", "DownLoad aXbc eprom"},
      {"home and end", "bc" + kHome + "a" + kEnd + "d", "DownLoad abcd eprom"},
      {"backspace and delete", "abcd" + kBackspace + kHome + kDelete + kRight + kBackspace, "DownLoad c eprom"},
      {"nothing to delete", kBackspace + kDelete + "x" + kRight + kDelete, "DownLoad x eprom"},
      {"blanks kept", " a b ", "DownLoad  a b  eprom"},
      {"an empty field goes too", "", "DownLoad  eprom"},
      {"control bytes ignored", "a\x01\x1b[5~b", "DownLoad ab eprom"},
  };
  for (const EditCase& c : cases) {
    Fresh();
    // The queue ends after Enter, so the closing Cancel follows the one expected press.
    terminal->Keys(c.keys + kEnter);
    Run();
    EXPECT_EQ(Presses(), std::string(c.pressed) + "\nCancel\n") << c.name;
  }
}

TEST_F(TerminalDialog, TheFieldScrollsToKeepTheCaretInSight) {
  const std::string name = "a-long-folder-name/another-folder/vxuuseng.bin";  // 46 characters
  terminal->Keys(name);
  terminal->Keys(kHome);
  Run();
  const auto& seen = terminal->seen;
  // Each key gives one saved screen, so with Home as the last key the screen before the last shows
  // the name fully typed.
  const Screen& typed = seen[seen.size() - 2];
  // The caret after the last character needs a cell of its own. With 46 characters in a field of
  // 32 the view starts at 46 - 31 = 15, showing 31 characters and a blank, with the cursor at
  // column 33 + 31 = 64.
  EXPECT_EQ(typed.Row(4).substr(32, 34), "[" + name.substr(name.size() - 31) + " ]");
  EXPECT_EQ(typed.cursorCol, 33 + 31);
  // Home brings the view back to the start, where 32 characters fill the field completely.
  EXPECT_EQ(LastSeen().Row(4).substr(32, 34), "[" + name.substr(0, 32) + "]");
  EXPECT_EQ(LastSeen().cursorCol, 33);
}

TEST_F(TerminalDialog, TabCyclesDownLoadCancelAndTheField) {
  terminal->Keys(kTab);
  terminal->Keys(kTab);
  terminal->Keys(kTab);
  terminal->Keys(kBackTab);
  terminal->Keys(kBackTab);
  Run();
  const auto& seen = terminal->seen;
  ASSERT_GE(seen.size(), 6u);
  // Screen 0 is the opening and screen n the state after the nth key. The three Tabs pass
  // DownLoad, Cancel and the field, skipping the radio buttons, and the two back-tabs retrace that
  // path. Angle brackets mark the button with the focus.
  EXPECT_EQ(seen[1].Row(12).substr(17, 13), "< DownLoad  >");
  EXPECT_FALSE(seen[1].cursorVisible);
  EXPECT_EQ(seen[2].Row(12).substr(45, 13), "<  Cancel   >");
  EXPECT_EQ(seen[2].At(12, 18).attr, Attr::Plain) << "with the focus on Cancel, Enter presses Cancel";
  EXPECT_TRUE(seen[3].cursorVisible) << "back in the field";
  EXPECT_EQ(seen[4].Row(12).substr(45, 13), "<  Cancel   >");
  EXPECT_EQ(seen[5].Row(12).substr(17, 13), "< DownLoad  >");
}

TEST_F(TerminalDialog, EnterPressesTheFocusedButton) {
  terminal->Keys("x" + kTab + kEnter);  // DownLoad
  terminal->Keys(kTab + kEnter);        // Cancel
  // Cancel has ended the dialog by now, so these keys stay in the queue and a second DownLoad
  // would show up in the list.
  terminal->Keys("never reached" + kEnter);
  Run();
  EXPECT_EQ(Presses(), "DownLoad x eprom\nCancel\n");
}

TEST_F(TerminalDialog, SpaceOnAButtonClicksIt) {
  // Space is text in the field but a click on a button, hence the Tab before each one. The name
  // stays empty.
  terminal->Keys(kTab + " " + kTab + " ");
  Run();
  EXPECT_EQ(Presses(), "DownLoad  eprom\nCancel\n");
}

TEST_F(TerminalDialog, RadioKeysChooseTheModeReadAtEveryPress) {
  // The name is typed once and kept over four presses, while Down, Up, Alt-F and Alt-E switch the
  // mode in between, so the mode cannot have been remembered from an earlier press.
  terminal->Keys("m" + kDown + kEnter + kUp + kEnter + kAltF + kEnter + kAltE + kEnter);
  Run();
  EXPECT_EQ(Presses(),
            "DownLoad m flash\nDownLoad m eprom\nDownLoad m flash\nDownLoad m eprom\nCancel\n");
}

TEST_F(TerminalDialog, ARadioKeyChoosesTheModeAndLeavesTheFocusInTheField) {
  // A name typed after the mode key still reaches the field, not a button that drops it.
  terminal->Keys(kDown);
  terminal->Keys("vxuuseng.bin");
  terminal->Keys(kTab);
  Run();
  const auto& seen = terminal->seen;
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen[1].Row(9).substr(21, 16), "(*) Update Flash");
  EXPECT_EQ(seen[1].Row(7).substr(21, 16), "( ) Update Eprom") << "one group: the other is cleared";
  EXPECT_NE(seen[1].At(9, 26).attr, Attr::Reverse) << "the radio button did not take the focus";
  const Screen& last = seen.back();
  EXPECT_NE(last.Row(4).find("[vxuuseng.bin"), std::string::npos) << last.Text();
  EXPECT_EQ(last.Row(12).substr(17, 13), "< DownLoad  >") << "Tab goes on from the field";
}

TEST_F(TerminalDialog, ANameTypedAfterTheModeKeyIsTheOneDownLoaded) {
  // A press leaves the text and the caret where they were, so the second name is appended to the
  // first: "m.bin" becomes "m.binx.iic".
  terminal->Keys(kDown + "m.bin" + kEnter + kUp + "x.iic" + kEnter);
  Run();
  EXPECT_EQ(Presses(), "DownLoad m.bin flash\nDownLoad m.binx.iic eprom\nCancel\n");
}

TEST_F(TerminalDialog, TheLastMessageIsTheLastPressesOwn) {
  // A press interrupted before it showed a box leaves no word of an earlier press behind.
  int press = 0;
  onDownLoad = [&](HWND dialog) {
    if (++press == 1) {
      MessageBoxA(dialog, "The file a.iic could not be found.", kMessageCaption, MB_OK);
    } else {
      // The second press ends the dialog without showing a box, so the text of the first box must
      // already have been dropped when this press began.
      interruptRequested = true;
      EndDialog(dialog, 0);
    }
  };
  terminal->Keys(kEnter);
  // While a job runs the front end looks for input without waiting and drops what it finds except
  // Ctrl-C. The pause stops that look, so the keys behind it are still there when the box waits
  // for an answer.
  terminal->Pause();
  terminal->Keys(kEnter);  // the box
  terminal->Pause();
  terminal->Keys(kEnter);  // the press that is interrupted
  Run();
  EXPECT_EQ(press, 2);
  EXPECT_EQ(frontEnd->LastResult(), "");
}

struct CloseCase {
  const char* name;
  std::string keys;
};

TEST_F(TerminalDialog, EscapeCtrlCAndALostTerminalCancel) {
  const CloseCase cases[] = {
      {"Escape", "\x1b"},
      {"Ctrl-C", kCtrlC},
      {"end of input", ""},
  };
  for (const CloseCase& c : cases) {
    Fresh();
    terminal->Keys("abc" + c.keys);
    // Without this pause the Escape and the "m" after it would arrive together and be read as an
    // Alt key.
    terminal->Pause();
    // Typed after the close, so the Enter must not turn into a press. The case of a lost terminal
    // has to end with an empty queue and gets no further keys.
    if (!c.keys.empty()) terminal->Keys("more" + kEnter);
    EXPECT_EQ(Run(), 0) << c.name;
    EXPECT_EQ(Presses(), "Cancel\n") << c.name;
  }
}

TEST_F(TerminalDialog, AMessageBoxShowsItsLinesOverTheDisabledDialog) {
  onDownLoad = [](HWND dialog) {
    MessageBoxA(dialog, "***Error: First line.\nSecond line.", kMessageCaption, MB_OK);
  };
  terminal->Keys("x" + kEnter);
  terminal->Pause();  // the box is drawn before the next keys
  terminal->Keys("qqq" + kTab + kBackspace + kEnter);
  Run();
  const auto& seen = terminal->seen;
  // The opening screen waits for "x" and the next one for Enter, which makes the box the third
  // wait.
  const Screen& box = seen[2];  // waiting for the first key typed at the box
  const std::string text = box.Text();
  EXPECT_NE(text.find("| Voxalon USB Firmware Download Utility"), std::string::npos) << text;
  const std::size_t first = text.find("***Error: First line.");
  const std::size_t second = text.find("Second line.");
  ASSERT_NE(first, std::string::npos) << text;
  ASSERT_NE(second, std::string::npos) << text;
  // Compares the line break that follows each text; if both stood in the same row the two searches
  // would find the same one.
  EXPECT_NE(text.find('\n', first), text.find('\n', second)) << "two lines: " << text;
  EXPECT_NE(text.find("<   OK   >"), std::string::npos) << text;
  // Column 57 is the closing bracket of Cancel, which starts at 45 and is 13 cells wide, a place
  // the box does not cover.
  EXPECT_EQ(box.At(12, 57).attr, Attr::Dim) << "the dialog is disabled behind the box\n" << text;
  EXPECT_FALSE(box.cursorVisible);
  EXPECT_EQ(Presses(), "DownLoad x eprom\nCancel\n") << "keys at the box reach neither the field nor a button";
  EXPECT_EQ(LastSeen().Row(4).substr(32, 3), "[x ") << "the field as it was";
}

struct AnswerCase {
  const char* name;
  std::string keys;
  int answer;
};

TEST_F(TerminalDialog, BoxesAreAnsweredFromTheKeyboard) {
  int answer = 0;
  UINT type = MB_OK;
  // The box type is captured by reference, so one handler serves both tables once `type` has been
  // changed between the two checks.
  onDownLoad = [&](HWND dialog) { answer = MessageBoxA(dialog, "Question?", kMessageCaption, type); };
  const AnswerCase okCases[] = {
      {"Enter", kEnter, IDOK},
      {"Space", " ", IDOK},
      {"Escape", "\x1b", IDOK},
  };
  const AnswerCase yesNoCases[] = {
      {"Y", "y", IDYES},
      {"N", "N", IDNO},
      {"Enter on the first button", kEnter, IDYES},
      {"Tab to No", kTab + kEnter, IDNO},
      {"Right and Left", kRight + kLeft + " ", IDYES},
      {"Escape does nothing", "\x1b" + std::string("\x01") + "n", IDNO},
  };
  auto check = [&](const auto& cases) {
    for (const AnswerCase& c : cases) {
      Fresh();
      // The answers expected are all nonzero, so a box that was never shown fails the case instead
      // of passing on the previous answer.
      answer = 0;
      terminal->Keys(kEnter);
      terminal->Pause();
      terminal->Keys(c.keys);
      terminal->Pause();
      // Closes the dialog once the box has been answered.
      terminal->Keys("\x1b");
      Run();
      EXPECT_EQ(answer, c.answer) << c.name;
    }
  };
  check(okCases);
  type = MB_YESNO | MB_ICONINFORMATION;
  check(yesNoCases);
}

TEST_F(TerminalDialog, CtrlCAtAQuestionAnswersNoAndClosesTheDialog) {
  int answer = 0;
  onDownLoad = [&](HWND dialog) {
    answer = MessageBoxA(dialog, "Another?", kMessageCaption, MB_YESNO | MB_ICONINFORMATION);
    MessageBoxA(dialog, "Turn the unit off.", kMessageCaption, MB_OK);
  };
  terminal->Keys(kEnter);
  terminal->Pause();
  terminal->Keys(kCtrlC + "y" + kEnter);
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(answer, IDNO);
  EXPECT_EQ(Presses(), "DownLoad  eprom\nCancel\n") << "closed without a further key";
  bool shown = false;
  // Screens are saved only at blocking reads, so finding the text means the front end really
  // waited at the second box and did not answer it undrawn.
  for (const Screen& screen : terminal->seen) shown = shown || screen.Text().find("Turn the unit off.") != std::string::npos;
  EXPECT_TRUE(shown) << "a box after the close is still shown";
}

// Every beep counts in the status line; the bell rings only once 150 ms have passed since it
// last rang, on the clock the front end is given.
TEST_F(TerminalDialog, BeepsRingTheBellAndCountInTheStatusLine) {
  // The handler moves this clock by hand, so the gaps are exact however fast the test runs. The
  // first beep rings because the time of the last bell starts at the clock's epoch.
  auto now = std::chrono::steady_clock::now();
  frontEnd->SetBellClock([&] { return now; });
  struct Beat {
    int afterMs;  // since the beep before
    bool rings;
  };
  // In time since the first beep these fall at 0, 100, 149, 150, 299, 300, 700 and 700 ms. The gap
  // runs from the last ring, not the last beep: 149 is too soon after 0 while 150 rings, 299 is
  // too soon after 150 while 300 rings.
  const Beat beats[] = {{0, true}, {100, false}, {49, false}, {1, true},
                        {149, false}, {1, true}, {400, true}, {0, false}};
  std::vector<std::string> statusDuringBeeps;
  std::vector<int> bellsAfter;
  onDownLoad = [&](HWND) {
    for (const Beat& beat : beats) {
      now += std::chrono::milliseconds(beat.afterMs);
      MessageBeep(0xFFFFFFFF);
      // Read inside the press because the status line returns to Ready when the job is over, and
      // no blocking read happens here that would save the screen.
      statusDuringBeeps.push_back(terminal->model.Shown().Row(kStatusRow));
      bellsAfter.push_back(terminal->model.Bells());
    }
  };
  terminal->Keys(kEnter);
  const int bellsBefore = terminal->model.Bells();
  Run();
  ASSERT_EQ(bellsAfter.size(), std::size(beats));
  int bells = bellsBefore;
  for (std::size_t i = 0; i < std::size(beats); ++i) {
    bells += beats[i].rings;
    EXPECT_EQ(bellsAfter[i], bells) << "beep " << i + 1;
  }
  // The count includes beeps that did not ring: eight are counted at the end though the bell rang
  // four times.
  EXPECT_NE(statusDuringBeeps[0].find("1 beep"), std::string::npos) << statusDuringBeeps[0];
  EXPECT_NE(statusDuringBeeps[2].find("3 beeps"), std::string::npos) << statusDuringBeeps[2];
  EXPECT_NE(statusDuringBeeps[7].find("8 beeps"), std::string::npos) << statusDuringBeeps[7];
  EXPECT_NE(statusDuringBeeps[1].substr(0, 10), statusDuringBeeps[2].substr(0, 10)) << "the mark moves";
  EXPECT_EQ(LastSeen().Row(kStatusRow).substr(1, 6), "Ready.") << "back to Ready when done";
}

TEST_F(TerminalDialog, TheProgramClearingTheFieldIsShownAndEditedFromThere) {
  // The caret stands at 5 after "first". It has to come back to 0 with the new text, or the next
  // name would be inserted beyond the end of an empty field.
  onDownLoad = [](HWND dialog) { SetDlgItemTextA(dialog, kFileField, ""); };
  terminal->Keys("first" + kEnter);
  terminal->Pause();
  terminal->Keys("second" + kEnter);
  Run();
  EXPECT_EQ(Presses(), "DownLoad first eprom\nDownLoad second eprom\nCancel\n");
  EXPECT_EQ(LastSeen().Row(4).substr(32, 3), "[  ");
  EXPECT_EQ(LastSeen().cursorCol, 33);
}

TEST_F(TerminalDialog, TextsAreShownWithOddBytesAsQuestionMarks) {
  // The tab and the byte above ASCII each become one question mark, so the text keeps its length
  // and the cells stay aligned.
  onDownLoad = [](HWND dialog) { MessageBoxA(dialog, "tab\there \xE9", kMessageCaption, MB_OK); };
  terminal->Keys(kEnter);
  Run();
  bool found = false;
  for (const Screen& screen : terminal->seen) found = found || screen.Text().find("tab?here ?") != std::string::npos;
  EXPECT_TRUE(found);
}

TEST_F(TerminalDialog, DuringAJobTheHelpLineSaysKeysWaitAndTheStatusReturnsToReady) {
  std::string helpDuring, statusDuring;
  onDownLoad = [&](HWND) {
    // Copied from the model during the press, since only waits for the user are saved.
    helpDuring = terminal->model.Shown().Row(kHelpRow);
    statusDuring = terminal->model.Shown().Row(kStatusRow);
  };
  terminal->Keys(kEnter);
  terminal->Pause();
  terminal->Keys(kTab + kTab);  // to Cancel
  Run();
  EXPECT_NE(statusDuring.find("Working"), std::string::npos) << statusDuring;
  EXPECT_NE(helpDuring.find("Ctrl-C stops the job"), std::string::npos) << helpDuring;
  EXPECT_EQ(helpDuring.find("Enter"), std::string::npos) << "Enter does nothing now: " << helpDuring;
  const auto& seen = terminal->seen;
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen[1].Row(kStatusRow).substr(1, 6), "Ready.") << "after a job with no beeps";
  EXPECT_NE(seen[1].Row(kHelpRow).find("Enter DownLoad"), std::string::npos) << seen[1].Row(kHelpRow);
  ASSERT_GE(seen.size(), 4u);
  // Screen 1 follows the job, screen 2 the first Tab and screen 3 the second, when the focus has
  // reached Cancel.
  EXPECT_NE(seen[3].Row(kHelpRow).find("Enter/Space Cancel"), std::string::npos)
      << "the focus on Cancel: " << seen[3].Row(kHelpRow);
}

TEST_F(TerminalDialog, CtrlCDuringAJobAsksItToStopAndAnswersNoBoxUnseen) {
  int answer = 0;
  std::string statusAfterBeep;
  onDownLoad = [&](HWND dialog) {
    // The beep gives the front end a chance to look at the queue. It acts on Ctrl-C, throws the
    // "n" away and stops at the pause, so only the "y" is left for the box.
    MessageBeep(0xFFFFFFFF);
    statusAfterBeep = terminal->model.Shown().Row(kStatusRow);
    answer = MessageBoxA(dialog, "Another?", kMessageCaption, MB_YESNO | MB_ICONINFORMATION);
  };
  terminal->Keys(kEnter + kCtrlC + "n");  // typed while the job runs, before the box
  terminal->Pause();
  terminal->Keys("y");                    // typed at the box
  Run();
  EXPECT_TRUE(interruptRequested.load());
  EXPECT_NE(statusAfterBeep.find("Ctrl-C: stopping the job"), std::string::npos) << statusAfterBeep;
  EXPECT_EQ(answer, IDYES) << "the keys typed before the box was drawn answered it";
  EXPECT_EQ(Presses(), "DownLoad  eprom\nCancel\n") << "the dialog closes once the job is over";
  // 130 is the shell's convention for a program ended by an interrupt, 128 plus signal number 2.
  // It is given although the handler records no outcome.
  EXPECT_EQ(frontEnd->ExitStatus(), 130);
}

TEST_F(TerminalDialog, ExitStatusFollowsHowThePressesEnded) {
  // One bad press among good ones is enough for 1, and an interrupt outweighs an earlier failure.
  // No press at all counts as success.
  const std::vector<std::pair<std::vector<PressOutcome>, int>> cases = {
      {{}, 0},
      {{PressOutcome::Succeeded}, 0},
      {{PressOutcome::Succeeded, PressOutcome::Refused}, 1},
      {{PressOutcome::Failed}, 1},
      {{PressOutcome::None}, 1},  // a press that said nothing is no success
      {{PressOutcome::NoUnit}, 3},
      {{PressOutcome::Failed, PressOutcome::Interrupted}, 130},
  };
  for (const auto& [outcomes, status] : cases) {
    Fresh();
    std::size_t next = 0;
    // The handler refers to `next` and `outcomes` of this round only, so it is set anew for each
    // case.
    onDownLoad = [&](HWND) { RecordOutcome(outcomes[next++]); };
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
      terminal->Keys(kEnter);
      terminal->Pause();
    }
    Run();
    EXPECT_EQ(frontEnd->ExitStatus(), status) << outcomes.size() << " presses";
  }
}

TEST_F(TerminalDialog, ProgressShowsInTheStatusLine) {
  onDownLoad = [&](HWND) {
    // The fields are the phase, the bytes done and the total: 4096 of 16384 is 25%, and 16384 /
    // 1024 gives 16.0 KiB. The check sits inside the press because the line is replaced
    // afterwards.
    frontEnd->Progress({kPhaseEepromWrite, 4096, 16384});
    EXPECT_NE(terminal->model.Shown().Row(kStatusRow).find("Writing EEPROM: 4096 B of 16.0 KiB (25%)"),
              std::string::npos)
        << terminal->model.Shown().Row(kStatusRow);
  };
  terminal->Keys(kEnter);
  Run();
  EXPECT_EQ(Presses(), "DownLoad  eprom\nCancel\n");
}

TEST_F(TerminalDialog, ATerminalTooSmallSaysWhatItNeedsInsteadOfACutDialog) {
  terminal->width = 60;
  terminal->height = 15;
  terminal->Keys("\x1b");
  Run();
  const std::string text = terminal->seen.at(0).Text();
  EXPECT_NE(text.find("The terminal is too small for the dialog:"), std::string::npos) << text;
  // The height needed is 17 rows of dialog plus the help, status and notice rows, 20 in all.
  EXPECT_NE(text.find("60x15, it needs at least 74x20."), std::string::npos) << text;
  EXPECT_EQ(text.find("DownLoad"), std::string::npos) << "no dialog cut in half: " << text;
}

// The sink as the program sets it; the messages come from threads of their own, as from the
// unit's thread or the index thread.
class TerminalDialogDiagnostics : public TerminalDialog {
 protected:
  void SetUp() override {
    TerminalDialog::SetUp();
    // The sink looks up `frontEnd` when a message comes, so it stays right after Fresh() has
    // replaced the front end.
    platform::SetDiagnosticSink([this](const std::string& message) { frontEnd->Diagnostic(message); });
  }
  void TearDown() override {
    // The sink goes first, so no message can reach a front end that is being taken down.
    platform::SetDiagnosticSink(nullptr);
    TerminalDialog::TearDown();
  }
  static void SayFromAnotherThread(const std::string& message) {
    // Joining at once means the message has been handed over when this returns, so the checks do
    // not depend on thread timing.
    std::thread([message] { platform::Diagnose(message); }).join();
  }
};

constexpr const char* kSaveError =
    "virtual unit: cannot write unit/eeprom.bin.new; the unit's folder no longer follows the unit";

TEST_F(TerminalDialogDiagnostics, AreShownUnderTheDialogAsSoonAsSaidWhileItWaits) {
  for (const int height : {24, 20}) {
    Fresh();
    terminal->height = height;
    frontEnd->SetNotice("Virtual unit attached: no hardware is used.");
    // Runs while the dialog is inside its blocking read. The message wakes that read, the screen
    // is drawn again and saved as number 1, and only then is the Escape read.
    terminal->onFire = [] { SayFromAnotherThread(std::string(kSaveError) + "\nsecond line"); };
    terminal->Fire();
    terminal->Keys("\x1b");
    Run();
    const auto& seen = terminal->seen;
    ASSERT_GE(seen.size(), 2u) << "drawn again once said, before the next key";
    const Screen& shown = seen[1];
    // At 24 rows the notice keeps row 19 and messages have rows 20 to 23. At 20 rows there is
    // nothing below row 19, so the message takes it over.
    if (height == 24) {
      EXPECT_EQ(shown.Row(kNoticeRow).substr(1, 24), "Virtual unit attached: n");
      EXPECT_EQ(shown.Row(kNoticeRow + 1),
                " virtual unit: cannot write unit/eeprom.bin.new; the unit's folder no longer")
          << "wrapped at a blank";
      EXPECT_EQ(shown.At(kNoticeRow + 1, 1).attr, Attr::Bold);
      EXPECT_EQ(shown.Row(kNoticeRow + 2), " follows the unit");
      EXPECT_EQ(shown.Row(kNoticeRow + 3).substr(1, 11), "second line");
    } else {
      EXPECT_EQ(shown.Row(kNoticeRow).substr(1, 40), std::string(kSaveError).substr(0, 40))
          << "the smallest terminal: in the notice's place";
    }
    EXPECT_NE(shown.Text().find("File to download:"), std::string::npos) << "the dialog stays";
  }
}

TEST_F(TerminalDialogDiagnostics, DuringAJobStayThroughProgressAndBoxesUntilTheNextPress) {
  int press = 0;
  std::string duringProgress, statusDuringProgress, afterNextPress;
  onDownLoad = [&](HWND dialog) {
    if (++press == 1) {
      SayFromAnotherThread(kSaveError);
      frontEnd->Progress({kPhaseEepromWrite, 4096, 16384});
      // The progress call draws the screen again, so this shows that the redraw kept the message
      // and did not merely leave it from before.
      duringProgress = terminal->model.Shown().Row(kNoticeRow + 1);
      statusDuringProgress = terminal->model.Shown().Row(kStatusRow);
      MessageBoxA(dialog, "Firmware downloaded successfully.", kMessageCaption, MB_OK);
    } else {
      afterNextPress = terminal->model.Shown().Text();
    }
  };
  terminal->Keys(kEnter);
  terminal->Pause();
  terminal->Keys(kEnter);  // the box
  terminal->Pause();
  terminal->Keys(kEnter);  // the next press
  Run();
  EXPECT_NE(duringProgress.find("cannot write unit/eeprom.bin.new"), std::string::npos) << duringProgress;
  EXPECT_NE(statusDuringProgress.find("Writing EEPROM: 4096 B"), std::string::npos)
      << "progress keeps its line: " << statusDuringProgress;
  const auto& seen = terminal->seen;
  ASSERT_GE(seen.size(), 3u);
  EXPECT_NE(seen[1].Text().find("Firmware downloaded successfully."), std::string::npos);
  EXPECT_NE(seen[1].Text().find("cannot write unit/eeprom.bin.new"), std::string::npos) << "beside the box";
  // Screen 1 is the wait at the box and screen 2 the wait in the dialog after it; only the next
  // press clears the message.
  EXPECT_NE(seen[2].Text().find("cannot write unit/eeprom.bin.new"), std::string::npos) << "after it, as Ready";
  EXPECT_EQ(afterNextPress.find("cannot write"), std::string::npos) << "gone with the next press:\n"
                                                                    << afterNextPress;
}

TEST_F(TerminalDialogDiagnostics, ManyFromAnotherThreadWhileTheDialogDrawsShowTheNewest) {
  std::string shown;
  onDownLoad = [&](HWND) {
    std::thread unit([] {
      for (int i = 0; i < 50; ++i) platform::Diagnose("message " + std::to_string(i));
    });
    // 64 progress reports draw while the other thread adds messages, which exercises the list both
    // threads share.
    for (std::uint64_t done = 0; done < 16384; done += 256) frontEnd->Progress({kPhaseEepromWrite, done, 16384});
    unit.join();
    // Drawn after the join, so the final screen is sure to take in all 50 messages, however the
    // threads interleaved before.
    frontEnd->Progress({kPhaseEepromWrite, 16384, 16384});
    shown = Rows(terminal->model.Shown(), kNoticeRow + 1, 23);
  };
  terminal->Keys(kEnter);
  Run();
  // Four rows are free below the notice. One goes to the count and three to the newest messages,
  // which leaves 50 - 3 = 47 unseen.
  EXPECT_EQ(shown,
            " (47 more lines above, all written out when the dialog ends)\n"
            " message 47\n message 48\n message 49\n");
}

struct DiagnosticLinesCase {
  const char* name;
  std::vector<std::string> messages;
  int rows;
  std::vector<std::string> lines;
};

TEST(DiagnosticLines, AllWhenTheyFitElseTheNewestUnderACount) {
  // In "too many" five lines meet three rows: the count takes one, two lines stay and 5 - 2 = 3
  // are reported. With a single row there is no count, and the first line of the newest message is
  // shown because that is where a message says what it is about.
  const DiagnosticLinesCase cases[] = {
      {"none", {}, 4, {}},
      {"fit, wrapped", {"one two three", "four"}, 4, {"one two", "three", "four"}},
      {"too many", {"a\nb\nc", "d\ne"}, 3, {"(3 more lines above, all", "d", "e"}},
      {"one more", {"a\nb", "c"}, 2, {"(2 more lines above, all", "c"}},
      {"one row: the newest's first line", {"a", "deadlock\nthread 1\nthread 2"}, 1, {"deadlock"}},
      {"no row", {"a"}, 0, {}},
  };
  for (const DiagnosticLinesCase& c : cases) {
    // Only the wrapping case uses 8 columns. At 24 the count line is cut after "all", exactly its
    // 24th character. The name is compared as a string, since comparing two char pointers would
    // compare addresses.
    EXPECT_EQ(DiagnosticLines(c.messages, c.name == std::string("fit, wrapped") ? 8 : 24, c.rows), c.lines)
        << c.name;
  }
}

// Runs the dialog in a temporary folder of its own, because the names typed are relative and the
// checks look for them on disk.
class TerminalDialogWithFiles : public TerminalDialog {
 protected:
  void SetUp() override {
    TerminalDialog::SetUp();
    folder_ = std::filesystem::temp_directory_path() /
              ("voxalon-terminal-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder_);
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(folder_);
    // The temporary stream creates the file and closes it at the end of the statement, leaving it
    // with no bytes.
    std::ofstream("empty.iic");
    std::ofstream("empty.bin");
    std::ofstream("Boot.IIC") << "\xB2";
  }
  void TearDown() override {
    // Moves out of the folder before it is removed, and leaves later tests in the directory they
    // started from.
    std::filesystem::current_path(previous_);
    std::filesystem::remove_all(folder_);
    TerminalDialog::TearDown();
  }
  // Searches all the saved screens, since a box is gone again by the time the run ends.
  bool Seen(const std::string& text) const {
    for (const Screen& screen : terminal->seen) {
      if (screen.Text().find(text) != std::string::npos) return true;
    }
    return false;
  }
  std::filesystem::path folder_, previous_;
};

TEST_F(TerminalDialogWithFiles, AFileTheChecksRefuseIsPressedOnlyWhenTheUserSaysSo) {
  // Alt-F selects flash. The question comes before the press is passed on, so the "n" leaves
  // nothing in the list and the second round gives the only DownLoad.
  terminal->Keys("empty.bin" + kAltF + kEnter);
  terminal->Pause();
  terminal->Keys("n");  // not this one
  terminal->Pause();
  terminal->Keys(kEnter);
  terminal->Pause();
  terminal->Keys("y");  // now yes
  Run();
  EXPECT_TRUE(Seen("Not started: the file empty.bin is empty.")) << LastSeen().Text();
  EXPECT_TRUE(Seen("Go on anyway?"));
  EXPECT_EQ(Presses(), "DownLoad empty.bin flash\nCancel\n");
}

// The dialog checks an image itself and refuses it in its own words; nothing here forces it.
TEST_F(TerminalDialogWithFiles, AnImageTheChecksRefuseIsLeftToTheDialog) {
  terminal->Keys("empty.iic" + kEnter);
  Run();
  EXPECT_FALSE(Seen("Go on anyway?")) << LastSeen().Text();
  EXPECT_EQ(Presses(), "DownLoad empty.iic eprom\nCancel\n");
}

TEST_F(TerminalDialogWithFiles, ARefusedPressIsFollowedByANoteOnWhy) {
  onDownLoad = [](HWND dialog) {
    MessageBoxA(dialog, "The file dir.iic could not be found.", kMessageCaption, MB_OK);
    RecordOutcome(PressOutcome::Refused);
  };
  // The folder's name differs in case from the one typed, so the note has to find it without
  // regard to case and show the name as it is on disk.
  std::filesystem::create_directories("Dir.IIC");
  terminal->Keys("dir.iic" + kEnter);
  terminal->Pause();
  // The outcome is recorded only after this box has been answered, so the note comes as a second
  // box and needs an Enter of its own.
  terminal->Keys(kEnter);  // the dialog's message
  terminal->Pause();
  terminal->Keys(kEnter);  // the note
  Run();
  EXPECT_TRUE(Seen("The file dir.iic could not be found."));
  EXPECT_TRUE(Seen("Note: Dir.IIC is a folder, not a file.")) << LastSeen().Text();
}

struct KeyCase {
  std::string bytes;
  Key::Kind kind;
};

TEST(ReadKey, KnowsTheSequencesOfCommonTerminals) {
  using K = Key::Kind;
  // The cursor keys and Home and End have several encodings, depending on the terminal and its
  // mode, and must all give the same kind. In "\x1b[1;5C" the modifier is ignored and Right
  // remains. A sequence cut off after "\x1b[" is Other, not Escape.
  const KeyCase cases[] = {
      {"\r", K::Enter}, {"\n", K::Enter}, {"\t", K::Tab}, {"\x1b[Z", K::BackTab},
      {"\x7f", K::Backspace}, {"\x08", K::Backspace}, {"\x1b[3~", K::Delete},
      {"\x1b[D", K::Left}, {"\x1bOD", K::Left}, {"\x1b[1;5C", K::Right},
      {"\x1b[A", K::Up}, {"\x1bOB", K::Down},
      {"\x1b[H", K::Home}, {"\x1bOH", K::Home}, {"\x1b[1~", K::Home}, {"\x1b[7~", K::Home},
      {"\x1b[F", K::End}, {"\x1bOF", K::End}, {"\x1b[4~", K::End}, {"\x1b[8~", K::End},
      {"\x1b" "e", K::AltE}, {"\x1b" "F", K::AltF}, {"\x03", K::Interrupt}, {"\x0c", K::Redraw},
      {"\x1b", K::Escape}, {"\x1b\x1b", K::Escape}, {"\x1b[15~", K::Other}, {"\x1b[", K::Other},
      {"\xc3", K::Other}, {"", K::Closed},
  };
  for (const KeyCase& c : cases) {
    FakeTerminal terminal;
    terminal.Keys(c.bytes);
    EXPECT_EQ(static_cast<int>(ReadKey(terminal).kind), static_cast<int>(c.kind)) << ::testing::PrintToString(c.bytes);
  }
  FakeTerminal terminal;
  terminal.Keys("\x1b");
  // The pause ends the wait for the rest of a sequence. Without it the same two keys would be
  // Alt-E, as in the table.
  terminal.Pause();
  terminal.Keys("e");
  EXPECT_EQ(ReadKey(terminal).kind, K::Escape) << "an Escape on its own, then a letter";
  EXPECT_EQ(ReadKey(terminal).ch, 'e');
}

struct WrapCase {
  const char* name;
  std::string text;
  std::size_t columns;
  std::vector<std::string> lines;
};

TEST(BoxLines, SplitAtLineBreaksAndWrapAtBlanks) {
  // "aaa bbb" is exactly 7 wide and still fits, and the blank at the break is dropped. A carriage
  // return before a line break disappears, an empty line is kept, and an empty text gives one
  // empty line rather than none.
  const WrapCase cases[] = {
      {"one line", "File downloaded successfully.", 60, {"File downloaded successfully."}},
      {"line breaks", "one\ntwo\r\n\nfour", 60, {"one", "two", "", "four"}},
      {"wrapped at a blank", "aaa bbb ccc", 7, {"aaa bbb", "ccc"}},
      {"a word longer than the box", "abcdefghij", 4, {"abcd", "efgh", "ij"}},
      {"empty", "", 60, {""}},
  };
  for (const WrapCase& c : cases) EXPECT_EQ(BoxLines(c.text, c.columns), c.lines) << c.name;
}

TEST(EncodeChanges, RewritesOnlyTheRowsThatChanged) {
  Screen before(10, 3);
  before.Put(0, 0, "top");
  before.Put(2, 0, "bottom");
  Screen after = before;
  after.Put(2, 0, "BOTTOM");
  const std::string bytes = EncodeChanges(&before, after);
  EXPECT_EQ(bytes.find("top"), std::string::npos);
  // Row 2 counted from 0 is row 3 to the terminal, so the changed row is addressed directly.
  EXPECT_NE(bytes.find("\x1b[3;1H"), std::string::npos);
  ScreenModel model(10, 3);
  // With no earlier screen everything is sent. Playing the changes on top of that must give the
  // same text as the new screen, which shows that the rows left out were rightly left out.
  model.Feed(EncodeChanges(nullptr, before));
  model.Feed(bytes);
  EXPECT_EQ(model.Shown().Text(), after.Text());
}

}  // namespace
