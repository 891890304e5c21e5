#include "app/terminal/posix_terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "operations/run_state.h"

namespace {

constexpr char kEnterScreen[] = "\x1b[?1049h\x1b[H\x1b[2J";
// Cleared before it is left: a terminal resized meanwhile (tmux) may copy rows of the alternate
// screen onto the normal one.
constexpr char kLeaveScreen[] = "\x1b[0m\x1b[H\x1b[2J\x1b[?25h\x1b[?1049l";

// Written by the thread that makes the terminal and by signal handlers (which may run on any
// thread); read by the signal handlers. Everything a handler touches is async-signal-safe.
struct termios savedMode;
// 1 from just before the switch to raw mode until the terminal is put back; it tells a handler
// whether savedMode should be applied.
volatile sig_atomic_t modeChanged = 0;
volatile sig_atomic_t closeSignals = 0;
volatile sig_atomic_t jobRunning = 0;
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");
int wakePipe[2] = {-1, -1};

constexpr int kCloseSignals[] = {SIGHUP, SIGTERM, SIGINT, SIGQUIT};
constexpr int kFatalSignals[] = {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL};

// The flag is cleared before the work, so a repeated call, such as the destructor after Restore,
// leaves the terminal alone.
void RestoreFromAnywhere() {
  if (!modeChanged) return;
  modeChanged = 0;
  ssize_t ignored = write(STDOUT_FILENO, kLeaveScreen, sizeof kLeaveScreen - 1);
  (void)ignored;
  tcsetattr(STDIN_FILENO, TCSAFLUSH, &savedMode);
}

// Handlers call this, and they can interrupt code that is about to look at errno, so errno is
// kept. If the pipe is full the byte is lost without harm: the bytes already in it wake the
// reader.
void WakeReader() {
  const int saved = errno;
  const char byte = 1;
  ssize_t ignored = write(wakePipe[1], &byte, 1);
  (void)ignored;
  errno = saved;
}

// Raising the signal again with its default action lets the parent process see which signal ended
// the program. The signal is blocked while its own handler runs, so it takes effect when the
// handler returns.
void DieOf(int signal) {
  RestoreFromAnywhere();
  struct sigaction plain {};
  plain.sa_handler = SIG_DFL;
  sigemptyset(&plain.sa_mask);
  sigaction(signal, &plain, nullptr);
  raise(signal);
}

// The first hang-up or termination closes the dialog the ordinary way, as its Close command
// does; a second one ends the program at once.
void OnCloseSignal(int signal) {
  if (closeSignals > 0) {
    DieOf(signal);
    return;
  }
  closeSignals = 1;
  if (jobRunning) interruptRequested = true;
  WakeReader();
}

void OnResize(int) { WakeReader(); }

void OnFatalSignal(int signal) { DieOf(signal); }

// No SA_RESTART is set, so a system call cut short by a signal can return EINTR, which Read
// reports as kWake.
void Install(int signal, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
}

}  // namespace

void PosixTerminal::CatchCloseSignals() {
  sigset_t caught;
  sigemptyset(&caught);
  for (int signal : kCloseSignals) {
    Install(signal, OnCloseSignal);
    sigaddset(&caught, signal);
  }
  sigprocmask(SIG_UNBLOCK, &caught, nullptr);
}

bool PosixTerminal::Available() { return isatty(STDIN_FILENO) == 1 && isatty(STDOUT_FILENO) == 1; }

PosixTerminal::PosixTerminal() {
  if (!Available()) throw std::runtime_error("standard input and output are not a terminal");
  if (tcgetattr(STDIN_FILENO, &savedMode) != 0) {
    throw std::runtime_error(std::string("cannot read the terminal's mode: ") + std::strerror(errno));
  }
  if (pipe(wakePipe) != 0) throw std::runtime_error(std::string("cannot make a pipe: ") + std::strerror(errno));
  for (int end : wakePipe) {
    // Non-blocking on both ends: the drain loop in Read must stop when the pipe is empty, and a
    // handler's write must not hang when it is full.
    fcntl(end, F_SETFL, fcntl(end, F_GETFL) | O_NONBLOCK);
    fcntl(end, F_SETFD, FD_CLOEXEC);
  }
  struct termios raw = savedMode;
  // Every key as it comes, no echo, no signals from Ctrl-C: the dialog decides what keys do.
  raw.c_iflag &= ~static_cast<tcflag_t>(BRKINT | ICRNL | INPCK | ISTRIP | IXON);
  // Without output processing a line feed no longer returns to the first column; EncodeChanges
  // therefore places the cursor for each row it writes.
  raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  raw.c_cflag |= CS8;
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | IEXTEN | ISIG);
  // read returns as soon as one byte is there; time limits come from poll instead.
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  for (int signal : kCloseSignals) Install(signal, OnCloseSignal);
  for (int signal : kFatalSignals) Install(signal, OnFatalSignal);
  Install(SIGWINCH, OnResize);
  // Set before the mode changes, so that a signal arriving between the two steps still restores
  // the terminal.
  modeChanged = 1;
  if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &raw) != 0) {
    RestoreFromAnywhere();
    throw std::runtime_error(std::string("cannot put the terminal in raw mode: ") + std::strerror(errno));
  }
  Write(kEnterScreen);
}

PosixTerminal::~PosixTerminal() { Restore(); }

void PosixTerminal::Restore() {
  RestoreFromAnywhere();
  for (int signal : kCloseSignals) Install(signal, SIG_DFL);
  for (int signal : kFatalSignals) Install(signal, SIG_DFL);
  Install(SIGWINCH, SIG_DFL);
}

bool PosixTerminal::CloseRequested() { return closeSignals > 0; }

void PosixTerminal::Wake() { WakeReader(); }

void PosixTerminal::SetJobRunning(bool running) { jobRunning = running ? 1 : 0; }

int PosixTerminal::Read(int timeoutMs) {
  // One read can bring several keys, or the three bytes of an arrow key. These must be used up
  // first, since poll knows nothing of bytes already taken.
  if (next_ < buffered_) return buffer_[next_++];
  if (ended_) return kEnd;
  struct pollfd waits[2] = {{STDIN_FILENO, POLLIN, 0}, {wakePipe[0], POLLIN, 0}};
  const int ready = poll(waits, 2, timeoutMs < 0 ? -1 : timeoutMs);
  if (ready < 0) return errno == EINTR ? kWake : kEnd;
  if (ready == 0) return kTimeout;
  // The pipe goes before the keyboard; input that is ready at the same time stays for the next
  // call.
  if (waits[1].revents != 0) {
    char drain[64];
    while (read(wakePipe[0], drain, sizeof drain) > 0) {
    }
    return kWake;
  }
  const ssize_t count = read(STDIN_FILENO, buffer_, sizeof buffer_);
  if (count < 0 && (errno == EINTR || errno == EAGAIN)) return kWake;
  if (count <= 0) {
    ended_ = true;  // end of file, or the terminal hung up (EIO)
    return kEnd;
  }
  buffered_ = static_cast<int>(count);
  next_ = 0;
  return buffer_[next_++];
}

void PosixTerminal::Write(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t count = write(STDOUT_FILENO, bytes.data() + done, bytes.size() - done);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return;  // the terminal is gone: nothing more to show anyone
    done += static_cast<std::size_t>(count);
  }
}

// Asked afresh on each call, so a resize is noticed at the next drawing. A failed call or a
// reported width of 0 gives 80.
int PosixTerminal::Width() {
  struct winsize size {};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

int PosixTerminal::Height() {
  struct winsize size {};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_row > 0) return size.ws_row;
  return 24;
}
