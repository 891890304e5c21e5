#include "status/index_thread.h"

#include <algorithm>
#include <mutex>

#include "device/channel.h"
#include "status/reply_ring.h"

std::atomic<bool> stopRequested{false};
std::atomic<bool> pollPaused{false};

namespace {

// The wake-up event of the current thread, 0 when none runs. Written by StartIndexThread
// (dialog thread) and by the ending thread; read by RingGet (dialog thread). eventLock keeps a
// signal from reaching an event that the ending thread is closing.
HANDLE pollEvent = nullptr;
std::mutex eventLock;

// The thread handle, 0 when none is held. Dialog thread only.
HANDLE indexThreadHandle = nullptr;

// Counts started threads. A thread that outlived StopIndexThread's bound (its poll never
// returned) sees a newer generation and ends without touching a later connection's device.
std::atomic<unsigned> indexGeneration{0};

struct ThreadStart {
  HANDLE event;
  unsigned generation;
};
// What StartIndexThread hands the thread it creates: written before CreateThread, copied by
// the new thread as its first step.
ThreadStart nextStart{};

// Tickets of the liveness check: the last asked for, and the last that a poll settled either
// way. Every poll that begins reads checkAsked first, so a settled ticket covers every earlier
// one too.
std::atomic<unsigned long long> checkAsked{0};
std::atomic<unsigned long long> checkAnswered{0};
std::atomic<unsigned long long> checkUnanswered{0};

bool StillCurrent(unsigned generation) {
  return !stopRequested.load() && generation == indexGeneration.load();
}

}  // namespace

void SignalPollEvent() {
  std::lock_guard<std::mutex> hold(eventLock);
  if (pollEvent) SetEvent(pollEvent);
}

int StartIndexThread() {
  HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  if (!event) return 0;
  stopRequested = false;
  pollPaused = true;
  unsigned generation = indexGeneration.fetch_add(1) + 1;
  {
    std::lock_guard<std::mutex> hold(eventLock);
    pollEvent = event;
  }
  nextStart = ThreadStart{event, generation};
  HANDLE thread = CreateThread(nullptr, 0, IndexThread, nullptr, 0, nullptr);
  if (!thread) {
    {
      std::lock_guard<std::mutex> hold(eventLock);
      pollEvent = nullptr;
    }
    indexGeneration.fetch_add(1);
    CloseHandle(event);
    return 0;
  }
  indexThreadHandle = thread;
  SetThreadPriority(thread, THREAD_PRIORITY_NORMAL);
  return 1;
}

DWORD WINAPI IndexThread(LPVOID) {
  const ThreadStart start = nextStart;
  while (StillCurrent(start.generation)) {
    WaitForSingleObject(start.event, 30);
    const unsigned long long check = checkAsked.load();
    const bool checking = check > std::max(checkAnswered.load(), checkUnanswered.load());
    if (pollPaused.load() && !checking) continue;
    // A newer connection owns the device now; a stop alone still lets this pass poll once.
    if (start.generation != indexGeneration.load()) break;
    bool answered = false;
    int reply = PollReplyByte(&answered);
    if ((reply & 0xFF) != 0xFF) RingPut(reply & 0xFF);
    if (checking) (answered ? checkAnswered : checkUnanswered).store(check);
    Sleep(5);
  }
  {
    std::lock_guard<std::mutex> hold(eventLock);
    if (pollEvent == start.event) pollEvent = nullptr;
  }
  CloseHandle(start.event);
  return 0;
}

unsigned long long AskForControllerCheck() {
  if (!indexThreadHandle) return 0;
  const unsigned long long ticket = checkAsked.fetch_add(1) + 1;
  SignalPollEvent();
  return ticket;
}

ControllerCheck ControllerCheckResult(unsigned long long ticket) {
  if (ticket == 0) return ControllerCheck::Unanswered;
  if (checkAnswered.load() >= ticket) return ControllerCheck::Answered;
  if (checkUnanswered.load() >= ticket) return ControllerCheck::Unanswered;
  return ControllerCheck::Pending;
}

void StopIndexThread() {
  stopRequested = true;
  // Its close follows: a poll whose write is still pending must not read through it.
  deviceGeneration.fetch_add(1);
  if (indexThreadHandle) {
    WaitForSingleObject(indexThreadHandle, kIndexThreadStopWaitMs);
    CloseHandle(indexThreadHandle);
    indexThreadHandle = nullptr;
  }
}
