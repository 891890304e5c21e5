// Runs of the utility on a virtual unit in virtual time, in a fresh current folder.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/iic_dialog.h"
#include "device/channel.h"
#include "drivers/testing/current_folder.h"
#include "drivers/virtual/virtual_unit.h"
#include "platform/clock.h"
#include "platform/scripted_front_end.h"
#include "tests/support/state_folder.h"

class UnitRunTest : public ::testing::Test {
 protected:
  void TearDown() override {
    virtualunit::DetachVirtualUnit();
    platform::SetFrontEnd(nullptr);
  }

  std::shared_ptr<virtualunit::VirtualUnit> PowerOn(virtualunit::UnitOptions options = {}) {
    auto unit = std::make_shared<virtualunit::VirtualUnit>(std::move(options));
    virtualunit::AttachVirtualUnit(unit);
    return unit;
  }

  // Plays the user's script in one showing of the dialog; returns the messages shown.
  std::vector<std::string> Run(platform::ScriptedFrontEnd& user) {
    platform::SetFrontEnd(&user);
    EXPECT_EQ(RunUpdateDialog(nullptr), 0) << user.Format();
    platform::SetFrontEnd(nullptr);
    EXPECT_EQ(user.Problems(), "") << user.Format();
    return user.MessageTexts();
  }

  // Presses "DownLoad" in "Update Eprom" mode with the name typed; returns the messages.
  std::vector<std::string> UpdateEprom(const std::string& name) {
    platform::ScriptedFrontEnd user;
    user.Type(name).PressDownLoad();
    return Run(user);
  }

  // Whether a device path opens now.
  static bool Opens(const char* path) {
    HANDLE handle = OpenDevice(path);
    if (handle == INVALID_HANDLE_VALUE) return false;
    CloseHandle(handle);
    return true;
  }

  // Tries the path every 10 ms, as the utility repeats a write the driver refuses, until it
  // opens or boundMs have passed on the platform's clock: how a host program waits for a unit
  // to show after it was plugged in. Whether it opened.
  static bool OpensWithin(const char* path, std::uint64_t boundMs) {
    const std::uint64_t end = platform::NowNs() + boundMs * 1000 * 1000;
    for (;;) {
      if (Opens(path)) return true;
      if (platform::NowNs() >= end) return false;
      Sleep(10);
    }
  }

  static void WriteFile(const std::string& name, const std::vector<uint8_t>& bytes) {
    std::ofstream file(name, std::ios::binary);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(file.good()) << "cannot write " << name;
  }

  testdrivers::FreshCurrentFolder current;
  const std::filesystem::path& folder = current.Path();
  testsupport::StateFolderIn state{folder};
  platform::VirtualTime virtualTime;
};
