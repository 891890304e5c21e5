// A device path that notes, as each of its devices closes, how many handles the program holds
// beyond those it held when that device was opened. The index thread and its wake-up event
// are handles: a surplus at the close means the thread was not stopped before the device was
// closed, and could still have a poll going out through the handle.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "platform/devices.h"
#include "platform/testing.h"

class CloseWatch : public platform::DeviceDriver {
 public:
  explicit CloseWatch(std::shared_ptr<platform::DeviceDriver> inner) : inner_(std::move(inner)) {}

  std::shared_ptr<platform::DeviceFile> Open(const platform::OpenParameters& open) override {
    std::shared_ptr<platform::DeviceFile> file = inner_->Open(open);
    if (!file) return nullptr;
    return std::make_shared<File>(std::move(file), *this, platform::testing::OpenHandleCount());
  }

  // One line for each close that found handles left over, empty when there was none.
  std::string Surplus() const { return surplus_; }
  std::size_t Closes() const { return closes_; }

 private:
  class File : public platform::DeviceFile {
   public:
    File(std::shared_ptr<platform::DeviceFile> inner, CloseWatch& watch, std::size_t before)
        : inner_(std::move(inner)), watch_(watch), before_(before) {}
    BOOL IoControl(DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize,
                   DWORD* returned) override {
      return inner_->IoControl(code, in, inSize, out, outSize, returned);
    }
    void Close() override {
      const std::size_t now = platform::testing::OpenHandleCount();
      ++watch_.closes_;
      if (now > before_)
        watch_.surplus_ += "close " + std::to_string(watch_.closes_) + ": " +
                           std::to_string(now - before_) +
                           " handles more than at its open (the index thread still runs)\n";
      inner_->Close();
    }

   private:
    std::shared_ptr<platform::DeviceFile> inner_;
    CloseWatch& watch_;
    std::size_t before_;
  };

  std::shared_ptr<platform::DeviceDriver> inner_;
  std::string surplus_;
  std::size_t closes_ = 0;
};
