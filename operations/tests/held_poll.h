// A connection caught in the middle of a poll when the user ends it: the unit holds the index
// thread's poll write until the user's ending press is on its way, and lets it go 50 ms later.
// Stopping the thread before closing lets that poll finish, its read included; closing first
// cuts the read off, which on Windows could reach whatever the reused handle value names.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "device/channel.h"
#include "drivers/testing/recording_driver.h"
#include "platform/scripted_front_end.h"

struct HeldPoll {
  std::atomic<bool> armed{false};     // the next poll write is held
  std::atomic<bool> inside{false};    // a poll write is being held
  std::atomic<bool> released{false};  // the ending press is on its way

  testdrivers::Answer Around(testdrivers::Answer inner) {
    return [this, inner](const testdrivers::DeviceEvent& request, std::uint8_t* out,
                         DWORD* returned) {
      if (armed && !inside && request.code == kIoctlBulkWrite && request.input[0] == PollPipe) {
        inside = true;
        for (int i = 0; i < 500 && !released; ++i) Sleep(10);
        Sleep(50);
      }
      return inner(request, out, returned);
    };
  }
};

// A scripted user whose nth press of "DownLoad" or "Cancel" waits until a poll is held.
class EndingUser : public platform::ScriptedFrontEnd {
 public:
  EndingUser(HeldPoll& poll, int endingPress) : poll_(poll), endingPress_(endingPress) {}

  platform::UserAction NextAction(const platform::DialogSnapshot& dialog) override {
    platform::UserAction action = ScriptedFrontEnd::NextAction(dialog);
    const bool press = action.kind == platform::UserAction::Kind::Click &&
                       (action.control == IDOK || action.control == IDCANCEL);
    if (press && ++presses_ == endingPress_) {
      poll_.armed = true;
      for (int i = 0; i < 500 && !poll_.inside; ++i) Sleep(10);
      if (!poll_.inside) ADD_FAILURE() << "the connection was not polling when it was ended";
      poll_.released = true;
    }
    return action;
  }

 private:
  HeldPoll& poll_;
  int endingPress_;
  int presses_ = 0;
};

// Empty when every poll write of that open reached its read before the device was closed;
// otherwise says where a read was cut off.
inline std::string PollsCutOffByTheClose(const testdrivers::DeviceLog& log, std::uint64_t serial) {
  bool pending = false;
  std::uint64_t writtenAt = 0;
  for (const auto& event : log.Events()) {
    if (event.handleSerial != serial) continue;
    if (event.kind == testdrivers::DeviceEvent::Request && event.code == kIoctlBulkWrite &&
        event.input[0] == PollPipe) {
      pending = true;
      writtenAt = event.timeMs;
    }
    if (event.kind == testdrivers::DeviceEvent::Request && event.code == kIoctlBulkRead &&
        event.input[0] == ReplyPipe)
      pending = false;
    if (event.kind == testdrivers::DeviceEvent::Close && pending)
      return "the device was closed at " + std::to_string(event.timeMs) +
             " ms while the index thread was still polling: the read of its poll written at " +
             std::to_string(writtenAt) + " ms never reached the unit";
  }
  return "";
}
