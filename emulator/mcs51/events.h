// The core's event queue: callbacks at clocks, run in clock order and, at one clock, in the
// order they were scheduled.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace mcs51 {

// What an event runs. The callables the core and its peers schedule (a lambda holding a
// pointer and a number or two, up to 24 bytes) live inside it, so that scheduling one
// allocates nothing and a move is a copy of bytes; a larger one, or one with state that is not
// plain bytes (a std::function, a shared pointer), is kept on the heap. Move-only.
class EventCallback {
 public:
  static constexpr size_t kInlineBytes = 24;

  EventCallback() = default;
  template <class F, class D = std::decay_t<F>>
    requires(!std::is_same_v<D, EventCallback> && std::is_invocable_r_v<void, D&>)
  EventCallback(F&& f) {  // NOLINT: converts a lambda where an event is scheduled
    if constexpr (sizeof(D) <= kInlineBytes && alignof(D) <= alignof(void*) &&
                  std::is_trivially_copyable_v<D>) {
      ::new (static_cast<void*>(storage_)) D(std::forward<F>(f));
      invoke_ = [](void* s) { (*std::launder(static_cast<D*>(s)))(); };
    } else {
      ::new (static_cast<void*>(storage_)) D*(new D(std::forward<F>(f)));
      invoke_ = [](void* s) { (**std::launder(static_cast<D**>(s)))(); };
      destroy_ = [](void* s) { delete *std::launder(static_cast<D**>(s)); };
    }
  }
  EventCallback(EventCallback&& other) noexcept { Take(other); }
  EventCallback& operator=(EventCallback&& other) noexcept {
    if (this != &other) {
      Release();
      Take(other);
    }
    return *this;
  }
  ~EventCallback() { Release(); }

  explicit operator bool() const { return invoke_ != nullptr; }
  void operator()() { invoke_(storage_); }

 private:
  friend class EventQueue;
  void Take(EventCallback& other) {
    std::memcpy(storage_, other.storage_, kInlineBytes);
    invoke_ = other.invoke_;
    destroy_ = other.destroy_;
    other.invoke_ = nullptr;
    other.destroy_ = nullptr;
  }
  void Release() {
    if (destroy_) destroy_(storage_);
    invoke_ = nullptr;
    destroy_ = nullptr;
  }

  alignas(void*) unsigned char storage_[kInlineBytes] = {};
  void (*invoke_)(void*) = nullptr;
  void (*destroy_)(void*) = nullptr;  // set only for a callable kept on the heap
};

class EventQueue {
 public:
  using Id = uint64_t;

  Id Schedule(uint64_t clock, EventCallback&& callback) {
    const Id id = nextId_++;
    uint32_t slot;
    if (freeSlots_.empty()) {
      slot = static_cast<uint32_t>(callbacks_.size());
      callbacks_.push_back(std::move(callback));
    } else {
      slot = freeSlots_.back();
      freeSlots_.pop_back();
      callbacks_[slot].Take(callback);  // a free slot holds nothing
    }
    Append(Entry{clock, id, slot});
    return id;
  }
  // An event that carries a number in place of a callback, for the core's own events that
  // come back again and again (a timer's overflow): nothing to build, move or call through.
  Id ScheduleTagged(uint64_t clock, uint32_t tag) {
    const Id id = nextId_++;
    Append(Entry{clock, id, tag | kTagged});
    return id;
  }
  bool Cancel(Id id);  // false when it has already run or was cancelled
  // Drops every event; ids are never handed out twice, so a stale one cancels nothing.
  void Clear();
  // The clock of the earliest event; UINT64_MAX when there is none.
  uint64_t NextClock() const { return next_; }
  // Takes out the earliest event due at or before clock (UINT64_MAX: whatever waits); false
  // when there is none. Only for a queue that holds no tagged events.
  bool PopDue(uint64_t clock, EventCallback& callback) {
    return next_ <= clock && count_ != 0 && PopEarliest(callback) == kCallback;
  }
  // The same where tagged events are scheduled too: kNone when nothing is due, kCallback with
  // the event's callback in callback, or the tag of a tagged event.
  static constexpr uint32_t kNone = UINT32_MAX, kCallback = UINT32_MAX - 1;
  uint32_t TakeDue(uint64_t clock, EventCallback& callback) {
    if (next_ > clock || count_ == 0) return kNone;
    return PopEarliest(callback);
  }

 private:
  struct Entry {
    uint64_t clock;
    Id id;
    uint32_t slot;  // where its callback waits in callbacks_, or its tag with kTagged
  };
  static constexpr uint32_t kTagged = 0x80000000u;
  // Few events wait at any time (a timer or two, the serial ports, the chip's engines, the
  // synthesizer's receiver), and one is scheduled and run for every serial frame. The small
  // entries stay unordered, with the earliest one known, over a pool of callbacks, both
  // keeping their room: scheduling appends an entry, taking out the earliest moves the last
  // entry into its place and looks through the few for the next. No allocation of the queue's
  // own, nothing sorted, and a callback moves only in and out of its slot.
  static bool Before(const Entry& a, const Entry& b) {
    return a.clock != b.clock ? a.clock < b.clock : a.id < b.id;
  }
  uint32_t PopEarliest(EventCallback& callback) {
    const size_t index = earliest_;
    const uint32_t slot = entries_[index].slot;
    if (slot & kTagged) {
      Remove(index);
      return slot & ~kTagged;
    }
    callback = std::move(callbacks_[slot]);
    freeSlots_.push_back(slot);
    Remove(index);
    return kCallback;
  }
  // Takes out the entry at index, its slot already free.
  void Remove(size_t index) {
    entries_[index] = entries_[--count_];
    if (count_ == 0) {
      next_ = UINT64_MAX;
      return;
    }
    FindEarliest();
  }
  void FindEarliest();
  void Append(const Entry& entry) {
    if (count_ == entries_.size()) [[unlikely]]
      entries_.resize(count_ * 2 + 8);
    entries_[count_++] = entry;
    // Ids grow, so at one clock the new event comes after those already waiting.
    if (entry.clock < next_) {
      earliest_ = count_ - 1;
      next_ = entry.clock;
    }
  }

  std::vector<Entry> entries_;  // the first count_ wait; the rest is room
  size_t count_ = 0;
  std::vector<EventCallback> callbacks_;
  std::vector<uint32_t> freeSlots_;
  size_t earliest_ = 0;  // valid while there are entries
  Id nextId_ = 1;
  uint64_t next_ = UINT64_MAX;
};

}  // namespace mcs51
