// What the front end needs of a terminal: bytes in (with a bound on the wait), bytes out, and
// its size. The real one is a tty in raw mode; tests use a fake.
#pragma once

#include <string>

class Terminal {
 public:
  static constexpr int kTimeout = -1;  // nothing came within the time given
  static constexpr int kEnd = -2;      // input is gone (end of file, hang-up)
  static constexpr int kWake = -3;     // no byte, but something to look at: a resize, a signal

  virtual ~Terminal() = default;
  // The next input byte (0..255) or one of the values above; timeoutMs < 0 waits for the user
  // without a bound.
  virtual int Read(int timeoutMs) = 0;
  virtual void Write(const std::string& bytes) = 0;
  virtual int Width() = 0;
  virtual int Height() = 0;
  // A signal asked the program to close (hang-up, terminate); it is acted on as Close.
  virtual bool CloseRequested() { return false; }
  // From any thread: a Read waiting on the dialog's thread returns kWake, so that the dialog
  // draws what another thread left for it.
  virtual void Wake() {}
};
