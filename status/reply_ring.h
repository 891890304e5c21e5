// The queue of reply bytes between the index thread (which appends) and the dialog thread.
#pragma once

#include <cstdint>

inline constexpr int kRingSlots = 32768;

// Appends a reply; when the ring already holds 32767 entries it is emptied first, so the new
// value becomes the only entry. Index thread only.
void RingPut(int value);

// Wakes the index thread, then takes the oldest entry; -1 when the ring is empty.
// Dialog thread only.
int RingGet();

// Drops every waiting entry. Dialog thread only.
void RingFlush();
