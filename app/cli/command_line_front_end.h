// A front end that plays the dialog from the command line: each job is one press, message
// boxes are printed as they happen, and how every press ended makes the exit status.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "app/cli/command_line.h"
#include "operations/run_state.h"
#include "operations/update_backup.h"
#include "platform/dialog_host.h"

// What a run did with one job, as the front end saw it, for the JSON document: built from the
// same outcome and progress records as the exit status, never from message texts.
struct JobRecord {
  struct Message {
    std::string text;  // as the box showed it
    bool question = false;
    bool answer = false;  // questions: Yes
  };
  // One stretch of a phase: a phase that starts again from fewer bytes (the second boot file)
  // is a new stretch.
  struct Phase {
    std::string name;
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    std::uint64_t startNs = 0;  // the platform's clock (unit time in virtual time)
    std::uint64_t endNs = 0;
  };
  Job job;
  bool run = false;  // pressed; false: the run had ended before it, or it was refused first
  PressOutcome outcome = PressOutcome::None;
  std::vector<Message> messages;
  std::vector<Phase> phases;
  std::int64_t startUnixMs = 0;  // wall clock
  std::uint64_t wallNs = 0;      // how long it took, on the wall clock
  std::uint64_t clockStartNs = 0;
  std::uint64_t clockNs = 0;     // how long it took on the platform's clock
  std::string dryRunDevice;      // the device path a dry-run press opened
  std::string halfDone;
  bool backupReported = false;
  BackupReport backup;
};

class CommandLineFrontEnd : public platform::FrontEnd {
 public:
  // Boxes and beeps go to out, error boxes and notes to err; quiet keeps only errors and the
  // final result.
  CommandLineFrontEnd(std::ostream& out, std::ostream& err) : out_(out), err_(err) {}

  void SetJobs(const std::vector<Job>& jobs, std::deque<bool> answers);
  void SetQuiet(bool quiet) { quiet_ = quiet; }
  // Asks a question with no answer left, after the front end has shown "  [y/N] "; empty:
  // answered No.
  void SetAsker(std::function<bool(const std::string& text)> asker) { asker_ = std::move(asker); }
  // Called before each "DownLoad" of a job; false: the job is refused and not pressed.
  void SetBeforePress(std::function<bool(const Job& job)> beforePress) {
    beforePress_ = std::move(beforePress);
  }
  // Called after each press's message boxes with the job and how it ended; it may print notes.
  void SetAfterPress(std::function<void(const Job& job, PressOutcome outcome)> afterPress) {
    afterPress_ = std::move(afterPress);
  }

  platform::UserAction NextAction(const platform::DialogSnapshot& dialog) override;
  int MessageBox(const std::string& text, const std::string& caption, UINT type) override;
  void Beep(UINT type) override;
  void DialogEnded(INT_PTR result) override;

  // The exit status the presses so far make (kExit...).
  int ExitStatus() const;
  // Every job so far, in order, pressed or not (jobs the run ended before come last).
  const std::vector<JobRecord>& Records() const { return records_; }
  // The update's backup report, for the press under way.
  void Backup(const BackupReport& report);
  // Rings the terminal bell at every beep (on a terminal, unless -q or --no-bell).
  void SetBell(bool bell) { bell_ = bell; }
  // Jobs the dialog ended before, in order.
  const std::vector<Job>& UnusedJobs() const { return unused_; }
  // Ends an open line (beeps, progress) before something else is printed.
  void EndBeepLine();
  // Ends an open line, then writes text (whole lines) to stream, to which no diagnostic cuts in.
  void Print(std::ostream& stream, const std::string& text);

  // What a low layer says (the diagnostics sink), from any thread and whatever -q says: on
  // err, on a line of its own; a progress line or a question it cut is drawn again below it.
  void Diagnostic(const std::string& message);

  // Progress of long work: on a terminal one line redrawn in place, else (and in plain mode,
  // for a screen reader) whole lines, one per phase and every 10 %. phases (-v): a line at
  // each phase's start and end, with its duration, either way.
  void SetProgressStyle(bool terminal, bool phases) {
    progressInPlace_ = terminal;
    phaseLines_ = phases;
  }
  void Progress(const ProgressReport& report);
  // Redraws the line in place while a request is under way and no report came for a second,
  // so that one long request does not look like a hang. nowNs on the platform's clock.
  void Tick(std::uint64_t nowNs);

 private:
  void FinishPress();
  void EndLineHeld();  // EndBeepLine with lock_ held
  void StartRecord(const Job& job);
  void EndPhaseHeld(std::uint64_t nowNs);  // -v: the open phase's end line

  std::ostream& out_;
  std::ostream& err_;
  bool quiet_ = false;
  std::deque<Job> jobs_;
  std::deque<bool> answers_;
  std::function<bool(const std::string&)> asker_;
  std::function<void(const Job&, PressOutcome)> afterPress_;
  std::function<bool(const Job&)> beforePress_;
  std::deque<platform::UserAction> pending_;  // the rest of the current job's steps
  bool pressOpen_ = false;                    // a "DownLoad" went out and has not returned
  Job pressJob_;
  std::vector<PressOutcome> outcomes_;
  std::vector<Job> unused_;
  // Held for every write that opens or ends a line, so a diagnostic from another thread
  // never lands inside one.
  std::mutex lock_;
  enum class Line { None, Beeps, Progress, Question } line_ = Line::None;  // the open line
  std::string progressShown_;  // the progress line drawn in place, to draw again
  std::string lastResult_;  // quiet: the last box that was no error, shown at the end
  bool progressInPlace_ = false;
  bool phaseLines_ = false;
  bool bell_ = false;
  std::string phase_;
  std::uint64_t phaseStartNs_ = 0;
  std::uint64_t phaseStartDone_ = 0;
  int lastTenth_ = -1;
  ProgressReport last_{nullptr, 0, 0};  // the last report, its phase name in phase_
  std::uint64_t lastReportNs_ = 0;
  std::uint64_t lastDrawnNs_ = 0;
  std::vector<JobRecord> records_;
  std::size_t current_ = 0;  // records_[current_ - 1] is the press under way; 0: none
  JobRecord* Current() { return current_ ? &records_[current_ - 1] : nullptr; }
};
