#include "drivers/common/ezusb_file.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "contract/wire.h"

namespace {

using drivers::Setup;
using Bytes = std::vector<std::uint8_t>;

// A configuration with one interface whose endpoints are listed in the given order.
Bytes Configuration(const Bytes& endpoints) {
  // A 9-byte configuration descriptor and a 9-byte interface descriptor; each endpoint adds 7
  // bytes. Five endpoints give 18 + 35 = 53, which goes into the low byte of the total length at
  // d[2]; the high byte stays 0.
  Bytes d = {9, 2, 0, 0, 1, 1, 0, 0x80, 50, 9, 4, 0, 0, static_cast<std::uint8_t>(endpoints.size()),
             0xFF, 0, 0, 0};
  for (std::uint8_t e : endpoints) d.insert(d.end(), {7, 5, e, 3, 64, 0, 10});
  d[2] = static_cast<std::uint8_t>(d.size());
  return d;
}

// Records what the file asks of the transport, and answers configuration requests.
struct FakeTransport : drivers::UsbTransport {
  struct Call {
    std::string kind;
    Setup setup;
    std::uint8_t endpoint = 0;
    Bytes data;
  };
  // Both belong to the fixture, which keeps access to them after the transport has moved into the
  // file.
  std::vector<Call>* calls;
  Bytes* configuration;
  bool alive = true;

  FakeTransport(std::vector<Call>* c, Bytes* config) : calls(c), configuration(config) {}
  bool Alive() override { return alive; }
  bool Control(const Setup& setup, std::uint8_t* data, DWORD& moved) override {
    // Copied before the answer is written, so for a request to the host this is what the buffer
    // held beforehand.
    calls->push_back({"control", setup, 0, Bytes(data, data + setup.length)});
    if (setup.requestType == 0x80 && setup.request == 6) {
      const std::size_t n = std::min<std::size_t>(configuration->size(), setup.length);
      std::memcpy(data, configuration->data(), n);
      moved = static_cast<DWORD>(n);
      return true;
    }
    moved = setup.length;
    return true;
  }
  bool Interrupt(std::uint8_t endpoint, std::uint8_t* data, DWORD length, DWORD& moved) override {
    calls->push_back({"interrupt", {}, endpoint, Bytes(data, data + length)});
    moved = length;
    return true;
  }
};

class EzUsbFileTest : public ::testing::Test {
 protected:
  EzUsbFileTest() {
    auto transport = std::make_unique<FakeTransport>(&calls, &configuration);
    // Kept as a raw pointer because the file takes ownership on the next line; it is valid as long
    // as the file lives.
    fake = transport.get();
    file = std::make_unique<drivers::EzUsbFile>(std::move(transport));
  }
  BOOL Request(DWORD code, Bytes input, Bytes& data) {
    DWORD returned = 0;
    return file->IoControl(code, input.data(), static_cast<DWORD>(input.size()), data.data(),
                           static_cast<DWORD>(data.size()), &returned);
  }
  // The pipe number is four bytes, low byte first, so a small one fills just the first.
  BOOL Pipe(DWORD code, std::uint8_t pipe, Bytes& data) { return Request(code, {pipe, 0, 0, 0}, data); }
  std::vector<std::uint8_t> InterruptEndpoints() const {
    std::vector<std::uint8_t> endpoints;
    for (const auto& call : calls)
      if (call.kind == "interrupt") endpoints.push_back(call.endpoint);
    return endpoints;
  }

  std::vector<FakeTransport::Call> calls;
  Bytes configuration = Configuration({0x02, 0x04, 0x06, 0x86, 0x84});
  FakeTransport* fake = nullptr;
  std::unique_ptr<drivers::EzUsbFile> file;
};

TEST_F(EzUsbFileTest, VendorRequestsAndTheRamLoadBecomeControlTransfers) {
  Bytes data = {1, 2, 3};
  EXPECT_TRUE(Request(kIoctlVendorRequest, {0, 2, 0, 0, 0xA9, 0, 0x34, 0x12, 0, 0}, data));
  EXPECT_TRUE(Request(kIoctlVendorRequest, {1, 2, 0, 0, 0xA9, 0, 0x00, 0x10, 0, 0}, data));
  EXPECT_TRUE(Request(kIoctlRamDownload, {0x69, 0x0B}, data));
  ASSERT_EQ(calls.size(), 3u);
  // Type, request, value and length. The value is read low byte first, so 0x34, 0x12 gives 0x1234;
  // a first block byte of 1 turns 0x40 into 0xC0.
  const std::vector<std::tuple<int, int, int, int>> expected = {
      {0x40, 0xA9, 0x1234, 3}, {0xC0, 0xA9, 0x1000, 3}, {0x40, 0xA0, 0x0B69, 3}};
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const drivers::Setup& s = calls[i].setup;
    EXPECT_EQ(std::make_tuple(int{s.requestType}, int{s.request}, int{s.value}, int{s.length}),
              expected[i])
        << "request " << i;
    EXPECT_EQ(s.index, 0);
  }
}

TEST_F(EzUsbFileTest, PipesAreTheInterfacesEndpointsInTheirOrder) {
  Bytes one = {0x41};
  for (std::uint8_t pipe : {0, 1, 2}) EXPECT_TRUE(Pipe(kIoctlBulkWrite, pipe, one));
  EXPECT_TRUE(Pipe(kIoctlBulkRead, 3, one));
  EXPECT_EQ(InterruptEndpoints(), (Bytes{0x02, 0x04, 0x06, 0x86}));
  // The pipes are known by now, so these three fail on the direction or range check and start no
  // transfer.
  EXPECT_FALSE(Pipe(kIoctlBulkWrite, 3, one)) << "pipe 3 reads";
  EXPECT_FALSE(Pipe(kIoctlBulkRead, 0, one)) << "pipe 0 writes";
  EXPECT_FALSE(Pipe(kIoctlBulkWrite, 5, one)) << "no such pipe";
}

TEST_F(EzUsbFileTest, NewProgramIsAskedForItsEndpointsAgain) {
  Bytes one = {0x41};
  EXPECT_TRUE(Pipe(kIoctlBulkWrite, 1, one));
  // The file still holds the old list here. The one-byte load to 0x7F92 below covers the CPU
  // control register and empties that list, so the next pipe request reads this configuration.
  configuration = Configuration({0x01, 0x81});
  Bytes release = {0x00};
  EXPECT_TRUE(Request(kIoctlRamDownload, {0x92, 0x7F}, release));
  EXPECT_TRUE(Pipe(kIoctlBulkWrite, 0, one));
  // Pipe 2 existed under the first configuration; the new one lists two endpoints, so it is out of
  // range.
  EXPECT_FALSE(Pipe(kIoctlBulkWrite, 2, one));
  EXPECT_EQ(InterruptEndpoints(), (Bytes{0x04, 0x01}));
}

TEST_F(EzUsbFileTest, LongWriteGoesOutInPackets) {
  Bytes block(130, 0x5A);
  EXPECT_TRUE(Pipe(kIoctlBulkWrite, 0, block));
  std::vector<std::size_t> sizes;
  for (const auto& call : calls)
    if (call.kind == "interrupt") sizes.push_back(call.data.size());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{64, 64, 2}));
}

TEST_F(EzUsbFileTest, DeviceThatWentAwayAnswersNothing) {
  // Alive is asked before the request is decoded, so not even the configuration is requested.
  fake->alive = false;
  Bytes one = {0x41};
  EXPECT_FALSE(Pipe(kIoctlBulkWrite, 0, one));
  EXPECT_FALSE(Request(kIoctlRamDownload, {0, 0}, one));
  EXPECT_TRUE(calls.empty());
}

// Records what an observer of the file's traffic sees.
struct Watcher : drivers::TrafficObserver {
  struct Seen {
    bool ended;
    std::uint64_t id;
    bool control;
    std::uint8_t endpoint;
    Bytes data;
    DWORD moved;
  };
  std::vector<Seen> transfers;
  std::vector<std::pair<DWORD, DWORD>> requests;  // code, returned
  void TransferStarted(const drivers::TransferRecord& t) override { Keep(t, false); }
  void TransferEnded(const drivers::TransferRecord& t) override { Keep(t, true); }
  void RequestDone(const drivers::RequestRecord& r) override { requests.emplace_back(r.code, r.returned); }
  void Keep(const drivers::TransferRecord& t, bool ended) {
    // The record points into the buffer of the transfer, so the bytes are copied at once: those
    // asked for at the start, those moved at the end.
    transfers.push_back({ended, t.id, t.control, t.endpoint, Bytes(t.data, t.data + (ended ? t.moved : t.length)),
                         t.moved});
  }
};

TEST_F(EzUsbFileTest, AnObserverSeesEveryTransferAndRequestWithItsBytes) {
  Watcher watcher;
  drivers::SetTrafficObserver(&watcher);
  Bytes image = {0xB2, 0x47};
  Request(kIoctlVendorRequest, {0, 2, 0, 0, 0xA9, 0, 0, 0, 0, 0}, image);
  Bytes block(70, 0x5A);
  Pipe(kIoctlBulkWrite, 0, block);
  drivers::SetTrafficObserver(nullptr);
  Bytes one = {1};
  Pipe(kIoctlBulkWrite, 0, one);  // no observer: nothing seen

  // The vendor request, the configuration asked for the pipes, and two packets: each seen
  // starting and ending, under one id, as the transport saw it.
  ASSERT_EQ(watcher.transfers.size(), 8u);
  std::vector<std::uint64_t> ids;
  // One thread makes the transfers one after another, so a start at i is followed by its own end
  // at i + 1.
  for (std::size_t i = 0; i < watcher.transfers.size(); i += 2) {
    EXPECT_FALSE(watcher.transfers[i].ended);
    EXPECT_TRUE(watcher.transfers[i + 1].ended);
    EXPECT_EQ(watcher.transfers[i].id, watcher.transfers[i + 1].id);
    ids.push_back(watcher.transfers[i].id);
  }
  EXPECT_EQ(std::set<std::uint64_t>(ids.begin(), ids.end()).size(), 4u) << "ids are unique";
  EXPECT_TRUE(watcher.transfers[0].control);
  EXPECT_EQ(watcher.transfers[0].data, image);
  EXPECT_TRUE(watcher.transfers[2].control) << "the configuration descriptor";
  EXPECT_EQ(watcher.transfers[4].endpoint, 0x02);
  EXPECT_EQ(watcher.transfers[4].data.size(), 64u);
  // Entry 7 is the end of the second packet: 70 - 64 = 6 bytes.
  EXPECT_EQ(watcher.transfers[7].moved, 6u);
  EXPECT_EQ(watcher.requests, (std::vector<std::pair<DWORD, DWORD>>{{kIoctlVendorRequest, 2},
                                                                     {kIoctlBulkWrite, 70}}));
  // A request to a unit that has gone is seen failing, with no transfer.
  fake->alive = false;
  drivers::SetTrafficObserver(&watcher);
  EXPECT_FALSE(Pipe(kIoctlBulkWrite, 0, one));
  drivers::SetTrafficObserver(nullptr);
  EXPECT_EQ(watcher.transfers.size(), 8u);
  EXPECT_EQ(watcher.requests.size(), 3u);
}

// A transfer still under way on another thread when the observer is taken away (a poll
// that the index thread's stop gave up on): the observer is told its end before the call that
// takes it away returns, never after, when its owner may have destroyed it.
TEST_F(EzUsbFileTest, ObserverTakenAwayIsNotCalledOnceThatHasReturned) {
  struct SlowTransport : FakeTransport {
    using FakeTransport::FakeTransport;
    std::atomic<bool> inside{false};
    bool Interrupt(std::uint8_t endpoint, std::uint8_t* data, DWORD length, DWORD& moved) override {
      inside = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      return FakeTransport::Interrupt(endpoint, data, length, moved);
    }
  };
  struct LateWatcher : drivers::TrafficObserver {
    std::atomic<bool>* takenAway;
    std::atomic<int> endsAfterwards{0};
    explicit LateWatcher(std::atomic<bool>* flag) : takenAway(flag) {}
    void TransferEnded(const drivers::TransferRecord&) override {
      if (*takenAway) ++endsAfterwards;
    }
    void RequestDone(const drivers::RequestRecord&) override {
      if (*takenAway) ++endsAfterwards;
    }
  };
  auto transport = std::make_unique<SlowTransport>(&calls, &configuration);
  SlowTransport* slow = transport.get();
  drivers::EzUsbFile slowFile(std::move(transport));
  std::atomic<bool> takenAway{false};
  LateWatcher watcher(&takenAway);
  drivers::SetTrafficObserver(&watcher);
  std::thread poller([&] {
    Bytes byte = {3};
    DWORD returned = 0;
    Bytes input = {2, 0, 0, 0};
    slowFile.IoControl(kIoctlBulkWrite, input.data(), 4, byte.data(), 1, &returned);
  });
  while (!slow->inside) std::this_thread::yield();
  drivers::SetTrafficObserver(nullptr);
  takenAway = true;
  poller.join();
  EXPECT_EQ(watcher.endsAfterwards.load(), 0);
}

}  // namespace
