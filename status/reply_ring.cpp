#include "status/reply_ring.h"

#include <mutex>

#include "status/index_thread.h"

namespace {

// The ring's one lock: held only for index updates, never across a wait.
std::mutex ringLock;

}  // namespace

// Entries and indices: written by RingPut (index thread) and RingGet/RingFlush (dialog thread),
// always under ringLock.
std::int32_t ReplyRing[kRingSlots];
int writeIndex = 0;
int readIndex = 0;

void RingPut(int value) {
  std::lock_guard<std::mutex> hold(ringLock);
  int next = (writeIndex + 1) % kRingSlots;
  if (next == readIndex) {
    readIndex = 0;
    writeIndex = 0;
    next = 1;
  }
  ReplyRing[writeIndex] = value;
  writeIndex = next;
}

int RingGet() {
  SignalPollEvent();
  std::lock_guard<std::mutex> hold(ringLock);
  if (readIndex == writeIndex) return -1;
  int value = ReplyRing[readIndex];
  readIndex = (readIndex + 1) % kRingSlots;
  return value;
}

void RingFlush() {
  std::lock_guard<std::mutex> hold(ringLock);
  writeIndex = 0;
  readIndex = 0;
}
