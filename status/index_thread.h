// The index thread: polls the controller for reply bytes during a flash connection.
#pragma once

#include <atomic>

#include "platform/winapi.h"

// Set by StopIndexThread (dialog thread), read by the index thread at every pass.
extern std::atomic<bool> stopRequested;
// Set by StartIndexThread, cleared by the dialog thread when an exchange begins; read by the
// index thread at every pass. While set, nothing is polled.
extern std::atomic<bool> pollPaused;

// How long StopIndexThread waits for the thread to end.
inline constexpr DWORD kIndexThreadStopWaitMs = 5000;

// Creates the wake-up event and the thread, which starts paused. 1 when it runs; 0 when the
// event or the thread could not be created, leaving neither behind.
int StartIndexThread();

// Asks the thread to end and waits for it at most 5000 ms; closes the thread handle. Returns at
// once when no thread was started.
void StopIndexThread();

// The thread's body; its argument is not read.
DWORD WINAPI IndexThread(LPVOID unused);

// Wakes the thread early, when one exists (called by every ring read).
void SignalPollEvent();
