/*
 * Emulates the synthesizer as a state machine driven by received bytes, the reset line and clock
 * events. Received applies the configured faults and passes a byte to the handler of the current
 * mode; handlers answer through Transmit and change program through StartLater or Enter, which
 * also sets the receiver's rate. Deferred work goes through At, tied to generation_, so a reset or
 * power change silences what is still queued. In the monitor, a download runs from request to
 * header to data, then StartProgramming and, after the flash time, FinishProgramming. latched_
 * outlives a reset and decides whether the monitor or the request window follows it.
 */
#include "emulator/synthesizer/synthesizer.h"

#include <algorithm>

namespace synthesizer {

const char* ModeName(Mode mode) {
  switch (mode) {
    case Mode::Off: return "off";
    case Mode::Reset: return "reset";
    case Mode::Starting: return "starting";
    case Mode::RequestWindow: return "request window";
    case Mode::NormalProgram: return "normal program";
    case Mode::BootstrapLoader: return "bootstrap loader";
    case Mode::BootMonitor: return "boot monitor";
  }
  return "?";
}

// The later initializers read options_, because the parameter has been moved from; options_ must
// therefore stay declared before those members.
Synthesizer::Synthesizer(ezusb::Scheduler& clock, Sender send, Options options)
    : clock_(clock),
      send_(std::move(send)),
      options_(std::move(options)),
      receiver_(clock, [this](uint8_t byte, bool framingError, uint64_t at) {
        Received(byte, framingError, at);
      }),
      random_(options_.faults.seed),
      jumpers_(options_.jumpers),
      flash_(options_.flash) {}

// Interrupted programming keeps the bytes done so far. The new generation then stops its
// completion event, along with replies still queued.
void Synthesizer::PowerOff() {
  if (programming_) KeepPartialModule();
  programming_ = false;
  ++generation_;
  mode_ = Mode::Off;
  receiver_.SetBitPeriod(0);
}

// True when the byte is lost; otherwise it may come out changed.
bool Synthesizer::LineFault(const LineFaults& faults, uint64_t count, uint8_t& byte) {
  auto chance = [this](double rate) {
    // Drops the low 11 bits and scales by 2^-53, which puts a 64-bit draw in [0, 1). A rate of 0
    // draws nothing, so a disabled fault does not shift the random sequence.
    return rate > 0 && static_cast<double>(random_() >> 11) * 0x1.0p-53 < rate;
  };
  // Callers increment the count first, so it starts at 1: dropEvery 3 loses bytes 3, 6, 9.
  if (faults.dropEvery && count % faults.dropEvery == 0) return true;
  if (chance(faults.dropRate)) return true;
  if (faults.corruptEvery && count % faults.corruptEvery == 0) byte ^= 0x21;
  if (chance(faults.corruptRate)) byte ^= static_cast<uint8_t>(1u << (random_() % 8));
  return false;
}

void Synthesizer::PowerOn(bool resetLineHigh) {
  ++generation_;
  lineHigh_ = resetLineHigh;
  latched_ = false;
  programming_ = false;
  unplugged_ = false;
  // The chip's clock restarts at power-on, so an old value could lie far in the future and hold
  // back the first reply.
  txFree_ = clock_.Now();
  bytesReceived_ = bytesSent_ = framingErrors_ = bootFilesRejected_ = 0;
  resets_ = monitorsLoaded_ = 0;
  mode_ = Mode::Reset;
  receiver_.SetBitPeriod(0);
  // With the line low the model stays in Reset until ResetLine sees it rise.
  if (lineHigh_) StartLater(Mode::NormalProgram, kPowerOnStart);
}

void Synthesizer::ResetLine(bool high) {
  // Only a change of level acts; repeating a low level neither counts another reset nor disturbs
  // anything.
  if (high == lineHigh_) return;
  lineHigh_ = high;
  if (mode_ == Mode::Off) return;
  if (!high) {
    ++resets_;
    if (programming_) KeepPartialModule();
    programming_ = false;
    ++generation_;
    mode_ = Mode::Reset;
    receiver_.SetBitPeriod(0);
    // Queued replies died with the old generation, so the line is free from now on.
    txFree_ = clock_.Now();
    return;
  }
  const uint64_t slow = options_.faults.slowStartClocks;
  // The bootstrap jumper takes precedence over the latch; without either, the request window
  // opens.
  if (jumpers_ == Jumpers::Bootstrap)
    StartLater(Mode::BootstrapLoader, kLoaderStart + slow);
  else if (latched_)
    StartLater(Mode::BootMonitor, kMonitorStart + slow);
  else
    StartLater(Mode::RequestWindow, kRequestWindowStart + slow);
}

// The action runs only if no reset or power change came in between.
void Synthesizer::At(uint64_t clock, std::function<void()> action) {
  clock_.ScheduleAt(clock, [this, g = generation_, a = std::move(action)] {
    if (g == generation_) a();
  });
}

// Receives nothing until the delay is over. generation_ is left alone so that replies already
// queued still go out; startToken_ alone makes an earlier pending start give way to a later one.
void Synthesizer::StartLater(Mode mode, uint64_t delay) {
  mode_ = Mode::Starting;
  receiver_.SetBitPeriod(0);
  // A later change of program supersedes this one.
  At(clock_.Now() + delay, [this, mode, token = ++startToken_] {
    if (mode_ == Mode::Starting && token == startToken_) Enter(mode);
  });
}

// Clears half-received requests and downloads, so that bytes from the previous program cannot
// complete one in this program.
void Synthesizer::Enter(Mode mode) {
  mode_ = mode;
  requestStep_ = 0;
  step_ = MonitorStep::Idle;
  data_.clear();
  if (mode == Mode::BootstrapLoader) {
    probed_ = initLoaded_ = inFile_ = false;
    fileHeader_.clear();
    filePayload_.clear();
  }
  receiver_.SetBitPeriod(mode == Mode::NormalProgram ? kNormalBitPeriod : kBootBitPeriod);
  if (mode == Mode::RequestWindow) {
    // Leaving the window on a request does not change the generation, so this event still fires
    // and must check the mode.
    At(clock_.Now() + kRequestWindow, [this] {
      if (mode_ == Mode::RequestWindow) StartLater(Mode::NormalProgram, kNormalStart);
    });
  }
}

void Synthesizer::Transmit(uint8_t byte) {
  // The rate is fixed at the call, so a queued reply keeps it even if the program changes before
  // it leaves.
  const uint32_t period = BitPeriod();
  if (options_.faults.silent || unplugged_ || period == 0) return;
  // A frame lasts 10 bit times. Of two replies made at the same clock, the second starts when the
  // first ends.
  const uint64_t start = std::max(clock_.Now() + kReplyDelay, txFree_);
  txFree_ = start + uint64_t{period} * 10;
  At(start, [this, byte, period] {
    // The unplug fault may have struck since the byte was queued.
    if (unplugged_) return;
    ++bytesSent_;
    uint8_t out = byte;
    if (LineFault(options_.faults.sent, bytesSent_, out)) return;
    send_(out, period);
  });
}

void Synthesizer::Received(uint8_t byte, bool framingError, uint64_t /*clock*/) {
  if (unplugged_) return;
  ++bytesReceived_;
  const Faults& faults = options_.faults;
  // With unplugAtByte 5, the fifth byte and all later ones are lost, in both directions, until
  // PowerOn. Bytes lost to line faults count towards the five.
  if (faults.unplugAtByte && bytesReceived_ >= *faults.unplugAtByte) {
    unplugged_ = true;
    return;
  }
  if (LineFault(faults.received, bytesReceived_, byte)) return;
  if (framingError) {
    ++framingErrors_;
    return;
  }
  switch (mode_) {
    case Mode::NormalProgram: NormalProgramByte(byte); break;
    case Mode::RequestWindow: WindowByte(byte); break;
    case Mode::BootstrapLoader: LoaderByte(byte); break;
    case Mode::BootMonitor: MonitorByte(byte); break;
    default: break;
  }
}

// Recognizes 01h, 02h and a letter, holding its progress in requestStep_. A wrong third byte is
// looked at again as a possible start, so 01 02 01 02 'B' still yields Monitor.
Synthesizer::Request Synthesizer::ParseRequest(uint8_t byte) {
  if (requestStep_ == 2) {
    requestStep_ = 0;
    switch (byte) {
      case 'B': return Request::Monitor;
      case 'N': return Request::Normal;
      case 'D': return Request::Download;
      default: break;
    }
  }
  if (byte == 0x01)
    requestStep_ = 1;
  else if (byte == 0x02 && requestStep_ == 1)
    requestStep_ = 2;
  else
    requestStep_ = 0;
  return Request::None;
}

void Synthesizer::NormalProgramByte(uint8_t byte) {
  if (ParseRequest(byte) != Request::Monitor) return;
  latched_ = true;
  Transmit(kMonitorReady);
  // The confirmation leaves at this program's rate before the monitor takes the line.
  const uint64_t now = clock_.Now();
  // Waits out the confirmation, if one was queued. The maximum keeps the unsigned difference from
  // wrapping when txFree_ is already past, as when the model is silent.
  StartLater(Mode::BootMonitor, std::max(txFree_, now) - now + kMonitorStart);
}

void Synthesizer::WindowByte(uint8_t byte) {
  switch (ParseRequest(byte)) {
    case Request::Monitor:
      latched_ = true;
      // The window and the monitor share the boot rate, so the monitor takes over at once, without
      // a start delay.
      Enter(Mode::BootMonitor);
      Transmit(kMonitorReady);
      break;
    case Request::Normal:
      StartLater(Mode::NormalProgram, kNormalStart);
      break;
    default:
      break;
  }
}

void Synthesizer::LoaderByte(uint8_t byte) {
  static constexpr uint8_t kMagic[] = {'V', 'X', 'B'};
  if (inFile_) {
    // The byte after the last payload byte is the checksum; with length 0 it follows the header
    // directly.
    if (filePayload_.size() < fileLength_) {
      filePayload_.push_back(byte);
      return;
    }
    // An intact file adds up to 0 modulo 256 with its checksum byte included.
    uint8_t sum = byte;
    for (uint8_t b : filePayload_) sum = static_cast<uint8_t>(sum + b);
    inFile_ = false;
    const auto kind = static_cast<BootFileKind>(fileHeader_[3]);
    fileHeader_.clear();
    filePayload_.clear();
    if (sum != 0) {
      ++bootFilesRejected_;
    } else if (kind == BootFileKind::Init) {
      initLoaded_ = true;
    } else if (initLoaded_) {
      ++monitorsLoaded_;
      StartLater(Mode::BootMonitor, kMonitorStart);
    } else {
      ++bootFilesRejected_;  // a monitor needs the memory set up by an init file first
    }
    return;
  }
  // Only a probe while no header byte is held; later the same value is taken as part of the file.
  if (byte == 'a' && fileHeader_.empty()) {
    probed_ = true;
    Transmit(kBootstrapReady);
    return;
  }
  if (!probed_) return;
  const size_t pos = fileHeader_.size();
  if (pos < sizeof kMagic) {
    if (byte == kMagic[pos]) {
      fileHeader_.push_back(byte);
    } else {
      fileHeader_.clear();
      // A mismatch may itself be the first letter: 'V' 'V' 'X' 'B' is still recognized from the
      // second 'V'.
      if (byte == kMagic[0]) fileHeader_.push_back(byte);
    }
    return;
  }
  fileHeader_.push_back(byte);
  if (fileHeader_.size() < 8) return;
  const uint8_t kind = fileHeader_[3];
  fileLength_ = static_cast<uint32_t>(fileHeader_[4]) | (static_cast<uint32_t>(fileHeader_[5]) << 8) |
                (static_cast<uint32_t>(fileHeader_[6]) << 16) |
                (static_cast<uint32_t>(fileHeader_[7]) << 24);
  const bool knownKind = kind == static_cast<uint8_t>(BootFileKind::Init) ||
                         kind == static_cast<uint8_t>(BootFileKind::Monitor);
  // Checked before the reserve below, so a garbled length cannot ask for up to 4 GiB.
  if (!knownKind || fileLength_ > kBootFileCapacity) {
    ++bootFilesRejected_;
    fileHeader_.clear();
    return;
  }
  inFile_ = true;
  filePayload_.clear();
  filePayload_.reserve(fileLength_);
}

void Synthesizer::MonitorByte(uint8_t byte) {
  // Bytes that arrive while the flash is busy are dropped, not queued.
  if (programming_) return;
  switch (step_) {
    case MonitorStep::Idle:
      switch (ParseRequest(byte)) {
        case Request::Monitor:
          latched_ = true;
          Transmit(kMonitorReady);
          break;
        case Request::Normal:
          latched_ = false;
          StartLater(Mode::NormalProgram, kNormalStart);
          break;
        case Request::Download:
          header_.clear();
          step_ = MonitorStep::Header;
          break;
        case Request::None:
          break;
      }
      break;
    case MonitorStep::Header:
      header_.push_back(byte);
      if (header_.size() == 5) HeaderComplete();
      break;
    case MonitorStep::Data:
      data_.push_back(byte);
      // HeaderComplete enters Data and Discard only with remaining_ above 0, so the decrement
      // cannot wrap.
      if (--remaining_ == 0) StartProgramming();
      break;
    case MonitorStep::Discard:
      if (--remaining_ == 0) step_ = MonitorStep::Idle;
      break;
  }
}

// The header is a 4-byte size, low byte first, then the module index.
void Synthesizer::HeaderComplete() {
  size_ = static_cast<uint32_t>(header_[0]) | (static_cast<uint32_t>(header_[1]) << 8) |
          (static_cast<uint32_t>(header_[2]) << 16) | (static_cast<uint32_t>(header_[3]) << 24);
  index_ = header_[4];
  remaining_ = size_;
  if (index_ >= kModuleCount || size_ > kModuleCapacity) {
    // A refused download still has its bytes counted off, otherwise they would be read as
    // requests. No reply is sent.
    step_ = size_ ? MonitorStep::Discard : MonitorStep::Idle;
    return;
  }
  data_.clear();
  data_.reserve(size_);
  if (size_ == 0)
    StartProgramming();
  else
    step_ = MonitorStep::Data;
}

namespace {
// Rounds up to whole sectors, with at least one: size 0 costs one sector, kSectorSize + 1 costs
// two.
uint64_t EraseClocks(uint32_t size) {
  const uint64_t sectors = std::max<uint64_t>(1, (uint64_t{size} + kSectorSize - 1) / kSectorSize);
  return sectors * kEraseClocksPerSector;
}
}  // namespace

void Synthesizer::StartProgramming() {
  step_ = MonitorStep::Idle;
  programming_ = true;
  programStart_ = clock_.Now();
  // Emptied at once, so a reset during the erase finds the module blank. The new bytes wait in
  // data_ until programming ends.
  flash_[index_].clear();
  FlashChanged(index_);
  // programming_ then stays set, and the monitor deaf, until a reset or power change.
  if (options_.faults.flashNeverFinishes) return;
  At(programStart_ + EraseClocks(size_) + uint64_t{size_} * kProgramClocksPerByte,
     [this] { FinishProgramming(); });
}

void Synthesizer::FinishProgramming() {
  programming_ = false;
  flash_[index_] = std::move(data_);
  data_.clear();
  ++modulesProgrammed_;
  FlashChanged(index_);
  Transmit(kFlashDone);
}

// A reset in the middle of programming leaves the bytes programmed so far.
void Synthesizer::KeepPartialModule() {
  // Up to the end of the erase the module stays empty. After it, one byte is kept for each full
  // kProgramClocksPerByte: ten such times into a 100-byte module keep its first 10 bytes.
  const uint64_t elapsed = clock_.Now() - programStart_;
  const uint64_t erase = EraseClocks(size_);
  if (options_.faults.flashNeverFinishes || elapsed <= erase) return;
  const uint64_t done = std::min<uint64_t>(data_.size(), (elapsed - erase) / kProgramClocksPerByte);
  flash_[index_].assign(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(done));
  data_.clear();
  FlashChanged(index_);
}

// Builds what LoaderByte parses. A 300-byte payload has length bytes 2C 01 00 00 and makes a file
// of 309 bytes.
std::vector<uint8_t> BootFile(BootFileKind kind, const std::vector<uint8_t>& payload) {
  const auto length = static_cast<uint32_t>(payload.size());
  std::vector<uint8_t> file(8 + payload.size() + 1);
  file[0] = 'V';
  file[1] = 'X';
  file[2] = 'B';
  file[3] = static_cast<uint8_t>(kind);
  for (int i = 0; i < 4; ++i) file[4 + i] = static_cast<uint8_t>(length >> (8 * i));
  uint8_t sum = 0;
  for (size_t i = 0; i < payload.size(); ++i) {
    file[8 + i] = payload[i];
    sum = static_cast<uint8_t>(sum + payload[i]);
  }
  file.back() = static_cast<uint8_t>(0x100 - sum);
  return file;
}

}  // namespace synthesizer
