// The Voxalon's own processor as the USB controller meets it: one asynchronous serial line
// (8N1, no handshake) and one active-low reset line. Its programs, in the model's rules:
//
// Reset and start-up
//   - Power-on starts the normal program after kPowerOnStart.
//   - While the reset line is low the processor is held. A reset drops the replies not yet on
//     the line and whatever the processor was doing; a module being programmed keeps the bytes
//     programmed so far.
//   - When the line rises:
//       jumpers in bootstrap position      -> the bootstrap loader, after kLoaderStart;
//       normal jumpers, monitor latched    -> the boot monitor, after kMonitorStart;
//       normal jumpers, not latched        -> after kRequestWindowStart the start-up code
//                                             listens at boot speed for kRequestWindow: a
//                                             MonitorRequest there enters the boot monitor at
//                                             once, a NormalRequest or the end of the window
//                                             starts the normal program (after kNormalStart).
//     Power-on has no such window, so a MonitorRequest at normal speed works from the start.
//   - The monitor latch is set whenever a MonitorRequest is taken and cleared by a
//     NormalRequest; it sits in RAM that a reset pulse keeps and power-off loses. So a
//     MonitorRequest at normal speed followed by a reset and a second request at boot speed
//     lands in the boot monitor, and so does a request at boot speed shortly after any reset.
//
// Programs and their rates (each with its own receiver and transmitter rate)
//   - Normal program, 19200 baud: a MonitorRequest (01 02 'B') is answered with 02 at 19200,
//     then the boot monitor takes over at 57600 after kMonitorStart. Other bytes are ignored.
//   - Bootstrap loader, 57600 baud: answers "a" with ":" whenever no boot file is under way.
//     After the first ":" it takes boot files, each framed as BootFile() makes them; a file
//     whose length is out of range or whose checksum fails is dropped. Once an init file and
//     then a monitor file have arrived whole, the boot monitor runs (from RAM) after
//     kMonitorStart. Nothing else is answered.
//   - Boot monitor, 57600 baud: MonitorRequest -> 02. DownloadHeader (01 02 'D', size in four
//     bytes least significant first, module index) then exactly size bytes: the module is
//     erased and programmed (kEraseClocksPerSector for each started sector, at least one, plus
//     kProgramClocksPerByte a byte), then "f" is sent. Bytes that arrive while programming are
//     ignored. An index above 6 or a size above kModuleCapacity swallows the announced bytes and
//     programs nothing, and no "f" comes. NormalRequest (01 02 'N') clears the latch and starts
//     the normal program; nothing is answered.
//   - Requests are recognised byte by byte; a byte that does not continue one starts over.
//     A frame whose stop bit reads low is dropped, as a framing error.
//   - A reply leaves kReplyDelay after the stop bit of the byte that asked for it, at the
//     program's rate, frames of 10 bits back to back.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "emulator/ezusb/scheduler.h"
#include "emulator/synthesizer/serial_receiver.h"

namespace synthesizer {

inline constexpr uint64_t kClocksPerMs = ezusb::kClocksPerMs;
inline constexpr uint32_t kNormalBaud = 19200;
inline constexpr uint32_t kBootBaud = 57600;
inline constexpr uint32_t kNormalBitPeriod = 1250;  // 24 MHz clocks a bit
inline constexpr uint32_t kBootBitPeriod = 417;

inline constexpr uint64_t kPowerOnStart = 50 * kClocksPerMs;
inline constexpr uint64_t kLoaderStart = 5 * kClocksPerMs;
inline constexpr uint64_t kMonitorStart = 20 * kClocksPerMs;
inline constexpr uint64_t kNormalStart = 30 * kClocksPerMs;
inline constexpr uint64_t kRequestWindowStart = 5 * kClocksPerMs;  // after the line rises
inline constexpr uint64_t kRequestWindow = 5000 * kClocksPerMs;
inline constexpr uint64_t kReplyDelay = 24 * 100;  // 100 us from a request's last stop bit

inline constexpr int kModuleCount = 7;
inline constexpr uint32_t kModuleCapacity = 2 * 1024 * 1024;
inline constexpr uint32_t kSectorSize = 64 * 1024;
inline constexpr uint64_t kEraseClocksPerSector = 500 * kClocksPerMs;
inline constexpr uint64_t kProgramClocksPerByte = 24 * 12;  // 12 us
inline constexpr uint32_t kBootFileCapacity = 64 * 1024;

inline constexpr uint8_t kMonitorReady = 0x02;
inline constexpr uint8_t kBootstrapReady = ':';
inline constexpr uint8_t kFlashDone = 'f';

enum class Jumpers { Normal, Bootstrap };

enum class Mode {
  Off,              // not powered yet
  Reset,            // held by the reset line
  Starting,         // between reset (or a change of program) and the next program
  RequestWindow,    // start-up code listening for a MonitorRequest
  NormalProgram,
  BootstrapLoader,
  BootMonitor,
};
const char* ModeName(Mode mode);

enum class BootFileKind : uint8_t { Init = 'I', Monitor = 'M' };

// Every nth byte (counting from 1; 0 for none) is lost, or has bits 5 and 0 flipped; and,
// drawn from the faults' seed, each byte is lost with probability dropRate, or has one bit
// flipped with probability corruptRate.
struct LineFaults {
  uint32_t dropEvery = 0;
  uint32_t corruptEvery = 0;
  double dropRate = 0;
  double corruptRate = 0;
};

struct Faults {
  bool silent = false;           // never sends a byte
  LineFaults received;           // bytes from the controller, as decoded
  LineFaults sent;               // bytes to the controller
  bool flashNeverFinishes = false;
  // The cable comes loose at this received byte (counting from 1): it and everything after it
  // is lost, and nothing more is sent.
  std::optional<uint64_t> unplugAtByte;
  // Added to every start of a program after the reset line rises.
  uint64_t slowStartClocks = 0;
  uint64_t seed = 1;  // for the rates
};

struct Options {
  Jumpers jumpers = Jumpers::Normal;
  Faults faults;
  // The flash when no saved state says otherwise.
  std::array<std::vector<uint8_t>, kModuleCount> flash;
};

// A boot file the bootstrap loader takes: "VXB", the kind, the payload's length in four bytes
// least significant first, the payload, and one byte that makes the payload's sum 0 mod 256.
std::vector<uint8_t> BootFile(BootFileKind kind, const std::vector<uint8_t>& payload);

class Synthesizer {
 public:
  // How a byte leaves on the line to the controller, at the given bit period, now.
  using Sender = std::function<void(uint8_t byte, uint32_t bitPeriodClocks)>;

  Synthesizer(ezusb::Scheduler& clock, Sender send, Options options = {});
  Synthesizer(const Synthesizer&) = delete;
  Synthesizer& operator=(const Synthesizer&) = delete;

  // Power comes on with the reset line at this level. Every earlier event of the model is
  // void: the clock may have restarted.
  void PowerOn(bool resetLineHigh);
  // The reset line changed, now.
  void ResetLine(bool high);
  // A frame from the controller (see SerialReceiver::Frame).
  void LineFrame(uint8_t byte, uint32_t bitPeriodClocks, uint64_t startClock) {
    receiver_.Frame(byte, bitPeriodClocks, startClock);
  }

  Mode CurrentMode() const { return mode_; }
  bool MonitorLatched() const { return latched_; }
  bool Programming() const { return programming_; }
  // The rate the receiver and transmitter run at; 0 while no program runs.
  uint32_t BitPeriod() const { return receiver_.BitPeriod(); }
  Jumpers GetJumpers() const { return jumpers_; }
  void SetJumpers(Jumpers jumpers) { jumpers_ = jumpers; }  // read at the next reset
  Faults& GetFaults() { return options_.faults; }
  void Reseed(uint64_t seed) { random_.seed(seed); }

  // Called whenever a module's content changes (erased, programmed, cut short by a reset).
  void SetFlashListener(std::function<void(int index)> listener) { flashListener_ = std::move(listener); }
  // Power goes away: a module being programmed keeps what was programmed so far.
  void PowerOff();

  // The flash and the jumpers are all of the model's lasting state; whoever keeps it between
  // runs reads and sets it here (the virtual unit keeps it in its folder).
  const std::vector<uint8_t>& Module(int index) const { return flash_.at(index); }
  void SetModule(int index, std::vector<uint8_t> bytes) { flash_.at(index) = std::move(bytes); }
  uint64_t ModulesProgrammed() const { return modulesProgrammed_; }
  // Since power-on: reset pulses taken, and boot monitors the bootstrap loader started.
  uint64_t Resets() const { return resets_; }
  uint64_t MonitorsLoaded() const { return monitorsLoaded_; }

  // What the receiver made of the line, for tests and diagnostics.
  uint64_t BytesReceived() const { return bytesReceived_; }
  uint64_t FramingErrors() const { return framingErrors_; }
  uint64_t BootFilesRejected() const { return bootFilesRejected_; }

 private:
  enum class Request { None, Monitor, Normal, Download };
  enum class MonitorStep { Idle, Header, Data, Discard };

  void Enter(Mode mode);
  void StartLater(Mode mode, uint64_t delay);
  void At(uint64_t clock, std::function<void()> action);
  void Transmit(uint8_t byte);
  void Received(uint8_t byte, bool framingError, uint64_t clock);
  Request ParseRequest(uint8_t byte);
  void NormalProgramByte(uint8_t byte);
  void WindowByte(uint8_t byte);
  void LoaderByte(uint8_t byte);
  void MonitorByte(uint8_t byte);
  void HeaderComplete();
  void StartProgramming();
  void FinishProgramming();
  void KeepPartialModule();
  bool LineFault(const LineFaults& faults, uint64_t count, uint8_t& byte);
  void FlashChanged(int index) {
    if (flashListener_) flashListener_(index);
  }

  ezusb::Scheduler& clock_;
  Sender send_;
  Options options_;
  SerialReceiver receiver_;
  std::mt19937_64 random_;
  std::function<void(int)> flashListener_;
  Jumpers jumpers_;
  std::array<std::vector<uint8_t>, kModuleCount> flash_;

  Mode mode_ = Mode::Off;
  bool lineHigh_ = true;
  bool latched_ = false;
  uint64_t generation_ = 0;  // events scheduled before a reset or power-on do nothing
  uint64_t startToken_ = 0;  // the change of program last asked for
  uint64_t txFree_ = 0;      // when the transmitter can start the next frame
  bool unplugged_ = false;
  uint64_t bytesReceived_ = 0, bytesSent_ = 0, framingErrors_ = 0, bootFilesRejected_ = 0;
  uint64_t modulesProgrammed_ = 0;
  uint64_t resets_ = 0, monitorsLoaded_ = 0;

  int requestStep_ = 0;  // bytes of 01 02 seen

  // Bootstrap loader.
  bool probed_ = false;
  bool initLoaded_ = false;
  std::vector<uint8_t> fileHeader_;
  std::vector<uint8_t> filePayload_;
  uint32_t fileLength_ = 0;
  bool inFile_ = false;

  // Boot monitor.
  MonitorStep step_ = MonitorStep::Idle;
  std::vector<uint8_t> header_;
  uint32_t size_ = 0;
  uint32_t remaining_ = 0;
  int index_ = 0;
  std::vector<uint8_t> data_;
  bool programming_ = false;
  uint64_t programStart_ = 0;
};

}  // namespace synthesizer
