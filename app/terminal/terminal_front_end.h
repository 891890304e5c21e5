// The dialog drawn in a terminal and worked with the keyboard. Everything here runs on the
// dialog's thread (the modal loop asks for input, and operations show boxes and beep from it),
// but for Diagnostic, which any thread may call.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/terminal/keys.h"
#include "app/terminal/screen.h"
#include "app/terminal/terminal.h"
#include "operations/run_state.h"
#include "platform/dialog_host.h"

// The dialog's size on screen, frame and caption included; below it the help and status lines.
inline constexpr int kWindowColumns = 74;
inline constexpr int kWindowRows = 17;
inline constexpr int kHelpRow = kWindowRows;
inline constexpr int kStatusRow = kWindowRows + 1;
inline constexpr int kNoticeRow = kWindowRows + 2;

// Template dialog units to cells: a character cell is 4 units wide and 8 high.
inline int UnitsToColumns(int units) { return (units + 2) / 4; }
inline int UnitsToRows(int units) { return (units + 4) / 8; }

// What the dialog looks like apart from the host's own state.
struct DialogView {
  const platform::DialogSnapshot* dialog = nullptr;
  std::optional<int> focusId;
  std::size_t caret = 0;   // in the edit control's text
  std::size_t scroll = 0;  // first character shown
  bool enabled = true;
};

struct BoxView {
  std::string text;
  std::string caption;
  std::vector<int> answers;  // IDOK, IDYES, ... in the order shown
  std::size_t focus = 0;     // index into answers
};

// How many characters the edit control shows between its brackets.
int FieldColumns(const platform::ControlTemplate& field);
// The first character to show so that the caret stays inside the field (ES_AUTOHSCROLL).
std::size_t ScrollFor(std::size_t caret, std::size_t scroll, int shownColumns);

// The lines that show the low layers' messages in `rows` rows of `columns`: all of them when
// they fit, else the newest under a line that says how many more there are.
std::vector<std::string> DiagnosticLines(const std::vector<std::string>& messages,
                                         std::size_t columns, int rows);

void DrawDialog(Screen& screen, const DialogView& view);
void DrawMessageBox(Screen& screen, const BoxView& box);
// The box's lines: the text split at "\n" and wrapped at blanks to at most `columns`.
std::vector<std::string> BoxLines(const std::string& text, std::size_t columns);

class TerminalFrontEnd : public platform::FrontEnd {
 public:
  explicit TerminalFrontEnd(Terminal& terminal) : terminal_(terminal) {}

  platform::UserAction NextAction(const platform::DialogSnapshot& dialog) override;
  int MessageBox(const std::string& text, const std::string& caption, UINT type) override;
  void Beep(UINT type) override;
  void DialogOpened(const platform::DialogSnapshot& dialog) override;
  void TextSet(int id, const std::string& text) override;
  void CheckSet(int id, bool checked) override;
  void FocusSet(std::optional<int> id) override;
  void DialogEnded(INT_PTR result) override;

  // A line shown under the dialog for the whole run, such as which unit is attached.
  void SetNotice(std::string notice) { notice_ = std::move(notice); }

  // Progress of the running job, in the status line.
  void Progress(const ProgressReport& report);
  // What a low layer says (the diagnostics sink), from any thread: shown under the dialog
  // until the next press, drawn by the dialog's thread as soon as it looks.
  void Diagnostic(const std::string& message);
  // The exit status the presses so far make (kExit...).
  int ExitStatus() const;
  // The last message box's text, for the normal screen once the dialog is gone.
  const std::string& LastResult() const { return lastResult_; }

  // The grid last sent to the terminal.
  const std::optional<Screen>& LastScreen() const { return shown_; }

  // The clock the bell's gap is measured on: the wall's (a fast run's beeps come close
  // together in wall time, whatever their virtual time); a test's own for exact figures.
  void SetBellClock(std::function<std::chrono::steady_clock::time_point()> now) {
    bellClock_ = std::move(now);
  }

 private:
  void Draw();
  // A key in the dialog: an action for the host, or nothing when the key was handled here.
  std::optional<platform::UserAction> OnDialogKey(const Key& key);
  std::optional<platform::UserAction> EditField(const Key& key);
  void MoveFocus(bool forward);
  // While a job runs: reads what the user typed meanwhile, keeps only Ctrl-C (a request to
  // stop the job) and drops the rest, so that no key answers a box not yet drawn.
  void TakeKeysDuringJob();
  void RequestInterrupt();
  // The checks of ours before a press reaches the unit; false: the press is not made.
  bool GoesOn();
  std::string HelpLine() const;
  platform::ControlState* Control(int id);

  Terminal& terminal_;
  std::optional<platform::DialogSnapshot> dialog_;
  std::optional<int> focus_;
  std::size_t caret_ = 0;
  std::size_t scroll_ = 0;
  std::optional<BoxView> box_;
  std::string status_;
  std::string notice_;
  unsigned long beeps_ = 0;
  std::chrono::steady_clock::time_point lastBell_{};
  std::function<std::chrono::steady_clock::time_point()> bellClock_ = &std::chrono::steady_clock::now;
  bool closeWanted_ = false;  // Ctrl-C or a lost terminal while a box was open
  bool closeSent_ = false;
  std::optional<Screen> shown_;
  bool inJob_ = false;  // a press went out and has not returned
  std::string pressedName_;  // the file the last press named, lower-cased as the dialog opens it
  std::vector<PressOutcome> outcomes_;
  std::string lastResult_;
  std::string phase_;
  std::uint64_t phaseStartNs_ = 0;
  std::uint64_t phaseStartDone_ = 0;
  std::mutex saidLock_;
  std::vector<std::string> said_;  // since the last press; under saidLock_
};
