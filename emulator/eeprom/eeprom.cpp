#include "emulator/eeprom/eeprom.h"

#include <algorithm>
#include <stdexcept>

namespace eeprom {

Eeprom::Eeprom(const Options& options) : options_(options) {
  if (options_.addressBytes != 1 && options_.addressBytes != 2)
    throw std::invalid_argument("EEPROM: address bytes must be 1 or 2");
  if (options_.size == 0 || options_.size > 65536)
    throw std::invalid_argument("EEPROM: size must be 1 to 65536 bytes");
  // One address byte reaches 256 bytes at most.
  if (options_.addressBytes == 1) options_.size = std::min<uint32_t>(options_.size, 256);
  if (options_.pageSize == 0) options_.pageSize = 1;
  options_.pageSize = std::min(options_.pageSize, options_.size);
  device_ = static_cast<uint8_t>(options_.deviceAddress >= 0 ? options_.deviceAddress
                                 : options_.addressBytes == 1 ? 0x50
                                                              : 0x51);
  memory_.assign(options_.size, 0xFF);
  page_.assign(options_.pageSize, 0);
  pageFilled_.assign(options_.pageSize, false);
}

void Eeprom::Load(const std::vector<uint8_t>& bytes) {
  std::fill(memory_.begin(), memory_.end(), 0xFF);
  std::copy_n(bytes.begin(), std::min<size_t>(bytes.size(), memory_.size()), memory_.begin());
}

void Eeprom::AbortWrite() {
  pageTouched_ = false;
  std::fill(pageFilled_.begin(), pageFilled_.end(), false);
}

void Eeprom::PowerOn() {
  // Bytes are committed at the stop, so a write cycle cut short by the power loses nothing.
  busyUntil_ = 0;
  selected_ = false;
  pointer_ = 0;
  AbortWrite();
}

void Eeprom::Start(uint64_t) {
  // A start instead of a stop after data bytes abandons the write: nothing is programmed.
  AbortWrite();
  selected_ = false;
}

bool Eeprom::Address(uint8_t address7, bool read, uint64_t clock) {
  if (options_.neverAcknowledges || address7 != device_ || Busy(clock)) return false;
  selected_ = true;
  writing_ = !read;
  addressBytesSeen_ = 0;
  newPointer_ = 0;
  return true;
}

bool Eeprom::Write(uint8_t byte, uint64_t) {
  if (!selected_ || !writing_) return false;
  if (addressBytesSeen_ < options_.addressBytes) {
    newPointer_ = (newPointer_ << 8) | byte;
    if (++addressBytesSeen_ == options_.addressBytes) {
      pointer_ = Wrap(newPointer_);
      pageBase_ = pointer_ - pointer_ % options_.pageSize;
    }
    return true;
  }
  // Data bytes go to the page latch; past the page's end they wrap to its start.
  uint32_t offset = (pointer_ + options_.size - pageBase_) % options_.size % options_.pageSize;
  page_[offset] = byte;
  pageFilled_[offset] = true;
  pageTouched_ = true;
  pointer_ = Wrap(pageBase_ + (offset + 1) % options_.pageSize);
  return true;
}

uint8_t Eeprom::Read(bool, uint64_t) {
  if (!selected_ || writing_) return 0xFF;
  uint8_t value = memory_[pointer_];
  pointer_ = Wrap(pointer_ + 1);
  return value;
}

void Eeprom::Stop(uint64_t clock) {
  selected_ = false;
  if (!pageTouched_) return;
  // The write cycle starts at the stop. A protected part keeps its content and starts none.
  if (!options_.writeProtected) {
    bool changed = false;
    const bool lost = ++writeCycles_ == options_.losesWriteCycle;
    for (uint32_t i = 0; i < options_.pageSize && !lost; ++i) {
      if (!pageFilled_[i]) continue;
      uint8_t& cell = memory_[Wrap(pageBase_ + i)];
      changed |= cell != page_[i];
      cell = page_[i];
    }
    busyUntil_ = clock + options_.writeCycleClocks;
    if (changed && writeListener_) writeListener_();
  }
  AbortWrite();
}

}  // namespace eeprom
