// The loader's waits on endpoint 0, which the standard-request handler (usb.h) uses too.
#include "loader.h"

// The host's patience for a data stage is some 5 s: after about 5.5 s without the next packet
// being sent or taken, the transfer counts as abandoned. A pass is a short burst of tests and a
// millisecond's wait, about 1.1 ms.
#define HOST_WAIT_PASSES 5000u
#define HOST_WAIT_TESTS 25

// A new SETUP clears the busy bits too: the flag is looked at again once a bit reads clear, so
// that a transfer the host gave up for a new request is never taken for a packet that came.
bool WaitEndpoint0(uint8_t mask) {
  uint16_t passes = HOST_WAIT_PASSES;
  do {
    uint8_t tests = HOST_WAIT_TESTS;
    do {
      if (!(EP0CS & mask)) return !(setupPending || busReset);
      if (setupPending || busReset) return false;
    } while (--tests);
    if (sleepRequested) return false;
    DelayMs(1);
  } while (--passes);
  return false;
}

enum RequestOutcome HostGone(void) {
  return (setupPending || busReset) ? RequestAbandoned : RequestStall;
}
