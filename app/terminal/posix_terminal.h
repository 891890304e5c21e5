// The controlling terminal in raw mode on the alternate screen, put back as it was on every
// way out: the destructor, an exception unwinding through it, and fatal signals.
#pragma once

#include <string>

#include "app/terminal/terminal.h"

class PosixTerminal : public Terminal {
 public:
  // Whether standard input and output are both a terminal.
  static bool Available();

  // Takes the hang-up and termination signals from now on, before the terminal is taken: one
  // that comes while the unit is being attached closes the dialog as soon as it shows. Also
  // unblocks them, as a parent may have left them blocked.
  static void CatchCloseSignals();

  // Takes over standard input and output; throws std::runtime_error if it cannot.
  PosixTerminal();
  ~PosixTerminal() override;
  PosixTerminal(const PosixTerminal&) = delete;
  PosixTerminal& operator=(const PosixTerminal&) = delete;

  int Read(int timeoutMs) override;
  void Write(const std::string& bytes) override;
  int Width() override;
  int Height() override;
  bool CloseRequested() override;
  void Wake() override;

  // Puts the terminal back now; later calls do nothing.
  void Restore();

  // While a job runs, a hang-up or termination signal asks the job to stop (interruptRequested)
  // instead of waiting for the dialog; a second one still ends the program at once.
  static void SetJobRunning(bool running);

 private:
  unsigned char buffer_[256];
  int buffered_ = 0;
  int next_ = 0;
  bool ended_ = false;
};
