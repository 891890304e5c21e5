// The index thread: polls the controller for reply bytes during a flash connection.
#pragma once

#include <atomic>

#include "platform/winapi.h"

// Set by StopIndexThread (dialog thread), read by the index thread at every pass.
extern std::atomic<bool> stopRequested;
// Set by StartIndexThread, cleared by the dialog thread when an exchange begins; read by the
// index thread at every pass. While set, nothing is polled.
extern std::atomic<bool> pollPaused;

// One poll at its longest: two pipe requests, each given up by the driver after 5 s, and the
// millisecond between them.
inline constexpr DWORD kPollBoundMs = 2 * 5000 + 1;
// How long StopIndexThread waits for the thread to end. Once the stop is asked for, a poll
// issues no new request: the one under way ends within the driver's 5 s, then come the
// millisecond after a write and the thread's 5 ms sleep.
inline constexpr DWORD kIndexThreadStopWaitMs = 6000;
static_assert(kIndexThreadStopWaitMs > 5000 + 1 + 5);

// Creates the wake-up event and the thread, which starts paused. 1 when it runs; 0 when the
// event or the thread could not be created, leaving neither behind.
int StartIndexThread();

// Asks the thread to end and waits for it at most kIndexThreadStopWaitMs; closes the thread
// handle. Returns at once when no thread was started.
void StopIndexThread();

// The thread's body; its argument is not read.
DWORD WINAPI IndexThread(LPVOID unused);

// Whether the controller program still serves: the thread's next poll, made at once and even
// while polling is paused, answers a check. A reply byte it brings goes to the ring as any
// other. AskForControllerCheck returns the check's ticket (0 when no thread runs: never
// answered); a poll that began before the ask never settles it.
enum class ControllerCheck { Pending, Answered, Unanswered };
unsigned long long AskForControllerCheck();
ControllerCheck ControllerCheckResult(unsigned long long ticket);

// Wakes the thread early, when one exists (called by every ring read).
void SignalPollEvent();
