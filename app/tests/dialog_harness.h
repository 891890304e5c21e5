// One run of the update dialog for tests: virtual time, a scripted user, recording drivers on
// both device paths, and a fresh current directory for the files the run reads.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <filesystem>
#include <string>
#include <vector>

#include "app/iic_dialog.h"
#include "contract/boot_image.h"
#include "device/channel.h"
#include "operations/run_state.h"
#include "drivers/testing/current_folder.h"
#include "drivers/testing/recording_driver.h"
#include "platform/clock.h"
#include "platform/devices.h"
#include "platform/scripted_front_end.h"
#include "platform/testing.h"
#include "tests/support/state_folder.h"

// The success box of "Update Eprom".
inline const char* const kEepromUpdated =
    "Firmware downloaded successfully.\nMake sure to turn your Voxalon USB off and then back on "
    "before restarting this utility.";

// Request 0xA9 to the EEPROM loader, from the device (direction 1) or to it (0).
inline bool IsEepromRequest(const testdrivers::DeviceEvent& event, std::uint8_t direction) {
  return event.kind == testdrivers::DeviceEvent::Request && event.code == kIoctlVendorRequest &&
         event.input.size() == 10 && event.input[4] == 0xA9 && event.input[0] == direction;
}
inline bool IsEepromRead(const testdrivers::DeviceEvent& event) { return IsEepromRequest(event, 1); }
inline bool IsEepromWrite(const testdrivers::DeviceEvent& event) { return IsEepromRequest(event, 0); }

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
    imageForced = false;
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

  // A boot image the controller would load, of exactly size bytes (7 or more) and the product's
  // identity: from 12 bytes on, the pattern's bytes in load records at address 0 and the start
  // record, then erased fill for what no record takes; below that, the identity and fill.
  void WriteImage(const std::string& name, std::size_t size) {
    ASSERT_GE(size, bootimage::kHeaderSize);
    std::vector<unsigned char> bytes = {
        size >= 12 ? bootimage::kLoadFormat : bootimage::kIdOnlyFormat,
        VOXALON_VENDOR_ID & 0xFF, VOXALON_VENDOR_ID >> 8, VOXALON_PRODUCT_ID & 0xFF,
        VOXALON_PRODUCT_ID >> 8, 0x01, 0x00};
    if (size >= 12) {
      std::size_t room = size - bytes.size() - sizeof bootimage::kStartRecord;
      while (room >= bootimage::kRecordHeaderSize) {
        const std::size_t length =
            std::min(bootimage::kMaxRecordLength, room - bootimage::kRecordHeaderSize);
        bytes.insert(bytes.end(), {static_cast<unsigned char>(length >> 8),
                                   static_cast<unsigned char>(length & 0xFF), 0x00, 0x00});
        for (std::size_t i = 0; i < length; ++i) {
          const std::size_t at = bytes.size();
          bytes.push_back(static_cast<unsigned char>(at * 7 + at / 251));
        }
        room -= bootimage::kRecordHeaderSize + length;
      }
      bytes.insert(bytes.end(), std::begin(bootimage::kStartRecord),
                   std::end(bootimage::kStartRecord));
    }
    bytes.resize(size, bootimage::kErasedFill);
    WriteBytes(name, bytes);
  }

  void WriteBytes(const std::string& name, const std::vector<unsigned char>& bytes) {
    FILE* file = std::fopen(name.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), file);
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
