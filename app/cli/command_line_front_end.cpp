/*
 * Plays the update dialog in a person's place and tells how it went. The dialog asks NextAction
 * for one step at a time; a press opens when its "DownLoad" goes out and is closed by FinishPress,
 * once another step is asked for or the dialog ends. In between, MessageBox, Beep and Progress
 * write to the streams and fill the job's record. Output from several threads shares lock_ and
 * line_, the latter naming the unfinished line on out_; a method whose name ends in Held needs
 * lock_ taken by its caller. SetJobs has to come before the dialog's first request.
 */
#include "app/cli/command_line_front_end.h"

#include <chrono>
#include <cstdio>

#include "app/front_end_common.h"
#include "platform/clock.h"

using platform::UserAction;

void CommandLineFrontEnd::SetJobs(const std::vector<Job>& jobs, std::deque<bool> answers) {
  jobs_.assign(jobs.begin(), jobs.end());
  answers_ = std::move(answers);
}

namespace {
constexpr const char* kQuestionPrompt = "  [y/N] ";
}  // namespace

// Does nothing when no line is open, so it may stand before any whole line. It must not take lock_
// itself, as its callers hold it and a std::mutex cannot be locked twice by one thread.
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
  // The open line is on out_, so its newline goes there even when the text is for another stream.
  EndLineHeld();
  stream << text << std::flush;
}

void CommandLineFrontEnd::Diagnostic(const std::string& message) {
  std::lock_guard<std::mutex> hold(lock_);
  // Remembers what was open, because the newline below ends it on screen and the choice of what to
  // draw again depends on it.
  const Line cut = line_;
  if (cut != Line::None) out_ << '\n' << std::flush;
  err_ << message << '\n' << std::flush;
  // Beeps start a new line of dots by themselves; a line redrawn in place or a question still
  // waiting for its answer is drawn again, under the message.
  if (cut == Line::Progress) {
    out_ << progressShown_ << "\x1b[K" << std::flush;
    line_ = Line::Progress;
  } else if (cut == Line::Question) {
    // Only the prompt is repeated, not the question's text. This happens while MessageBox waits
    // for its asker with lock_ released.
    out_ << kQuestionPrompt << std::flush;
    line_ = Line::Question;
  } else {
    line_ = Line::None;
  }
}

namespace {
// A steady clock, so that setting the system's time during a job cannot bend its duration; UnixMs
// is for the date only.
std::uint64_t WallNs() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}
std::int64_t UnixMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}
std::string Seconds(std::uint64_t ns) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(ns) / 1e9);
  return text;
}
}  // namespace

// Opens the record that Current() gives until the press is over. It is found by index plus one
// rather than by pointer, since records_ may move its elements when it grows.
void CommandLineFrontEnd::StartRecord(const Job& job) {
  JobRecord record;
  record.job = job;
  record.run = true;
  record.startUnixMs = UnixMs();
  // Holds the start reading for now; the end of the job turns it into a duration by subtraction.
  record.wallNs = WallNs();
  record.clockStartNs = platform::NowNs();
  std::lock_guard<std::mutex> hold(lock_);
  records_.push_back(std::move(record));
  current_ = records_.size();
}

void CommandLineFrontEnd::Backup(const BackupReport& report) {
  std::lock_guard<std::mutex> hold(lock_);
  // A report that comes with no press under way is dropped.
  if (JobRecord* record = Current()) {
    record->backupReported = true;
    record->backup = report;
  }
}

// Ends the phase on screen. Clearing phase_ makes the next report count as a new phase, even one
// of the same name in the next job.
void CommandLineFrontEnd::EndPhaseHeld(std::uint64_t nowNs) {
  if (phase_.empty()) return;
  if (phaseLines_ && !quiet_) {
    EndLineHeld();
    std::string line = phase_ + ": ended after " + Seconds(nowNs - phaseStartNs_);
    // What the phase moved, where it counts bytes.
    if (phase_ != kPhaseMonitorWait && phase_ != kPhaseFlashWait) {
      line += ", " + std::to_string(last_.done) + " bytes";
    }
    out_ << line << '\n' << std::flush;
  }
  phase_.clear();
  // last_.phase points into phase_, so the two are dropped together; the null phase also keeps
  // Tick from drawing.
  last_ = ProgressReport{nullptr, 0, 0};
}

void CommandLineFrontEnd::FinishPress() {
  // Both NextAction and DialogEnded call this, and the flag makes sure a press is counted once.
  if (!pressOpen_) return;
  pressOpen_ = false;
  // A press that recorded nothing is not taken for a success.
  const PressOutcome outcome =
      pressOutcome == PressOutcome::None ? PressOutcome::Failed : pressOutcome;
  outcomes_.push_back(outcome);
  {
    std::lock_guard<std::mutex> hold(lock_);
    const std::uint64_t now = platform::NowNs();
    EndPhaseHeld(now);
    EndLineHeld();
    if (JobRecord* record = Current()) {
      record->outcome = outcome;
      record->wallNs = WallNs() - record->wallNs;
      record->clockNs = now - record->clockStartNs;
      record->halfDone = halfDoneNote;
      if (dryRunDevice) record->dryRunDevice = dryRunDevice;
      // The last stretch is drawn out to the end of the press, so time spent after its final
      // report is not lost.
      if (!record->phases.empty()) record->phases.back().endNs = now;
    }
    current_ = 0;
  }
  // Called after lock_ is released, because the callback may print, and Print takes the same lock.
  if (afterPress_) afterPress_(pressJob_, outcome);
}

// Hands out one step per call. "flash a.bin" gives a click on the flash button, the typed name and
// the "DownLoad" click; the fourth call finds pending_ empty, which means that the press has
// returned.
UserAction CommandLineFrontEnd::NextAction(const platform::DialogSnapshot&) {
  for (;;) {
    if (pending_.empty()) {
      FinishPress();
      // On an interrupt the remaining jobs stay in jobs_, where DialogEnded finds them and lists
      // them as unused.
      if (jobs_.empty() || interruptRequested) {
        // Out of presses with the dialog still open: close it, as a person closing the window.
        return UserAction::Of(UserAction::Kind::Close);
      }
      const Job job = jobs_.front();
      jobs_.pop_front();
      StartRecord(job);
      // A cancel opens no press and adds no outcome, so it leaves the exit status alone. Its
      // record is therefore finished here and not in FinishPress.
      if (job.kind == Job::Kind::Cancel) {
        std::lock_guard<std::mutex> hold(lock_);
        JobRecord* record = Current();
        record->wallNs = WallNs() - record->wallNs;
        current_ = 0;
        return UserAction::Of(UserAction::Kind::Click, kCancelButton);
      }
      pending_.push_back(UserAction::Of(
          UserAction::Kind::Click, job.kind == Job::Kind::Eprom ? kEpromButton : kFlashButton));
      pending_.push_back(UserAction::Of(UserAction::Kind::Type, kFileField, job.name));
      pending_.push_back(UserAction::Of(UserAction::Kind::Click, kDownLoadButton));
      pressJob_ = job;
    }
    UserAction action = pending_.front();
    pending_.pop_front();
    // Choosing the button and typing the name go through unchecked; only the click that starts the
    // work is put to beforePress_.
    if (action.kind != UserAction::Kind::Click || action.control != kDownLoadButton) return action;
    if (beforePress_ && !beforePress_(pressJob_)) {
      // The outcome is added here because pressOpen_ was never set and FinishPress will skip this
      // job. The loop then goes on to the next one.
      outcomes_.push_back(PressOutcome::Refused);
      std::lock_guard<std::mutex> hold(lock_);
      if (JobRecord* record = Current()) {
        record->run = false;
        record->outcome = PressOutcome::Refused;
        record->wallNs = 0;
      }
      current_ = 0;
      continue;
    }
    pressOpen_ = true;
    return action;
  }
}

// Shows a box, records it and returns the button pressed. Answers from the command line go first,
// then the asker, and with neither the answer is No.
int CommandLineFrontEnd::MessageBox(const std::string& text, const std::string& caption,
                                    UINT type) {
  std::unique_lock<std::mutex> hold(lock_);
  EndLineHeld();
  std::string shown = text;
  // The search resumes at + 2 to get past the newline just put back. "a\nb" is found at 1, becomes
  // "a\n  b", and the search goes on at 3; from 1 it would find the same newline for ever.
  for (std::size_t at = shown.find('\n'); at != std::string::npos; at = shown.find('\n', at + 2))
    shown.replace(at, 1, "\n  ");
  shown = "[" + caption + "] " + shown + "\n";
  const bool error = text.rfind("***", 0) == 0 || text.find("failed") != std::string::npos;
  // The low four bits of a box type hold its set of buttons; icon and other flags lie above them.
  const bool yesNo = (type & 0x0F) == MB_YESNO;
  JobRecord::Message* recorded = nullptr;
  if (JobRecord* record = Current()) {
    record->messages.push_back({text, yesNo, false});
    recorded = &record->messages.back();
  }
  if (error) {
    err_ << shown << std::flush;
  } else if (quiet_ && !yesNo) {
    // Each such box replaces the one before, so quiet mode shows only the last, in DialogEnded.
    lastResult_ = shown;
  } else if (!quiet_ || (answers_.empty() && asker_)) {
    // Quiet mode lets a question through only when a person is about to be asked it.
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
    line_ = Line::None;
  } else if (!quiet_) {
    out_ << "  -> No (no --yes or --no left)\n";
  }
  out_.flush();
  // The asker ran unlocked, but records only grow between presses, on this thread.
  if (recorded) recorded->answer = answer;
  return answer ? IDYES : IDNO;
}

void CommandLineFrontEnd::Beep(UINT) {
  std::lock_guard<std::mutex> hold(lock_);
  // The bell where the dialog beeps: the unit's own voice is silent while it is updated.
  if (bell_) out_ << '\a' << std::flush;
  // On a terminal the progress line already moves; elsewhere a dot per beep.
  if (quiet_ || line_ == Line::Progress) return;
  out_ << '.' << std::flush;
  line_ = Line::Beeps;
}

void CommandLineFrontEnd::DialogEnded(INT_PTR) {
  // The dialog may end within a press, with no further call of NextAction to close it.
  FinishPress();
  std::lock_guard<std::mutex> hold(lock_);
  EndLineHeld();
  if (!lastResult_.empty()) out_ << lastResult_ << std::flush;
  lastResult_.clear();
  unused_.assign(jobs_.begin(), jobs_.end());
  for (const Job& job : jobs_) {
    // These records keep run false and outcome None, which the JSON document words as "not_run".
    JobRecord record;
    record.job = job;
    records_.push_back(std::move(record));
  }
  jobs_.clear();
}

int CommandLineFrontEnd::ExitStatus() const { return ExitStatusOf(outcomes_, !unused_.empty()); }

// Feeds two things: the job's record, in quiet mode too, and the screen. They split differently:
// the record starts a new stretch when the byte count falls, the screen only when the phase's name
// changes.
void CommandLineFrontEnd::Progress(const ProgressReport& report) {
  if (report.phase == nullptr) return;
  const std::uint64_t now = platform::NowNs();
  const std::uint64_t total = report.total;
  std::lock_guard<std::mutex> hold(lock_);
  if (JobRecord* record = Current()) {
    // A phase that starts over (the second boot file) is a stretch of its own.
    if (record->phases.empty() || record->phases.back().name != report.phase ||
        report.done < record->phases.back().done) {
      if (!record->phases.empty()) record->phases.back().endNs = now;
      record->phases.push_back({report.phase, report.done, total, now, now});
    }
    record->phases.back().done = report.done;
    record->phases.back().total = total;
    record->phases.back().endNs = now;
  }
  if (quiet_) return;
  const bool newPhase = phase_ != report.phase;
  if (newPhase) {
    EndPhaseHeld(now);
    phase_ = report.phase;
    phaseStartNs_ = now;
    phaseStartDone_ = report.done;
    lastTenth_ = -1;
    if (phaseLines_) {
      EndLineHeld();
      out_ << phase_ << ": started" << (total ? ", " + std::to_string(total) + " to go" : "")
           << '\n' << std::flush;
    }
  }
  last_ = report;
  // The kept report must not hold the caller's pointer, so it is aimed at our own copy of the
  // name.
  last_.phase = phase_.c_str();
  lastReportNs_ = now;
  lastDrawnNs_ = now;
  const std::string line = ::ProgressLine(report, total, phaseStartDone_, now - phaseStartNs_);
  if (progressInPlace_) {
    // Dots and the last line of a finished phase are left standing; within one phase the line is
    // overwritten.
    if (line_ == Line::Beeps || (newPhase && line_ == Line::Progress)) EndLineHeld();
    progressShown_ = '\r' + line;
    // The carriage return in front goes back to the line's start, and the escape sequence clears
    // what a longer earlier line left behind.
    out_ << progressShown_ << "\x1b[K" << std::flush;
    line_ = Line::Progress;
    return;
  }
  // One line per phase and each tenth of the total (or each 64 KiB when it is not known).
  const int tenth = total ? static_cast<int>(report.done * 10 / total)
                          : static_cast<int>(report.done / 65536);
  // Of a total of 50000, 4999 bytes give 0 and 5000 give 1, which prints the next line. A phase's
  // first report is printed in any case.
  if (!newPhase && tenth == lastTenth_) return;
  lastTenth_ = tenth;
  EndLineHeld();
  out_ << line << '\n' << std::flush;
}

void CommandLineFrontEnd::Tick(std::uint64_t nowNs) {
  constexpr std::uint64_t kSecond = 1'000'000'000;
  std::lock_guard<std::mutex> hold(lock_);
  if (!progressInPlace_ || quiet_ || line_ != Line::Progress || last_.phase == nullptr ||
      last_.inFlight == 0 || nowNs < lastReportNs_ + kSecond || nowNs < lastDrawnNs_ + kSecond)
    return;
  // Only the drawing time moves. lastReportNs_ stays, so the waiting time shown keeps growing:
  // after a report at 10 s, ticks at 11 s and 12 s show 1.0 s and 2.0 s.
  lastDrawnNs_ = nowNs;
  // The rate so far, where an earlier request gave one, tells what is left.
  std::string line = ::ProgressLine(last_, last_.total, phaseStartDone_, lastReportNs_ - phaseStartNs_);
  const std::uint64_t under = nowNs - lastReportNs_;
  line += "; " + std::to_string(last_.inFlight) + " B under way for " + Seconds(under);
  progressShown_ = '\r' + line;
  out_ << progressShown_ << "\x1b[K" << std::flush;
}
