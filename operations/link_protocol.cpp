#include "operations/link_protocol.h"

#include "device/channel.h"
#include "operations/run_state.h"
#include "status/index_thread.h"
#include "status/reply_ring.h"

int ReadReply() { return RingGet() & 0xFF; }

void ListenForReplies() {
  RingFlush();
  pollPaused = false;
}

void SendRequest(std::uint8_t letter) {
  WriteDataByte(deviceHandle, RequestPrefix[0]);
  WriteDataByte(deviceHandle, RequestPrefix[1]);
  WriteDataByte(deviceHandle, letter);
}

void SendDownloadHeader(std::uint32_t size, std::uint8_t moduleIndex) {
  SendRequest(DownloadHeader);
  for (int shift = 0; shift < 32; shift += 8) {
    WriteDataByte(deviceHandle, static_cast<int>((size >> shift) & 0xFF));
  }
  WriteDataByte(deviceHandle, moduleIndex);
}

bool WaitForReply(int expected, DWORD gapMs) {
  if (ReadReply() == expected) return true;
  for (int read = 1; read < 50; ++read) {
    Pause(gapMs);
    ProgressBeep();
    if (ReadReply() == expected) return true;
  }
  return false;
}

bool WaitForFlashDone() {
  if (ReadReply() == FlashDone) return true;
  int ticks = 0;
  int beeps = 0;
  for (;;) {
    Pause(50);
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
