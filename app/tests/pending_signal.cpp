// Runs a program with a signal already pending when it starts: the signal is blocked, raised,
// and the program executed with it still blocked. It reaches the program only once the
// program unblocks it, so a test sees what a signal in the program's very first moments does.
//   pending_signal SIGNAL PROGRAM [ARGUMENT]...
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: pending_signal SIGNAL PROGRAM [ARGUMENT]...\n");
    return 2;
  }
  const int signal = std::atoi(argv[1]);
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, signal);
  if (sigprocmask(SIG_BLOCK, &blocked, nullptr) != 0 || raise(signal) != 0) {
    std::perror("pending_signal");
    return 2;
  }
  execv(argv[2], argv + 2);
  std::perror("pending_signal: execv");
  return 127;
}
