/*
 * Plays a queue of jobs into the dialog and prints what comes back. The dialog pulls its steps
 * from NextAction, and a further request once a job's steps have run out means its press is over,
 * which is when the outcome is recorded. Boxes, beeps, progress and diagnostics write under lock_
 * and use line_ to tell what is still open on out_. SetJobs must come before the dialog runs, and
 * DialogEnded before ExitStatus and UnusedJobs give the final answer.
 */
#include "app/cli/command_line_front_end.h"

#include <cstdio>

#include "platform/clock.h"

using platform::UserAction;

void CommandLineFrontEnd::SetJobs(const std::vector<Job>& jobs, std::deque<bool> answers) {
  jobs_.assign(jobs.begin(), jobs.end());
  answers_ = std::move(answers);
}

namespace {
constexpr const char* kQuestionPrompt = "  [y/N] ";
}  // namespace

// The newline goes to out_ whatever stream is written next, because open lines exist only there.
void CommandLineFrontEnd::EndLineHeld() {
  if (line_ != Line::None) out_ << '\n' << std::flush;
  line_ = Line::None;
}

void CommandLineFrontEnd::EndBeepLine() {
  std::lock_guard<std::mutex> hold(lock_);
  EndLineHeld();
}

void CommandLineFrontEnd::Print(std::ostream& stream, const std::string& text) {
  std::lock_guard<std::mutex> hold(lock_);
  EndLineHeld();
  stream << text << std::flush;
}

void CommandLineFrontEnd::Diagnostic(const std::string& message) {
  std::lock_guard<std::mutex> hold(lock_);
  const Line cut = line_;
  if (cut != Line::None) out_ << '\n' << std::flush;
  err_ << message << '\n' << std::flush;
  // Beeps start a new line of dots by themselves; a line redrawn in place or a question still
  // waiting for its answer is drawn again, under the message.
  if (cut == Line::Progress) {
    out_ << progressShown_ << "\x1b[K" << std::flush;
    line_ = Line::Progress;
  } else if (cut == Line::Question) {
    out_ << kQuestionPrompt << std::flush;
    line_ = Line::Question;
  } else {
    line_ = Line::None;
  }
}

// Called when the dialog asks for a step with none pending and again when it ends, since a press
// that ends the dialog never comes back to NextAction. pressOpen_ makes sure a press is recorded
// once.
void CommandLineFrontEnd::FinishPress() {
  if (!pressOpen_) return;
  pressOpen_ = false;
  // A press that recorded nothing is not taken for a success.
  const PressOutcome outcome =
      pressOutcome == PressOutcome::None ? PressOutcome::Failed : pressOutcome;
  outcomes_.push_back(outcome);
  EndBeepLine();
  // The next press's first report then starts a new phase even under the same name.
  phase_.clear();
  if (afterPress_) afterPress_(pressJob_, outcome);
}

UserAction CommandLineFrontEnd::NextAction(const platform::DialogSnapshot&) {
  for (;;) {
    if (pending_.empty()) {
      FinishPress();
      if (jobs_.empty() || interruptRequested) {
        // Out of presses with the dialog still open: close it, as a person closing the window.
        return UserAction::Of(UserAction::Kind::Close);
      }
      const Job job = jobs_.front();
      jobs_.pop_front();
      if (job.kind == Job::Kind::Cancel) {
        return UserAction::Of(UserAction::Kind::Click, kCancelButton);
      }
      // The DownLoad click must stay last: it is the step that opens the press, and the refusal
      // below relies on pending_ being empty after it.
      pending_.push_back(UserAction::Of(
          UserAction::Kind::Click, job.kind == Job::Kind::Eprom ? kEpromButton : kFlashButton));
      pending_.push_back(UserAction::Of(UserAction::Kind::Type, kFileField, job.name));
      pending_.push_back(UserAction::Of(UserAction::Kind::Click, kDownLoadButton));
      pressJob_ = job;
    }
    UserAction action = pending_.front();
    pending_.pop_front();
    if (action.kind != UserAction::Kind::Click || action.control != kDownLoadButton) return action;
    if (beforePress_ && !beforePress_(pressJob_)) {
      // pressOpen_ stays false, so the refusal is counted once and afterPress_ is not called; the
      // loop moves on to the next job.
      outcomes_.push_back(PressOutcome::Refused);
      continue;
    }
    pressOpen_ = true;
    return action;
  }
}

int CommandLineFrontEnd::MessageBox(const std::string& text, const std::string& caption,
                                    UINT type) {
  std::unique_lock<std::mutex> hold(lock_);
  EndLineHeld();
  std::string shown = text;
  // Searching from at + 2 skips the newline just put back, which would otherwise be found again
  // without end.
  for (std::size_t at = shown.find('\n'); at != std::string::npos; at = shown.find('\n', at + 2))
    shown.replace(at, 1, "\n  ");
  shown = "[" + caption + "] " + shown + "\n";
  // An error is known by its text: a leading *** or the word failed in lower case.
  const bool error = text.rfind("***", 0) == 0 || text.find("failed") != std::string::npos;
  const bool yesNo = (type & 0x0F) == MB_YESNO;
  if (error) {
    err_ << shown << std::flush;
  } else if (quiet_ && !yesNo) {
    // Each such box replaces the one before, so DialogEnded prints just the last.
    lastResult_ = shown;
  } else if (!quiet_ || (answers_.empty() && asker_)) {
    out_ << shown << std::flush;
  }
  if (!yesNo) return IDOK;
  bool answer = false;
  if (!answers_.empty()) {
    answer = answers_.front();
    answers_.pop_front();
    if (!quiet_) out_ << "  -> " << (answer ? "Yes" : "No") << '\n';
  } else if (asker_) {
    out_ << kQuestionPrompt << std::flush;
    line_ = Line::Question;
    // The user may take their time: a diagnostic meanwhile must not wait for them.
    hold.unlock();
    answer = asker_(text);
    hold.lock();
    // The asker is expected to end the prompt's line itself, so no newline is owed.
    line_ = Line::None;
  } else if (!quiet_) {
    out_ << "  -> No (no --yes or --no left)\n";
  }
  out_.flush();
  return answer ? IDYES : IDNO;
}

void CommandLineFrontEnd::Beep(UINT) {
  std::lock_guard<std::mutex> hold(lock_);
  // On a terminal the progress line already moves; elsewhere a dot per beep.
  if (quiet_ || line_ == Line::Progress) return;
  out_ << '.' << std::flush;
  line_ = Line::Beeps;
}

void CommandLineFrontEnd::DialogEnded(INT_PTR) {
  // This comes before the lock is taken: it locks lock_ itself, which is not recursive, and its
  // callback may call Print.
  FinishPress();
  std::lock_guard<std::mutex> hold(lock_);
  EndLineHeld();
  if (!lastResult_.empty()) out_ << lastResult_ << std::flush;
  lastResult_.clear();
  unused_.assign(jobs_.begin(), jobs_.end());
  jobs_.clear();
}

int CommandLineFrontEnd::ExitStatus() const { return ExitStatusOf(outcomes_, !unused_.empty()); }

void CommandLineFrontEnd::Progress(const ProgressReport& report) {
  if (quiet_ || report.phase == nullptr) return;
  const std::uint64_t now = platform::NowNs();
  const std::uint64_t total = report.total;
  const bool newPhase = phase_ != report.phase;
  if (newPhase) {
    phase_ = report.phase;
    phaseStartNs_ = now;
    phaseStartDone_ = report.done;
    lastTenth_ = -1;
  }
  const std::string line = ::ProgressLine(report, total, phaseStartDone_, now - phaseStartNs_);
  std::lock_guard<std::mutex> hold(lock_);
  if (progressInPlace_) {
    // Within one phase the line is overwritten; a new phase leaves the old one's last state
    // standing.
    if (line_ == Line::Beeps || (newPhase && line_ == Line::Progress)) EndLineHeld();
    if (newPhase && phaseLines_) out_ << report.phase << "\n";
    progressShown_ = '\r' + line;
    out_ << progressShown_ << "\x1b[K" << std::flush;
    line_ = Line::Progress;
    return;
  }
  // One line per phase and each tenth of the total (or each 64 KiB when it is not known).
  const int tenth = total ? static_cast<int>(report.done * 10 / total)
                          : static_cast<int>(report.done / 65536);
  // With a total of 50000, 12000 done is tenth 2, and nothing more is printed until 15000 makes it
  // 3.
  if (!newPhase && tenth == lastTenth_) return;
  lastTenth_ = tenth;
  EndLineHeld();
  out_ << line << '\n' << std::flush;
}
