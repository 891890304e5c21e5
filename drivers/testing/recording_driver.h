// A device driver for tests: records every open, request and close of the paths it serves, in
// one log shared by all of them, and answers requests the way a test tells it to.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/devices.h"
#include "platform/winapi.h"

namespace testdrivers {

struct DeviceEvent {
  enum Kind { Open, Request, Close } kind = Open;
  std::string path;
  std::uint64_t handleSerial = 0;  // which open this event belongs to
  std::uint64_t timeMs = 0;        // on the platform's clock
  // Requests only:
  DWORD code = 0;
  std::vector<std::uint8_t> input;
  std::vector<std::uint8_t> data;  // the output buffer as the request passed it
  DWORD outSize = 0;
};

// How a request is answered: fill out (outSize bytes) and *returned, return the success flag.
using Answer = std::function<BOOL(const DeviceEvent& request, std::uint8_t* out, DWORD* returned)>;

// The default answer: success, the whole buffer taken or, for a read, filled with 0xFF.
BOOL AcceptAll(const DeviceEvent& request, std::uint8_t* out, DWORD* returned);

// Answers request 0xA9 as the EEPROM loader does: bytes written from `value` on, and read back
// from `value` on, in a memory of 64 KiB whose addresses wrap. A protected memory keeps what it
// holds. Every other request is answered by AcceptAll.
struct EepromStandIn {
  std::vector<std::uint8_t> memory = std::vector<std::uint8_t>(65536, 0xFF);
  bool writeProtected = false;
};
Answer EepromLoaderAnswer(std::shared_ptr<EepromStandIn> eeprom);

class DeviceLog {
 public:
  void Add(DeviceEvent event);
  std::vector<DeviceEvent> Events() const;
  std::vector<DeviceEvent> Requests() const;  // requests only, in order
  std::size_t Count(DeviceEvent::Kind kind) const;
  std::size_t OpenCount() const { return Count(DeviceEvent::Open); }
  std::size_t CloseCount() const { return Count(DeviceEvent::Close); }
  std::string Describe() const;  // the whole log, one event a line, bytes in hex

 private:
  mutable std::mutex lock_;
  std::vector<DeviceEvent> events_;
};

class RecordingDriver : public platform::DeviceDriver,
                        public std::enable_shared_from_this<RecordingDriver> {
 public:
  RecordingDriver(std::string path, std::shared_ptr<DeviceLog> log);
  std::shared_ptr<platform::DeviceFile> Open(const platform::OpenParameters& open) override;

  void SetAnswer(Answer answer);
  void FailOpens(bool fail);
  const platform::OpenParameters& LastOpen() const { return lastOpen_; }

 private:
  friend class RecordingFile;
  std::string path_;
  std::shared_ptr<DeviceLog> log_;
  std::mutex lock_;
  Answer answer_ = AcceptAll;
  bool failOpens_ = false;
  std::uint64_t nextSerial_ = 1;
  platform::OpenParameters lastOpen_{};
};

// Registers a recording driver for each path and returns them, all writing to one log.
struct RecordingUnit {
  std::shared_ptr<DeviceLog> log = std::make_shared<DeviceLog>();
  std::shared_ptr<RecordingDriver> product;  // "\\.\dadar-0"
  std::shared_ptr<RecordingDriver> generic;  // "\\.\ezusb-0"
};
RecordingUnit RegisterRecordingUnit(bool product = true, bool generic = true);

std::string Hex(const std::vector<std::uint8_t>& bytes);

}  // namespace testdrivers
