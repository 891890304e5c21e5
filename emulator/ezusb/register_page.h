// The registers at 0x7F40-0x7FFF by address: each part of the chip (ports, I2C controller,
// USB engine, CPU control) registers its own with read and write handlers when it is built.
// A flat table by the low address byte keeps the 8051's accesses one indirect call each; an
// address nobody registered is plain storage, in the chip's memory.
#pragma once

#include <array>
#include <cstdint>

namespace ezusb {

class RegisterPage {
 public:
  static constexpr uint16_t kStart = 0x7F40, kEnd = 0x7FFF;

  // storage: the 256 bytes 0x7F00-0x7FFF of the chip's memory.
  explicit RegisterPage(uint8_t* storage) : storage_(storage) {}

  using Read = uint8_t (*)(void* owner, uint16_t address);
  using Write = void (*)(void* owner, uint16_t address, uint8_t value);
  // For the idle loop watcher: true when writing the value changes nothing.
  using Unchanged = bool (*)(const void* owner, uint16_t address, uint8_t value);

  // The owner's handlers for address; a null read or write is plain storage that direction.
  void Add(uint16_t address, void* owner, Read read, Write write, Unchanged unchanged = nullptr) {
    entries_[address & 0xFF] = {owner, read, write, unchanged};
  }
  template <typename T>
  static T& Owner(void* owner) {
    return *static_cast<T*>(owner);
  }
  template <typename T>
  static const T& Owner(const void* owner) {
    return *static_cast<const T*>(owner);
  }

  uint8_t ReadAt(uint16_t address) {
    const Entry& e = entries_[address & 0xFF];
    return e.read ? e.read(e.owner, address) : storage_[address & 0xFF];
  }
  void WriteAt(uint16_t address, uint8_t value) {
    const Entry& e = entries_[address & 0xFF];
    if (e.write)
      e.write(e.owner, address, value);
    else
      storage_[address & 0xFF] = value;
  }
  bool WriteChangesNothing(uint16_t address, uint8_t value) const {
    const Entry& e = entries_[address & 0xFF];
    return e.unchanged && e.unchanged(e.owner, address, value);
  }

 private:
  struct Entry {
    void* owner = nullptr;
    Read read = nullptr;
    Write write = nullptr;
    Unchanged unchanged = nullptr;
  };
  std::array<Entry, 256> entries_{};
  uint8_t* storage_;
};

}  // namespace ezusb
