// Device paths, requests and the close rules, with a recording driver.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/devices.h"
#include "platform/winapi.h"
#include "test_threads.h"

using platform::NowNs;
using platform::VirtualTime;

namespace {

// Each escaped pair is one backslash, so the path itself reads \\.\dadar-0.
const char* const kDadar = "\\\\.\\dadar-0";
const char* const kEzusb = "\\\\.\\ezusb-0";

// Records every request and the close, in order, with the time. A request with code
// kSlowCode takes 50 ms inside the driver; every request answers with its driver's tag.
constexpr DWORD kSlowCode = 0x00222051;
constexpr DWORD kFastCode = 0x0022204E;

// Entries hold the time in whole milliseconds, cut off rather than rounded, followed by the text,
// as in "50 ms dadar end B". The tests compare the whole list, so a missing, extra or reordered
// event fails them.
struct Log {
  std::vector<std::string> events;
  void Add(const std::string& what) { events.push_back(std::to_string(NowNs() / 1000000) + " ms " + what); }
};

// Breaches of the platform's rules become extra log lines instead of assertions: a request after
// the close or inside another one adds an entry that no expected list contains.
class RecordingFile : public platform::DeviceFile {
 public:
  RecordingFile(Log& log, std::string tag) : log_(log), tag_(std::move(tag)) {}
  BOOL IoControl(DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize,
                 DWORD* returned) override {
    // The length comes from inSize, so the input needs no terminating zero.
    std::string input(static_cast<const char*>(in), inSize);
    log_.Add(tag_ + " begin " + input);
    if (closed) log_.Add(tag_ + " REQUEST AFTER CLOSE");
    // The counter passes 1 only if a second request enters before the first leaves. The sleep for
    // kSlowCode holds that window open long enough for another thread to get in.
    if (++inside > 1) log_.Add(tag_ + " OVERLAP");
    if (code == kSlowCode) Sleep(50);
    --inside;
    // Copies at most outSize bytes and no terminator, so the reported count is the only mark of
    // the answer's length: "dadar" in a 16-byte buffer gives 5.
    std::size_t n = std::min<std::size_t>(outSize, tag_.size());
    std::memcpy(out, tag_.data(), n);
    if (returned) *returned = static_cast<DWORD>(n);
    log_.Add(tag_ + " end " + input);
    return TRUE;
  }
  void Close() override {
    log_.Add(tag_ + " close");
    closed = true;
  }
  bool closed = false;

 private:
  Log& log_;
  std::string tag_;
  int inside = 0;
};

class RecordingDriver : public platform::DeviceDriver {
 public:
  RecordingDriver(Log& log, std::string tag, bool refuse = false)
      : log_(log), tag_(std::move(tag)), refuse_(refuse) {}
  // The parameters are kept even when the open is refused. Otherwise each open gets a new file,
  // with its own closed flag and counter.
  std::shared_ptr<platform::DeviceFile> Open(const platform::OpenParameters& p) override {
    opened.push_back(p);
    if (refuse_) return nullptr;
    return std::make_shared<RecordingFile>(log_, tag_);
  }
  std::vector<platform::OpenParameters> opened;

 private:
  Log& log_;
  std::string tag_;
  bool refuse_;
};

class Devices : public ::testing::Test {
 protected:
  void SetUp() override {
    dadar = std::make_shared<RecordingDriver>(log, "dadar");
    ezusb = std::make_shared<RecordingDriver>(log, "ezusb");
    platform::RegisterDevice(kDadar, dadar);
    platform::RegisterDevice(kEzusb, ezusb);
  }
  // Registered devices outlive a single test object, so they are cleared here to keep one test's
  // drivers out of the next.
  void TearDown() override { platform::ClearDevices(); }

  static HANDLE Open(const char* path) {
    return CreateFileA(path, GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  }
  // One request with the given input text; returns the driver's answer, or "FAILED".
  static std::string Request(HANDLE device, const std::string& input, DWORD code = kFastCode) {
    char out[16] = {};
    // Starting at 99 shows whether a failed call sets the count to 0; if it does not, the returned
    // text names the value left behind and the comparison with "FAILED" breaks.
    DWORD returned = 99;
    BOOL ok = DeviceIoControl(device, code, const_cast<char*>(input.data()),
                              static_cast<DWORD>(input.size()), out, sizeof out, &returned, nullptr);
    if (!ok) return returned == 0 ? "FAILED" : "FAILED, count left at " + std::to_string(returned);
    return std::string(out, returned);
  }

  // Constructed before SetUp runs, so the clock stands at 0 when a test begins.
  VirtualTime vt;  // the log's times are exact
  Log log;
  std::shared_ptr<RecordingDriver> dadar, ezusb;
};

TEST_F(Devices, PathsReachTheirOwnDriverWithTheOpenParameters) {
  HANDLE a = Open(kDadar);
  HANDLE b = Open(kEzusb);
  ASSERT_NE(a, INVALID_HANDLE_VALUE);
  ASSERT_NE(b, INVALID_HANDLE_VALUE);
  EXPECT_NE(a, b);
  EXPECT_EQ(Request(a, "1"), "dadar");
  EXPECT_EQ(Request(b, "2"), "ezusb");
  ASSERT_EQ(dadar->opened.size(), 1u);
  const platform::OpenParameters& p = dadar->opened[0];
  EXPECT_EQ(p.path, "\\\\.\\dadar-0");
  // The literals pin the numeric values of GENERIC_WRITE, FILE_SHARE_WRITE and OPEN_EXISTING,
  // which comparing with the macros would not.
  EXPECT_EQ(p.access, 0x40000000u);
  EXPECT_EQ(p.share, 2u);
  EXPECT_EQ(p.disposition, 3u);
  EXPECT_EQ(p.flags, 0u);
  CloseHandle(a);
  CloseHandle(b);
  EXPECT_EQ(log.events, (std::vector<std::string>{"0 ms dadar begin 1", "0 ms dadar end 1",
                                                  "0 ms ezusb begin 2", "0 ms ezusb end 2",
                                                  "0 ms dadar close", "0 ms ezusb close"}));
}

TEST_F(Devices, UnknownPathsAndRefusedOpensGiveTheInvalidHandle) {
  platform::RegisterDevice("\\\\.\\refuse-0", std::make_shared<RecordingDriver>(log, "r", true));
  // In turn: another number, other letter case, no device prefix, an empty path, and a registered
  // device whose driver returns null. Lookup is therefore expected to be exact and case-sensitive.
  for (const char* path : {"\\\\.\\dadar-1", "\\\\.\\DADAR-0", "dadar-0", "", "\\\\.\\refuse-0"}) {
    EXPECT_EQ(Open(path), INVALID_HANDLE_VALUE) << path;
  }
  EXPECT_EQ(CreateFileA(nullptr, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
  platform::UnregisterDevice(kEzusb);
  EXPECT_EQ(Open(kEzusb), INVALID_HANDLE_VALUE);
}

TEST_F(Devices, ClosedHandleFailsWithoutReachingTheDriverAndClosesOnce) {
  HANDLE device = Open(kDadar);
  EXPECT_TRUE(CloseHandle(device));
  EXPECT_EQ(Request(device, "late"), "FAILED");
  EXPECT_FALSE(CloseHandle(device));
  // The single entry proves both points: the late request left no trace in the driver, and the
  // second CloseHandle did not close the file again.
  EXPECT_EQ(log.events, (std::vector<std::string>{"0 ms dadar close"}));
}

TEST_F(Devices, OverlappedRequestsAndNonDeviceHandlesAreRefused) {
  HANDLE device = Open(kDadar);
  char out[4];
  DWORD returned = 5;
  // Only a non-null pointer is needed to ask for overlapped work; the buffer merely lends its
  // address.
  auto* overlapped = reinterpret_cast<LPOVERLAPPED>(out);
  EXPECT_FALSE(DeviceIoControl(device, kFastCode, nullptr, 0, out, sizeof out, &returned, overlapped));
  HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  EXPECT_EQ(Request(event, "x"), "FAILED");
  EXPECT_TRUE(log.events.empty());
  CloseHandle(event);
  CloseHandle(device);
}

// Requests from two threads on one handle run one after the other.
TEST_F(Devices, RequestsOnOneHandleFromTwoThreadsRunOneAtATime) {
  HANDLE device = Open(kDadar);
  HANDLE other = Spawn([&] { Request(device, "B", kSlowCode); });
  // Gives the other thread time to enter the driver first. B then holds it from 0 to 50 ms; A
  // arrives at 10, waits until 50 and ends at 100. Without serialisation A would begin at 10 and
  // log an OVERLAP.
  Sleep(10);
  Request(device, "A", kSlowCode);
  WaitForSingleObject(other, INFINITE);
  CloseHandle(other);
  CloseHandle(device);
  EXPECT_EQ(log.events, (std::vector<std::string>{"0 ms dadar begin B", "50 ms dadar end B",
                                                  "50 ms dadar begin A", "100 ms dadar end A",
                                                  "100 ms dadar close"}));
}

// The dialog thread closes the device while the index thread is inside a request and another
// request waits its turn: the handle is dead at once, the queued request fails at once without
// reaching the driver, the request inside completes, and the file is closed once, after it.
TEST_F(Devices, CloseDuringAnInFlightRequestWaitsForItBeforeClosingTheFile) {
  HANDLE device = Open(kDadar);
  std::string inFlight, queued, later;
  HANDLE first = Spawn([&] { inFlight = Request(device, "poll", kSlowCode); });
  HANDLE second = Spawn([&] {
    // Waking at 5 ms puts this request behind the one that entered at 0 and ahead of the close at
    // 10.
    Sleep(5);
    queued = Request(device, "queued");
    log.Add("queued request came back");
  });
  Sleep(10);
  EXPECT_TRUE(CloseHandle(device));
  log.Add("handle closed");
  later = Request(device, "later");
  WaitForSingleObject(first, INFINITE);
  WaitForSingleObject(second, INFINITE);
  CloseHandle(first);
  CloseHandle(second);
  EXPECT_EQ(inFlight, "dadar");
  EXPECT_EQ(queued, "FAILED");
  EXPECT_EQ(later, "FAILED");
  // CloseHandle returns at 10 ms although the request inside runs until 50, so "handle closed"
  // comes long before the file's own close. The later request appears nowhere because it fails
  // before the driver.
  EXPECT_EQ(log.events, (std::vector<std::string>{"0 ms dadar begin poll", "10 ms handle closed",
                                                  "10 ms queued request came back",
                                                  "50 ms dadar end poll", "50 ms dadar close"}));
}

// The same traffic on real threads, for the thread sanitizer: the driver must never see two
// requests at once nor one after its close.
TEST(DevicesRealTime, RequestsFromSeveralThreadsAreSerialisedAndCloseComesLast) {
  // Counts breaches in atomics, since calls arrive on real threads and a breach would mean
  // concurrent access to the counters themselves.
  class Counting : public platform::DeviceFile {
   public:
    BOOL IoControl(DWORD, const void*, DWORD, void*, DWORD, DWORD* returned) override {
      // fetch_add returns the previous value, so anything but 0 means another request was already
      // inside.
      if (inside.fetch_add(1) != 0) overlaps++;
      if (closed) afterClose++;
      ++requests;
      inside--;
      *returned = 1;
      return TRUE;
    }
    void Close() override { closed++; }
    std::atomic<int> inside{0}, overlaps{0}, afterClose{0}, closed{0};
    int requests = 0;  // guarded by the platform's one-at-a-time rule
  };
  auto file = std::make_shared<Counting>();
  // Hands out the file the test also holds, so its counters can still be read after the device is
  // closed and unregistered.
  class Driver : public platform::DeviceDriver {
   public:
    explicit Driver(std::shared_ptr<Counting> f) : file(std::move(f)) {}
    std::shared_ptr<platform::DeviceFile> Open(const platform::OpenParameters&) override { return file; }
    std::shared_ptr<Counting> file;
  };
  platform::RegisterDevice(kDadar, std::make_shared<Driver>(file));
  HANDLE device = CreateFileA(kDadar, GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  std::vector<HANDLE> threads;
  for (int t = 0; t < 3; ++t) {
    threads.push_back(Spawn([&] {
      // Results are ignored on purpose: the close cuts in at an unpredictable point, and the rest
      // of the 900 requests are then expected to fail.
      for (int i = 0; i < 300; ++i) {
        DWORD returned = 0;
        char byte = 0;
        DeviceIoControl(device, kFastCode, &byte, 1, &byte, 1, &returned, nullptr);
      }
    }));
  }
  Sleep(2);
  CloseHandle(device);
  for (HANDLE thread : threads) {
    // The limit turns a thread that is stuck in a request into a failed expectation instead of a
    // hanging wait.
    EXPECT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
    CloseHandle(thread);
  }
  platform::ClearDevices();
  EXPECT_EQ(file->overlaps.load(), 0);
  EXPECT_EQ(file->afterClose.load(), 0);
  EXPECT_EQ(file->closed.load(), 1);
}

}  // namespace
