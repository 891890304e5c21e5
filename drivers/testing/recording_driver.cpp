#include "drivers/testing/recording_driver.h"

#include <cstdio>
#include <cstring>

#include "contract/loader_requests.h"
#include "contract/wire.h"
#include "platform/clock.h"

namespace testdrivers {

namespace {
DeviceEvent MakeEvent(DeviceEvent::Kind kind, const std::string& path, std::uint64_t serial) {
  DeviceEvent event;
  event.kind = kind;
  event.path = path;
  event.handleSerial = serial;
  event.timeMs = platform::NowNs() / 1000000;
  return event;
}
}  // namespace

BOOL AcceptAll(const DeviceEvent& request, std::uint8_t* out, DWORD* returned) {
  // A bulk read gets 0xFF throughout; other codes leave the buffer as it was.
  if (request.code == kIoctlBulkRead && out) std::memset(out, 0xFF, request.outSize);
  if (returned) *returned = request.outSize;
  return TRUE;
}

Answer EepromLoaderAnswer(std::shared_ptr<EepromStandIn> eeprom) {
  return [eeprom](const DeviceEvent& request, std::uint8_t* out, DWORD* returned) {
    if (request.code != kIoctlVendorRequest || request.input.size() != 10 || request.input[4] != WideEepromTransfer)
      return AcceptAll(request, out, returned);
    const unsigned start = request.input[6] | (request.input[7] << 8);
    for (DWORD i = 0; i < request.outSize; ++i) {
      std::uint8_t& cell = eeprom->memory[(start + i) & 0xFFFF];
      if (request.input[0] == 1) {
        out[i] = cell;
      } else if (!eeprom->writeProtected) {
        cell = out[i];
      }
    }
    *returned = request.outSize;
    return TRUE;
  };
}

void DeviceLog::Add(DeviceEvent event) {
  std::lock_guard<std::mutex> hold(lock_);
  events_.push_back(std::move(event));
}

std::vector<DeviceEvent> DeviceLog::Events() const {
  std::lock_guard<std::mutex> hold(lock_);
  // Returned as a copy, so the caller can go through it while other threads add events.
  return events_;
}

std::vector<DeviceEvent> DeviceLog::Requests() const {
  std::lock_guard<std::mutex> hold(lock_);
  std::vector<DeviceEvent> requests;
  for (const auto& event : events_)
    if (event.kind == DeviceEvent::Request) requests.push_back(event);
  return requests;
}

std::size_t DeviceLog::Count(DeviceEvent::Kind kind) const {
  std::lock_guard<std::mutex> hold(lock_);
  std::size_t count = 0;
  for (const auto& event : events_) count += event.kind == kind;
  return count;
}

std::string Hex(const std::vector<std::uint8_t>& bytes) {
  std::string text;
  // Room for a space, two digits and the closing zero. The space comes before each byte but the
  // first: 0A FF.
  char byte[4];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(byte, sizeof byte, i ? " %02X" : "%02X", bytes[i]);
    text += byte;
  }
  return text;
}

std::string DeviceLog::Describe() const {
  std::string text;
  char line[160];
  for (const auto& event : Events()) {
    switch (event.kind) {
      case DeviceEvent::Open:
      case DeviceEvent::Close:
        std::snprintf(line, sizeof line, "%6llu ms %-5s %s #%llu\n",
                      static_cast<unsigned long long>(event.timeMs),
                      event.kind == DeviceEvent::Open ? "open" : "close", event.path.c_str(),
                      static_cast<unsigned long long>(event.handleSerial));
        text += line;
        break;
      case DeviceEvent::Request:
        std::snprintf(line, sizeof line, "%6llu ms code %08X in [%s] out %u [",
                      static_cast<unsigned long long>(event.timeMs), event.code,
                      Hex(event.input).c_str(), event.outSize);
        text += line;
        text += event.data.size() > 24
                    ? Hex({event.data.begin(), event.data.begin() + 24}) + " ..."
                    : Hex(event.data);
        text += "]\n";
        break;
    }
  }
  return text;
}

class RecordingFile : public platform::DeviceFile {
 public:
  RecordingFile(std::shared_ptr<RecordingDriver> driver, std::uint64_t serial) : driver_(std::move(driver)), serial_(serial) {}

  BOOL IoControl(DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize,
                 DWORD* returned) override {
    DeviceEvent event = MakeEvent(DeviceEvent::Request, driver_->path_, serial_);
    event.code = code;
    const auto* input = static_cast<const std::uint8_t*>(in);
    event.input.assign(input, input + inSize);
    auto* output = static_cast<std::uint8_t*>(out);
    // Taken before the answer runs, so a read is logged with the buffer's earlier contents, not
    // with the reply.
    if (output) event.data.assign(output, output + outSize);
    event.outSize = outSize;
    Answer answer;
    {
      // The answer is copied out so that it runs unlocked; one that called SetAnswer on this
      // driver would otherwise deadlock.
      std::lock_guard<std::mutex> hold(driver_->lock_);
      answer = driver_->answer_;
    }
    driver_->log_->Add(event);
    return answer(event, output, returned);
  }

  void Close() override {
    driver_->log_->Add(MakeEvent(DeviceEvent::Close, driver_->path_, serial_));
  }

 private:
  std::shared_ptr<RecordingDriver> driver_;
  std::uint64_t serial_;
};

RecordingDriver::RecordingDriver(std::string path, std::shared_ptr<DeviceLog> log)
    : path_(std::move(path)), log_(std::move(log)) {}

std::shared_ptr<platform::DeviceFile> RecordingDriver::Open(const platform::OpenParameters& open) {
  std::uint64_t serial;
  {
    std::lock_guard<std::mutex> hold(lock_);
    // Kept before the refusal below, so LastOpen also shows an open that failed. A refused open
    // uses up no serial and is not logged.
    lastOpen_ = open;
    if (failOpens_) return nullptr;
    serial = nextSerial_++;
  }
  log_->Add(MakeEvent(DeviceEvent::Open, path_, serial));
  // shared_from_this needs the driver to be held by a shared_ptr already; the file then keeps it
  // alive.
  return std::make_shared<RecordingFile>(shared_from_this(), serial);
}

void RecordingDriver::SetAnswer(Answer answer) {
  std::lock_guard<std::mutex> hold(lock_);
  answer_ = std::move(answer);
}

void RecordingDriver::FailOpens(bool fail) {
  std::lock_guard<std::mutex> hold(lock_);
  failOpens_ = fail;
}

RecordingUnit RegisterRecordingUnit(bool product, bool generic) {
  RecordingUnit unit;
  unit.product = std::make_shared<RecordingDriver>(kProductDevicePath, unit.log);
  unit.generic = std::make_shared<RecordingDriver>(kGenericDevicePath, unit.log);
  // The flags say which paths can be opened, hence the negation. A refusing driver is registered
  // too, so a test can let it open later with FailOpens(false).
  unit.product->FailOpens(!product);
  unit.generic->FailOpens(!generic);
  platform::RegisterDevice(kProductDevicePath, unit.product);
  platform::RegisterDevice(kGenericDevicePath, unit.generic);
  return unit;
}

}  // namespace testdrivers
