/*
 * Checks how the hold switch and the table download appear to the driver, using a recording unit
 * opened afresh for each test. Data and End build table records by hand; the tests pass tables to
 * DownloadPreloadTable and compare its result and the logged requests. They cover the order of
 * sending, the stop at the end record and the stop at a failed request.
 */
#include "device/preload.h"

#include <gtest/gtest.h>

#include "device/channel.h"
#include "drivers/testing/recording_driver.h"
#include "platform/clock.h"

namespace {

using testdrivers::DeviceEvent;
using testdrivers::Hex;
using Bytes = std::vector<std::uint8_t>;

PreloadRecord Data(std::uint16_t address, std::initializer_list<std::uint8_t> bytes) {
  PreloadRecord record{};
  record.address = address;
  record.type = kPreloadDataRecord;
  // Length counts up with each stored byte, so the two always agree. A record has room for 16
  // bytes, and the caller must not pass more.
  for (std::uint8_t b : bytes) record.data[record.length++] = b;
  return record;
}

PreloadRecord End() {
  PreloadRecord record{};
  record.type = kPreloadEndRecord;
  return record;
}

class PreloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    unit = testdrivers::RegisterRecordingUnit();
    handle = OpenDevice(kProductDevicePath);
  }
  void TearDown() override {
    CloseHandle(handle);
    platform::ClearDevices();
  }
  platform::VirtualTime virtualTime;
  testdrivers::RecordingUnit unit;
  HANDLE handle = nullptr;
};

TEST_F(PreloadTest, HoldAndReleaseWriteTheCpuControlRegister) {
  SetControllerHold(handle, 1);
  SetControllerHold(handle, 0);
  const auto requests = unit.log->Requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& request : requests) {
    EXPECT_EQ(request.code, 0x00222059u);
    // Value 0x7F92, the CPU control register, appears as 92 7F. Hold and release share this block
    // and differ only in the data byte checked below.
    EXPECT_EQ(Hex(request.input), "00 02 00 00 A0 00 92 7F 00 00");
  }
  EXPECT_EQ(requests[0].data, Bytes{0x01});
  EXPECT_EQ(requests[1].data, Bytes{0x00});
}

// A first record that is not data ends the download with success before any request is made.
TEST_F(PreloadTest, TableOfTheEndRecordAloneSendsNothing) {
  const PreloadRecord table[] = {End()};
  EXPECT_EQ(DownloadPreloadTable(handle, table), 0);
  EXPECT_TRUE(unit.log->Requests().empty());
}

TEST_F(PreloadTest, EachRecordIsOneRamDownloadInTableOrderAndTheEndIsNeverSent) {
  Bytes sixteen(16);
  // The bytes run from A0 to AF, all different, so a lost or moved byte in a full record would
  // show.
  for (int i = 0; i < 16; ++i) sixteen[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(0xA0 + i);
  PreloadRecord full = Data(0x0200, {});
  for (std::uint8_t b : sixteen) full.data[full.length++] = b;
  // Records continuing one another are still sent one by one, in table (not address) order.
  // The record after the end record would be sent if anything past the end were read.
  const PreloadRecord table[] = {full, Data(0x0210, {0x5A}), Data(0x0000, {0x02, 0x01}), End(),
                                 Data(0x0300, {0xEE})};
  EXPECT_EQ(DownloadPreloadTable(handle, table), 0);
  const auto requests = unit.log->Requests();
  // Five records are in the table, but the end record in fourth place stops the download after
  // three.
  ASSERT_EQ(requests.size(), 3u) << unit.log->Describe();
  for (const auto& request : requests) EXPECT_EQ(request.code, 0x0022206Du);
  // The address goes low byte first: 0x0200 becomes 00 02.
  EXPECT_EQ(Hex(requests[0].input), "00 02");
  EXPECT_EQ(requests[0].data, sixteen);
  EXPECT_EQ(Hex(requests[1].input), "10 02");
  EXPECT_EQ(requests[1].data, Bytes{0x5A});
  EXPECT_EQ(Hex(requests[2].input), "00 00");
  EXPECT_EQ(requests[2].data, (Bytes{0x02, 0x01}));
}

TEST_F(PreloadTest, FailedRecordStopsTheDownload) {
  int calls = 0;
  unit.product->SetAnswer([&](const DeviceEvent& request, std::uint8_t* out, DWORD* returned) {
    // Refuses only the second request, so the first record goes through and the third would too if
    // it were sent.
    return ++calls == 2 ? FALSE : testdrivers::AcceptAll(request, out, returned);
  });
  const PreloadRecord table[] = {Data(0x10, {1}), Data(0x20, {2}), Data(0x30, {3}), End()};
  EXPECT_EQ(DownloadPreloadTable(handle, table), 1);
  // The refused request is logged as well, so 2 means that nothing followed it.
  EXPECT_EQ(unit.log->Requests().size(), 2u);
}

}  // namespace
