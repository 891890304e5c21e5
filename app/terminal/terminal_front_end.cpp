/*
 * Runs the update dialog on a text terminal: it keeps a copy of the dialog's state, draws it into
 * a character grid and turns keys into the user actions the dialog host asks for. NextAction is
 * the centre: it reads keys until one yields an action, and a press it lets through sets inJob_
 * until the host asks again or the dialog ends. Meanwhile the job reports through Progress, Beep
 * and MessageBox, which also drain the keyboard and watch for Ctrl-C. Draw compares the new grid
 * with shown_, so shown_ must match what the terminal displays. Diagnostics can come from another
 * thread and go through said_ under a lock.
 */
#include "app/terminal/terminal_front_end.h"

#include <algorithm>

#include "app/file_checks.h"
#include "app/front_end_common.h"
#include "app/terminal/posix_terminal.h"
#include "operations/run_state.h"
#include "platform/clock.h"

using platform::ControlKind;
using platform::UserAction;

namespace {

// The style bit MoveFocus tests; a control without it is passed over.
constexpr DWORD kTabStop = 0x00010000;
// A person cannot type more into the field; the program reads only the first 255 anyway.
constexpr std::size_t kFieldLimit = 30000;
// Beeps can come faster than a terminal bell is worth ringing; the count shows every one.
constexpr auto kBellGap = std::chrono::milliseconds(150);
// Four characters, the escaped backslash being one; Beep indexes them with beeps_ % 4, so the
// length and that modulus must change together.
constexpr const char* kSpinner = "|/-\\";

constexpr const char* kJobHelp =
    "Working: keys typed now are dropped  Ctrl-C stops the job at its next wait";
// Compared with raw bytes, since TakeKeysDuringJob reads the terminal directly and not through
// ReadKey. Raw mode turns off the terminal's own Ctrl-C signal, so the key arrives as this byte.
constexpr char kCtrlC = 0x03;
constexpr const char* kOurCaption = "voxalon-update-terminal";

// Looks up the control's fixed layout, which the snapshot's state is not used for. Null when the
// template or the id is unknown; Draw then leaves the scroll position as it was.
const platform::ControlTemplate* FindShape(const platform::DialogSnapshot& dialog, int id) {
  const platform::DialogTemplate* shape = platform::FindDialogTemplate(dialog.templateName);
  if (shape == nullptr) return nullptr;
  for (const platform::ControlTemplate& control : shape->controls) {
    if (control.id == id) return &control;
  }
  return nullptr;
}

}  // namespace

// The pointer leads into dialog_, so it must not be kept across a call that replaces or resets the
// copy, such as DialogOpened, NextAction or DialogEnded.
platform::ControlState* TerminalFrontEnd::Control(int id) {
  if (!dialog_) return nullptr;
  for (platform::ControlState& control : dialog_->controls) {
    if (control.id == id) return &control;
  }
  return nullptr;
}

void TerminalFrontEnd::DialogOpened(const platform::DialogSnapshot& dialog) {
  dialog_ = dialog;
  focus_ = dialog.focusId;
  caret_ = 0;
  scroll_ = 0;
  status_ = "Ready.";
  Draw();
}

void TerminalFrontEnd::TextSet(int id, const std::string& text) {
  platform::ControlState* control = Control(id);
  if (control == nullptr) return;  // before the dialog is shown: DialogOpened brings it
  control->text = text;
  // Only the edit field owns the caret; new text in a label must not move it. Scroll restarts at 0
  // and Draw then works out the offset that suits the caret.
  if (control->kind == ControlKind::Edit) {
    caret_ = text.size();
    scroll_ = 0;
  }
  Draw();
}

void TerminalFrontEnd::CheckSet(int id, bool checked) {
  if (platform::ControlState* control = Control(id)) {
    control->checked = checked;
    Draw();
  }
}

void TerminalFrontEnd::FocusSet(std::optional<int> id) {
  if (!dialog_) return;
  focus_ = id;
  Draw();
}

void TerminalFrontEnd::DialogEnded(INT_PTR) {
  // A press that ends the dialog is not followed by another NextAction, so its outcome is recorded
  // here. Whichever of the two comes first clears inJob_, which keeps one press from being counted
  // twice.
  if (inJob_) {
    inJob_ = false;
    outcomes_.push_back(pressOutcome);
    PosixTerminal::SetJobRunning(false);
  }
  dialog_.reset();
  box_.reset();
}

// Complete once DialogEnded has run, as the last press may be recorded only there.
int TerminalFrontEnd::ExitStatus() const { return ExitStatusOf(outcomes_, false); }

std::string TerminalFrontEnd::HelpLine() const {
  if (inJob_) return kJobHelp;
  std::string enter = "Enter DownLoad";
  if (focus_ == kCancelButton) enter = "Enter/Space Cancel";
  if (focus_ == kDownLoadButton) enter = "Enter/Space DownLoad";
  if (focus_ == kEpromButton || focus_ == kFlashButton) enter = "Enter DownLoad";
  return "Tab move  Up/Down, Alt-E/Alt-F mode  " + enter + "  Esc Cancel";
}

// Checks a press before the host hears of it; on false NextAction goes back to reading keys and no
// job starts. It runs while inJob_ is still false, so its boxes are not treated as part of a job.
bool TerminalFrontEnd::GoesOn() {
  const platform::ControlState* field = Control(kFileField);
  const platform::ControlState* flash = Control(kFlashButton);
  Job job;
  job.kind = flash && flash->checked ? Job::Kind::Flash : Job::Kind::Eprom;
  job.name = field ? field->text : std::string();
  // Kept beyond this call: if the job is refused later, NextAction uses the name to explain why.
  pressedName_ = JobFile(job);
  const std::optional<Refusal> refusal = CheckBeforeRun(job);
  if (!refusal) return true;
  // The dialog refuses such an image itself, in its own words, and is never forced from here.
  if (job.kind == Job::Kind::Eprom && refusal->forceable) return true;
  std::string text = "Not started: " + refusal->reason + ".";
  if (!refusal->forceable) {
    MessageBox(text, kOurCaption, MB_OK);
    return false;
  }
  return MessageBox(text + "\nGo on anyway?", kOurCaption, MB_YESNO | MB_ICONINFORMATION) == IDYES;
}

// Sets the flag shared with the job and the signal handler. It stays set after the job returns,
// and NextAction then turns it into a close of the dialog.
void TerminalFrontEnd::RequestInterrupt() {
  if (interruptRequested) return;
  interruptRequested = true;
  status_ = "Ctrl-C: stopping the job at its next wait...";
}

// Read(0) does not wait, so the job is held up only for bytes already there. They are thrown away
// apart from Ctrl-C; left in the queue, they would act on the dialog after the job.
void TerminalFrontEnd::TakeKeysDuringJob() {
  if (!inJob_) return;
  if (terminal_.CloseRequested()) RequestInterrupt();
  for (;;) {
    const int byte = terminal_.Read(0);
    if (byte < 0) break;  // nothing more now (or input is gone: the dialog finds that later)
    if (byte == kCtrlC) RequestInterrupt();
  }
}

void TerminalFrontEnd::Progress(const ProgressReport& report) {
  if (report.phase == nullptr) return;
  const std::uint64_t now = platform::NowNs();
  // A new phase restarts the rate's base. If its first report says 2048 bytes done and one 3
  // seconds later says 8192, the rate covers 6144 bytes, or 2048 B/s; bytes done before the first
  // report do not inflate it.
  if (phase_ != report.phase) {
    phase_ = report.phase;
    phaseStartNs_ = now;
    phaseStartDone_ = report.done;
  }
  TakeKeysDuringJob();
  // Once a stop is asked for, its message stays in the status line instead of being overwritten by
  // the next report.
  if (!interruptRequested) {
    status_ = ProgressLine(report, report.total, phaseStartDone_, now - phaseStartNs_);
  }
  Draw();
}

// Touches nothing but said_ and the wake-up, because the grid, status and dialog copy have no
// lock. The drawing is left to the dialog's thread.
void TerminalFrontEnd::Diagnostic(const std::string& message) {
  {
    std::lock_guard<std::mutex> hold(saidLock_);
    said_.push_back(message);
  }
  terminal_.Wake();
}

std::vector<std::string> DiagnosticLines(const std::vector<std::string>& messages,
                                         std::size_t columns, int rows) {
  if (messages.empty() || rows <= 0) return {};
  std::vector<std::string> lines;
  for (const std::string& message : messages) {
    for (std::string& line : BoxLines(message, columns)) lines.push_back(std::move(line));
  }
  const std::size_t room = static_cast<std::size_t>(rows);
  if (lines.size() <= room) return lines;
  // One row: the newest message's first line, which says what happened.
  if (room == 1) return {BoxLines(messages.back(), columns).front()};
  // One row goes to the count, the rest to the newest lines. With 10 lines and 4 rows, hidden is
  // 10 - 3 = 7: the first row tells of 7 more lines and the last 3 follow.
  const std::size_t hidden = lines.size() - (room - 1);
  std::string more = "(" + std::to_string(hidden) + " more line" + (hidden == 1 ? "" : "s") +
                     " above, all written out when the dialog ends)";
  std::vector<std::string> shown{more.substr(0, columns)};
  shown.insert(shown.end(), lines.end() - static_cast<std::ptrdiff_t>(room - 1), lines.end());
  return shown;
}

void TerminalFrontEnd::Draw() {
  std::vector<std::string> said;
  {
    // Copied so that the lock is not held during layout and terminal output, which would make a
    // thread reporting a diagnostic wait.
    std::lock_guard<std::mutex> hold(saidLock_);
    said = said_;
  }
  Screen screen(terminal_.Width(), terminal_.Height());
  // Rows count from 0, so reaching kNoticeRow takes kNoticeRow + 1 of them.
  if (screen.Width() < kWindowColumns || screen.Height() < kNoticeRow + 1) {
    // A dialog cut off would hide its buttons and boxes: say what is needed instead.
    const std::string size = std::to_string(screen.Width()) + "x" + std::to_string(screen.Height());
    const std::string needed = std::to_string(kWindowColumns) + "x" + std::to_string(kNoticeRow + 1);
    screen.Put(0, 0, "The terminal is too small for the dialog:", Attr::Reverse);
    screen.Put(1, 0, size + ", it needs at least " + needed + ".");
    screen.Put(2, 0, "Enlarge the window; Ctrl-C or Esc closes.");
    if (box_) screen.Put(4, 0, "A message waits: " + box_->text.substr(0, 200));
    screen.Put(6, 0, status_);
    if (!said.empty()) screen.Put(7, 0, DiagnosticLines(said, 200, 1).front());
    terminal_.Write(EncodeChanges(shown_ ? &*shown_ : nullptr, screen));
    shown_ = std::move(screen);
    return;
  }
  if (dialog_) {
    DialogView view;
    view.dialog = &*dialog_;
    view.focusId = focus_;
    // An open box takes the keys, so the dialog behind it is drawn as disabled.
    view.enabled = !box_;
    if (const platform::ControlState* field = Control(kFileField)) {
      // The text may have become shorter since the caret was last set, as NextAction replaces the
      // whole copy.
      caret_ = std::min(caret_, field->text.size());
      if (const platform::ControlTemplate* shape = FindShape(*dialog_, kFileField)) {
        scroll_ = ScrollFor(caret_, scroll_, FieldColumns(*shape));
      }
    }
    view.caret = caret_;
    view.scroll = scroll_;
    DrawDialog(screen, view);
  }
  // Drawn after the dialog so that the box lies on top of it.
  if (box_) {
    DrawMessageBox(screen, *box_);
    screen.Put(kHelpRow, 1, "Enter/Space answer  Tab/Left/Right move  " +
                                std::string(box_->answers.size() > 1 ? "Y Yes  N No" : "Esc OK"));
  } else if (dialog_) {
    screen.Put(kHelpRow, 1, HelpLine());
  }
  screen.Put(kStatusRow, 1, status_);
  screen.Put(kNoticeRow, 1, notice_);
  // Below the notice while there is room; a terminal of the smallest size gives up the
  // notice, said before the dialog already, for what has just gone wrong.
  const int diagnosticsRow = screen.Height() > kNoticeRow + 1 ? kNoticeRow + 1 : kNoticeRow;
  // Text starts in column 1 and leaves the last column free: 80 columns give lines of 78.
  const std::size_t columns = static_cast<std::size_t>(screen.Width() - 2);
  const std::vector<std::string> lines =
      DiagnosticLines(said, columns, screen.Height() - diagnosticsRow);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const int row = diagnosticsRow + static_cast<int>(i);
    // Blanks the whole row first; on the smallest terminal this is the notice's row, and its tail
    // would show behind a shorter line.
    screen.Fill(row, 0, screen.Width(), ' ');
    screen.Put(row, 1, lines[i], Attr::Bold);
  }
  terminal_.Write(EncodeChanges(shown_ ? &*shown_ : nullptr, screen));
  shown_ = std::move(screen);
}

void TerminalFrontEnd::MoveFocus(bool forward) {
  const platform::DialogTemplate* shape = dialog_ ? platform::FindDialogTemplate(dialog_->templateName) : nullptr;
  if (shape == nullptr || shape->controls.empty()) return;
  const int count = static_cast<int>(shape->controls.size());
  // With no control focused, the search starts just outside the list, so Tab finds the first tab
  // stop and BackTab the last.
  int at = forward ? -1 : count;
  for (int i = 0; i < count; ++i) {
    if (focus_ == shape->controls[static_cast<std::size_t>(i)].id) at = i;
  }
  for (int step = 1; step <= count; ++step) {
    // The % operator keeps a negative sign, hence the added count: with 5 controls, going back
    // from 0 gives (-1 % 5 + 5) % 5 = 4. After count steps without a tab stop the focus stays put.
    const int next = ((at + (forward ? step : -step)) % count + count) % count;
    const platform::ControlTemplate& control = shape->controls[static_cast<std::size_t>(next)];
    if ((control.style & kTabStop) != 0) {
      focus_ = control.id;
      // Windows puts the caret at the end of an edit control that the Tab key enters.
      if (control.kind == ControlKind::Edit) {
        if (const platform::ControlState* field = Control(control.id)) caret_ = field->text.size();
      }
      return;
    }
  }
}

// Edits the local copy at once and hands the host the whole new text. Keys that only move the
// caret return nothing, and the next Draw shows the move.
std::optional<UserAction> TerminalFrontEnd::EditField(const Key& key) {
  platform::ControlState* field = Control(kFileField);
  if (field == nullptr) return std::nullopt;
  std::string& text = field->text;
  caret_ = std::min(caret_, text.size());
  switch (key.kind) {
    case Key::Kind::Char:
      if (text.size() >= kFieldLimit) {
        terminal_.Write("\a");
        return std::nullopt;
      }
      // Inserts at the caret, then steps past it: "ab" with the caret at 1 and an x becomes "axb"
      // with the caret at 2.
      text.insert(caret_++, 1, key.ch);
      break;
    case Key::Kind::Backspace:
      if (caret_ == 0) return std::nullopt;
      text.erase(--caret_, 1);
      break;
    case Key::Kind::Delete:
      if (caret_ >= text.size()) return std::nullopt;
      text.erase(caret_, 1);
      break;
    case Key::Kind::Left:
      if (caret_ > 0) --caret_;
      return std::nullopt;
    case Key::Kind::Right:
      if (caret_ < text.size()) ++caret_;
      return std::nullopt;
    case Key::Kind::Home:
      caret_ = 0;
      return std::nullopt;
    case Key::Kind::End:
      caret_ = text.size();
      return std::nullopt;
    default:
      return std::nullopt;
  }
  return UserAction::Of(UserAction::Kind::Type, kFileField, text);
}

std::optional<UserAction> TerminalFrontEnd::OnDialogKey(const Key& key) {
  const bool inField = focus_ == kFileField;
  const platform::ControlState* focused = focus_ ? Control(*focus_) : nullptr;
  // Radio buttons count here because Space clicks them; Enter below looks for a plain push button
  // only.
  const bool onButton = focused && (focused->kind == ControlKind::PushButton ||
                                    focused->kind == ControlKind::DefaultPushButton ||
                                    focused->kind == ControlKind::AutoRadioButton);
  switch (key.kind) {
    case Key::Kind::Char:
      if (inField) return EditField(key);
      if (key.ch == ' ' && onButton) return UserAction::Of(UserAction::Kind::Click, *focus_);
      return std::nullopt;
    case Key::Kind::Backspace:
    case Key::Kind::Delete:
    case Key::Kind::Left:
    case Key::Kind::Right:
    case Key::Kind::Home:
    case Key::Kind::End:
      if (inField) return EditField(key);
      return std::nullopt;
    case Key::Kind::Tab:
    case Key::Kind::BackTab:
      MoveFocus(key.kind == Key::Kind::Tab);
      return std::nullopt;
    case Key::Kind::Up:
    case Key::Kind::AltE:
      return UserAction::Of(UserAction::Kind::Click, kEpromButton);
    case Key::Kind::Down:
    case Key::Kind::AltF:
      return UserAction::Of(UserAction::Kind::Click, kFlashButton);
    case Key::Kind::Enter:
      // A plain push button takes Enter as its own click. From anywhere else, the default button
      // included, Enter goes to the host as the dialog's Enter, which NextAction treats as a
      // press.
      if (focused && focused->kind == ControlKind::PushButton) {
        return UserAction::Of(UserAction::Kind::Click, *focus_);
      }
      return UserAction::Of(UserAction::Kind::Enter);
    case Key::Kind::Escape:
      return UserAction::Of(UserAction::Kind::Escape);
    case Key::Kind::Interrupt:
    case Key::Kind::Closed:
      return UserAction::Of(UserAction::Kind::Close);
    case Key::Kind::Redraw:
      // Forgetting the last grid makes the next Draw send everything, as the terminal may no
      // longer show what shown_ says.
      shown_.reset();
      return std::nullopt;
    case Key::Kind::Other:
      return std::nullopt;
  }
  return std::nullopt;
}

UserAction TerminalFrontEnd::NextAction(const platform::DialogSnapshot& dialog) {
  const std::optional<int> focus = focus_;
  dialog_ = dialog;
  focus_ = focus;  // the host follows clicks and typing, but Tab moves the focus only here
  // The host asks for an action again only when the press has run, so this is where its outcome is
  // collected, before any further box or close.
  if (inJob_) {
    inJob_ = false;
    PosixTerminal::SetJobRunning(false);
    outcomes_.push_back(pressOutcome);
    status_ = interruptRequested ? "Interrupted." : "Ready.";
    // The dialog's own message came first; what it could not say follows.
    if (pressOutcome == PressOutcome::Refused) {
      const std::string why = WhyNotUsable(pressedName_);
      if (!why.empty()) MessageBox("Note: " + why + ".", kOurCaption, MB_OK);
    }
  }
  // An interrupted job closes the dialog afterwards: the first pass sends Close, and if the host
  // still asks for more, the next one sends Abandon.
  if (interruptRequested && !closeWanted_) closeWanted_ = true;
  if (closeWanted_) {
    // The dialog outlived a close asked for in a box; a second time it is not asked again.
    if (closeSent_) return UserAction::Of(UserAction::Kind::Abandon, 0, {}, 0);
    closeSent_ = true;
    return UserAction::Of(UserAction::Kind::Close);
  }
  for (;;) {
    Draw();
    const Key key = ReadKey(terminal_);
    std::optional<UserAction> action = OnDialogKey(key);
    if (!action) continue;
    // The mode keys choose without taking the focus: what is typed next still goes into the
    // field.
    const bool modeKey = key.kind == Key::Kind::Up || key.kind == Key::Kind::Down ||
                         key.kind == Key::Kind::AltE || key.kind == Key::Kind::AltF;
    if (action->kind == UserAction::Kind::Click && !modeKey) focus_ = action->control;
    if (action->kind == UserAction::Kind::Type) focus_ = kFileField;
    if (action->kind == UserAction::Kind::Close) closeSent_ = true;
    // Enter and a click on the default button both start a job, so both must pass GoesOn.
    const bool presses = action->kind == UserAction::Kind::Enter ||
                         (action->kind == UserAction::Kind::Click && action->control == IDOK);
    if (presses && !GoesOn()) continue;
    if (presses) {
      beeps_ = 0;
      // An empty phase lets Beep show its count until the first progress report, and makes that
      // report start a new rate even if the phase has the same name as before.
      phase_.clear();
      {
        std::lock_guard<std::mutex> hold(saidLock_);
        said_.clear();  // kept until this press, as the status line's last word
      }
      lastResult_.clear();  // the last word is this press's, not an earlier one's
      // Set before returning, because the host runs the job between this return and its next call.
      // From here a termination signal also asks the job to stop.
      inJob_ = true;
      PosixTerminal::SetJobRunning(true);
      status_ = "Working...";
      Draw();
    }
    return *action;
  }
}

int TerminalFrontEnd::MessageBox(const std::string& text, const std::string& caption, UINT type) {
  BoxView box;
  box.text = text;
  box.caption = caption;
  // The low four bits hold the button set and the icon lies above them: MB_YESNO |
  // MB_ICONINFORMATION is 0x44, and masking leaves 4, MB_YESNO.
  const bool yesNo = (type & 0x0F) == MB_YESNO;
  box.answers = yesNo ? std::vector<int>{IDYES, IDNO} : std::vector<int>{IDOK};
  // What a box answers when the user closes the program from it: the answer that goes no
  // further. Boxes the operation shows after that are still shown: they may say what to do
  // with the unit.
  const int closeAnswer = yesNo ? IDNO : IDOK;
  // Drops what was typed before the box appeared, so that it does not answer a question not yet
  // seen. Outside a job this does nothing.
  TakeKeysDuringJob();
  lastResult_ = text;
  box_ = box;
  // Zero can mean "no answer yet" because IDOK, IDYES and IDNO are all nonzero.
  int answer = 0;
  while (answer == 0) {
    Draw();
    const Key key = ReadKey(terminal_);
    std::size_t& focus = box_->focus;
    const std::size_t count = box_->answers.size();
    switch (key.kind) {
      case Key::Kind::Enter:
        answer = box_->answers[focus];
        break;
      case Key::Kind::Char:
        if (key.ch == ' ') answer = box_->answers[focus];
        if (yesNo && (key.ch == 'y' || key.ch == 'Y')) answer = IDYES;
        if (yesNo && (key.ch == 'n' || key.ch == 'N')) answer = IDNO;
        if (!yesNo && (key.ch == 'o' || key.ch == 'O')) answer = IDOK;
        break;
      case Key::Kind::Escape:
        // A Yes/No box has no Cancel, so Escape does nothing there.
        if (!yesNo) answer = IDOK;
        break;
      case Key::Kind::Tab:
      case Key::Kind::Right:
        focus = (focus + 1) % count;
        break;
      case Key::Kind::BackTab:
      case Key::Kind::Left:
        // The index is unsigned, so count is added before 1 is taken off: from 0 of 2 answers, (0
        // + 2 - 1) % 2 = 1. With a single answer the focus stays at 0.
        focus = (focus + count - 1) % count;
        break;
      case Key::Kind::Interrupt:
      case Key::Kind::Closed:
        // Only noted here; the operation that showed the box gets its answer first, and NextAction
        // sends the close when the host next asks.
        closeWanted_ = true;
        answer = closeAnswer;
        break;
      case Key::Kind::Redraw:
        shown_.reset();
        break;
      default:
        break;
    }
  }
  box_.reset();
  Draw();
  return answer;
}

void TerminalFrontEnd::Beep(UINT) {
  ++beeps_;
  TakeKeysDuringJob();
  // Beeps stand in for progress only until a phase is reported, and they leave the stopping
  // message alone.
  if (!interruptRequested && phase_.empty()) {
    status_ = std::string("Working ") + kSpinner[beeps_ % 4] + "  " + std::to_string(beeps_) +
              (beeps_ == 1 ? " beep" : " beeps");
  }
  const auto now = bellClock_();
  // Measured from the last bell rung, not the last beep: with bells due at 0, beeps at 0, 100 and
  // 200 ms ring at 0 and 200, while all three are counted.
  if (now - lastBell_ >= kBellGap) {
    lastBell_ = now;
    terminal_.Write("\a");
  }
  Draw();
}
