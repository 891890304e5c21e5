// The host side of the link to the synthesizer through the main controller program: line
// commands, boot-monitor requests, and the bounded waits for one expected reply.
#pragma once

#include <cstdint>

#include "platform/winapi.h"
#include "status/index_thread.h"

// Line commands, one byte each on CommandPipe.
enum LineCommand : std::uint8_t {
  SetBootSpeed = 4,
  SetNormalSpeed = 5,
  ClearReceive = 6,
  ResetSynthesizer = 7,
  EnterBootMonitor = 8,
  LeaveBootMonitor = 9,
};

// Request bytes on DataPipe.
inline constexpr std::uint8_t RequestPrefix[2] = {0x01, 0x02};
inline constexpr std::uint8_t BootstrapProbe = 0x61;  // "a", sent alone
inline constexpr std::uint8_t NormalRequest = 0x4E;   // "N"
inline constexpr std::uint8_t MonitorRequest = 0x42;  // "B"
inline constexpr std::uint8_t DownloadHeader = 0x44;  // "D"

// Reply bytes.
inline constexpr int BootstrapReady = 0x3A;  // ":"
inline constexpr int MonitorReady = 0x02;
inline constexpr int FlashDone = 0x66;  // "f"
inline constexpr int NoReply = 0xFF;    // how an empty ring reads; never awaited

// The oldest reply's low 8 bits; an empty ring reads as NoReply. Wakes the index thread.
int ReadReply();

// Empties the reply ring, then lets the index thread poll: a later wait sees every reply from
// this moment on.
void ListenForReplies();

// RequestPrefix and the letter, each byte its own transfer on DataPipe. False as soon as a
// byte was given up (nothing more is sent); throws JobInterrupted when an interrupt ended it.
bool SendRequest(std::uint8_t letter);

// "D", the size least significant byte first, then the module index: eight transfers. False
// as SendRequest.
bool SendDownloadHeader(std::uint32_t size, std::uint8_t moduleIndex);

// Reads up to 50 times, gapMs and a beep between reads; true as soon as expected was read.
// With a phase, reports each read as progress (done of 50).
inline constexpr int kReplyReads = 50;
bool WaitForReply(int expected, DWORD gapMs, const char* phase = nullptr);

// Milliseconds that WaitForFlashDone pauses at most: 2511 pauses of 50 ms.
inline constexpr std::uint64_t kFlashWaitMs = 2511 * 50;

// Reads every 50 ms with a beep every tenth pause; gives up in the 2511th pause, right after
// the 251st beep (about 125.5 s). True when FlashDone was read.
bool WaitForFlashDone();

// How long before the end of a pause the controller check is asked for: a poll answers in a
// few milliseconds, so a serving controller has answered by the pause's end.
inline constexpr DWORD kControllerCheckLeadMs = 100;
// How long past the pause a check may still be answered: one poll at its longest and a pass.
inline constexpr DWORD kControllerCheckGraceMs = 10100;
static_assert(kControllerCheckGraceMs > kPollBoundMs + 30 + 5);

// Pauses milliseconds, and makes sure meanwhile that the controller program still serves: a
// poll of the index thread's, asked for near the pause's end (or at once for a pause shorter
// than the lead), has been answered. A check still open at the pause's end is waited for up to
// kControllerCheckGraceMs more. False when the controller did not answer: what it was sent
// may never have been carried out.
bool PauseThenCheckController(DWORD milliseconds);
