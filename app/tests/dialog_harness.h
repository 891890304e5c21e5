// One run of the update dialog for tests: virtual time, a scripted user, recording drivers on
// both device paths, and a fresh current directory for the files the run reads.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "app/iic_dialog.h"
#include "device/channel.h"
#include "drivers/testing/current_folder.h"
#include "drivers/testing/recording_driver.h"
#include "platform/clock.h"
#include "platform/devices.h"
#include "platform/scripted_front_end.h"
#include "platform/testing.h"
#include "tests/support/state_folder.h"

class DialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    unit = testdrivers::RegisterRecordingUnit();
    unit.product->SetAnswer(testdrivers::EepromLoaderAnswer(eeprom));
    unit.generic->SetAnswer(testdrivers::EepromLoaderAnswer(eeprom));
    platform::SetFrontEnd(&user);
  }
  void TearDown() override {
    platform::SetFrontEnd(nullptr);
    platform::ClearDevices();
    platform::testing::ClearFaults();
  }

  // Shows the dialog and plays the script; returns the dialog's result.
  INT_PTR Run() {
    result = RunUpdateDialog(nullptr);
    return result;
  }

  void WriteFile(const std::string& name, std::size_t size) {
    std::vector<unsigned char> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>(i * 7 + i / 251);
    FILE* file = std::fopen(name.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    if (size) std::fwrite(bytes.data(), 1, size, file);
    std::fclose(file);
  }

  std::string Explain() const { return user.Format() + "\n" + unit.log->Describe(); }

  testdrivers::FreshCurrentFolder folder;
  testsupport::StateFolderIn state{folder.Path()};
  platform::VirtualTime virtualTime;
  platform::ScriptedFrontEnd user;
  testdrivers::RecordingUnit unit;
  std::shared_ptr<testdrivers::EepromStandIn> eeprom = std::make_shared<testdrivers::EepromStandIn>();
  INT_PTR result = -100;
};

inline constexpr const char* kCaption = "Voxalon USB Firmware Download Utility";
