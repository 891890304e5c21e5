/*
 * Sends boot-monitor requests byte by byte and waits, with a limit, for the replies that the index
 * thread's polling brings into the ring. ListenForReplies has to come before the request whose
 * answer is awaited, or an older reply could pass for it. A send stops at the first byte given up.
 */
#include "operations/link_protocol.h"

#include <algorithm>

#include "device/channel.h"
#include "operations/run_state.h"
#include "status/index_thread.h"
#include "status/reply_ring.h"

int ReadReply() { return RingGet() & 0xFF; }

void ListenForReplies() {
  // Flushed before polling resumes: the other way round, a reply polled in between would be thrown
  // away.
  RingFlush();
  pollPaused = false;
}

namespace {

bool SendDataByte(int value) { return Sent(WriteDataByte(deviceHandle, value) == TRUE); }

}  // namespace

bool SendRequest(std::uint8_t letter) {
  return SendDataByte(RequestPrefix[0]) && SendDataByte(RequestPrefix[1]) && SendDataByte(letter);
}

bool SendDownloadHeader(std::uint32_t size, std::uint8_t moduleIndex) {
  if (!SendRequest(DownloadHeader)) return false;
  // A size of 0x00012345 goes out as 45, 23, 01, 00.
  for (int shift = 0; shift < 32; shift += 8) {
    if (!SendDataByte(static_cast<int>((size >> shift) & 0xFF))) return false;
  }
  return SendDataByte(moduleIndex);
}

bool WaitForReply(int expected, DWORD gapMs, const char* phase) {
  for (int read = 1;; ++read) {
    if (read > 1) {
      Pause(gapMs);
      ProgressBeep();
    }
    const bool seen = ReadReply() == expected;
    if (phase) ReportProgress(phase, seen ? kReplyReads : read, kReplyReads);
    if (seen) return true;
    if (read == kReplyReads) return false;
  }
}

bool WaitForFlashDone() {
  if (ReadReply() == FlashDone) return true;
  int ticks = 0;
  int beeps = 0;
  // The first beep falls in pause 11 and the next in pause 21: beep n falls in pause 10n + 1, beep
  // 251 in pause 2511.
  for (std::uint64_t waitedMs = 50;; waitedMs += 50) {
    Pause(50);
    ReportProgress(kPhaseFlashWait, waitedMs, kFlashWaitMs);
    if (ticks == 10) {
      ProgressBeep();
      ticks = 0;
      ++beeps;
    }
    if (beeps > 250) return false;
    ++ticks;
    if (ReadReply() == FlashDone) return true;
  }
}

bool PauseThenCheckController(DWORD milliseconds) {
  const DWORD lead = std::min(milliseconds, kControllerCheckLeadMs);
  // lead is at most milliseconds, so this unsigned subtraction cannot wrap: 2000 splits into 1900
  // and 100, 0 into 0 and 0.
  Pause(milliseconds - lead);
  const unsigned long long ticket = AskForControllerCheck();
  Pause(lead);
  for (DWORD waited = 0;; ++waited) {
    const ControllerCheck result = ControllerCheckResult(ticket);
    if (result != ControllerCheck::Pending) return result == ControllerCheck::Answered;
    if (waited == kControllerCheckGraceMs) return false;
    Pause(1);
  }
}
