/*
 * Turns observer callbacks into two independent outputs: binary usbmon events in a capture file,
 * and decoded text lines on a stream. TransferStarted and TransferEnded both go through Write,
 * which builds one event and does nothing while no capture is open; RequestDone formats with
 * Describe and does nothing without a stream. One mutex covers the writing of both outputs and
 * Close. OpenPcap takes no lock, so it has to finish before transfers are reported from another
 * thread. Errors while writing surface only in Close's result.
 */
#include "app/cli/traffic_trace.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "device/channel.h"
#include "platform/clock.h"

namespace {

// The Linux usbmon event header of DLT_USB_LINUX_MMAPPED, in the host's byte order.
constexpr std::size_t kHeaderSize = 64;
constexpr int kInProgress = -115;  // -EINPROGRESS: a submission
constexpr int kFailed = -71;       // -EPROTO: the transfer did not go through
constexpr std::uint8_t kControl = 2;
constexpr std::uint8_t kInterrupt = 1;
constexpr std::uint16_t kBus = 1;
constexpr std::uint8_t kDevice = 2;
constexpr std::size_t kShownBytes = 8;

// Copies the value in host byte order; memcpy allows any offset, aligned or not. The caller must
// make sure that at + sizeof(T) lies within bytes.
template <typename T>
void Put(std::vector<std::uint8_t>& bytes, std::size_t at, T value) {
  std::memcpy(bytes.data() + at, &value, sizeof value);
}

// Each byte brings its own leading space, so byte holds a space, two digits and the terminator.
// Ten bytes give the first eight and then " ...".
std::string Hex(const std::uint8_t* data, std::size_t count) {
  std::string text;
  char byte[4];
  for (std::size_t i = 0; i < count && i < kShownBytes; ++i) {
    std::snprintf(byte, sizeof byte, " %02x", data[i]);
    text += byte;
  }
  if (count > kShownBytes) text += " ...";
  return text;
}

const char* PipeName(std::uint32_t pipe) {
  switch (pipe) {
    case DataPipe: return "DataPipe";
    case CommandPipe: return "CommandPipe";
    case PollPipe: return "PollPipe";
    case ReplyPipe: return "ReplyPipe";
    default: return "pipe";
  }
}

}  // namespace

// The result of Close is lost here; a caller that must know whether the capture is complete calls
// Close itself first.
TrafficTrace::~TrafficTrace() { Close(); }

bool TrafficTrace::OpenPcap(const std::string& fileName, std::string& error) {
  // A dead handle has no device behind it; it only supplies the link type and snapshot length that
  // the dump file's header needs.
  pcap_ = pcap_open_dead(DLT_USB_LINUX_MMAPPED, 65535);
  if (pcap_ == nullptr) {
    error = "libpcap cannot make a usbmon capture";
    return false;
  }
  dumper_ = pcap_dump_open(pcap_, fileName.c_str());
  if (dumper_ == nullptr) {
    // The error text lives in the handle, so it is copied before pcap_close frees it.
    error = pcap_geterr(pcap_);
    pcap_close(pcap_);
    pcap_ = nullptr;
    return false;
  }
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  // Ties the platform's clock to the wall clock once, so later events need only the former. With
  // the wall at 1000 s and the platform's clock at 5 s the base is 995 s, and an event at 7 s is
  // stamped 1002 s.
  wallBaseUs_ = std::chrono::duration_cast<std::chrono::microseconds>(now).count() -
                static_cast<std::int64_t>(platform::NowNs() / 1000);
  return true;
}

// May be called again: with no dumper left it returns true. The dumper is closed before the handle
// it was opened from, and clearing both pointers makes later calls of Write return early.
bool TrafficTrace::Close() {
  std::lock_guard<std::mutex> hold(lock_);
  bool ok = true;
  if (dumper_) {
    // A write that failed earlier (a full disk) has dropped its buffer by now: the flush
    // alone would report the rest as written.
    ok = pcap_dump_flush(dumper_) == 0 && !std::ferror(pcap_dump_file(dumper_));
    pcap_dump_close(dumper_);
    dumper_ = nullptr;
  }
  if (pcap_) pcap_close(pcap_);
  pcap_ = nullptr;
  return ok;
}

void TrafficTrace::Write(const drivers::TransferRecord& transfer, bool ended) {
  std::lock_guard<std::mutex> hold(lock_);
  if (dumper_ == nullptr) return;
  // A control transfer has its direction in the setup packet; for the others it is the top bit of
  // the endpoint address.
  const bool in = transfer.control ? transfer.setup.ToHost() : (transfer.endpoint & 0x80) != 0;
  // Data travels with the submission going out and with the completion coming in.
  const bool carries = ended ? (in && transfer.ok) : !in;
  // The length field is what was asked for on submission and what was moved on completion, whether
  // or not bytes follow. An IN transfer of 64 bytes that returns 10 gives an 'S' event with length
  // 64 and nothing captured, then a 'C' event with length 10 and 10 bytes captured.
  const std::uint32_t dataLength = ended ? transfer.moved : transfer.length;
  const std::uint32_t captured = carries ? dataLength : 0;
  // Zero-filled, so header fields not set below read as 0, as do the data bytes when the transfer
  // has no data pointer.
  std::vector<std::uint8_t> event(kHeaderSize + captured, 0);
  Put<std::uint64_t>(event, 0, transfer.id);
  event[8] = ended ? 'C' : 'S';
  // Whatever is not a control transfer is recorded as an interrupt transfer.
  event[9] = transfer.control ? kControl : kInterrupt;
  event[10] = transfer.control ? (in ? 0x80 : 0x00) : transfer.endpoint;
  event[11] = kDevice;
  Put<std::uint16_t>(event, 12, kBus);
  // 0 says that the setup bytes are valid, which usbmon reports only for the submission of a
  // control transfer; '-' says there are none.
  event[14] = (transfer.control && !ended) ? 0 : '-';
  // 0 says that data follows the header; otherwise the arrow gives the direction of the data that
  // is absent.
  event[15] = carries ? 0 : (in ? '<' : '>');
  // The clock is read under the lock, so events stand in the file in the order of their times as
  // long as that clock does not step back.
  const std::int64_t us = wallBaseUs_ + static_cast<std::int64_t>(platform::NowNs() / 1000);
  Put<std::int64_t>(event, 16, us / 1000000);
  Put<std::int32_t>(event, 24, static_cast<std::int32_t>(us % 1000000));
  Put<std::int32_t>(event, 28, ended ? (transfer.ok ? 0 : kFailed) : kInProgress);
  Put<std::uint32_t>(event, 32, dataLength);
  Put<std::uint32_t>(event, 36, captured);
  if (transfer.control) {
    event[40] = transfer.setup.requestType;
    event[41] = transfer.setup.request;
    Put<std::uint16_t>(event, 42, transfer.setup.value);
    Put<std::uint16_t>(event, 44, transfer.setup.index);
    Put<std::uint16_t>(event, 46, transfer.setup.length);
  } else {
    Put<std::int32_t>(event, 48, 1);  // the interval, in frames
  }
  if (captured && transfer.data) std::memcpy(event.data() + kHeaderSize, transfer.data, captured);
  pcap_pkthdr header{};
  header.ts.tv_sec = static_cast<time_t>(us / 1000000);
  header.ts.tv_usec = static_cast<suseconds_t>(us % 1000000);
  header.caplen = static_cast<bpf_u_int32>(event.size());
  header.len = header.caplen;
  // pcap_dump has the signature of a capture callback, hence the cast, and returns nothing: a
  // failed write is found later through ferror in Close.
  pcap_dump(reinterpret_cast<u_char*>(dumper_), &header, event.data());
}

void TrafficTrace::TransferStarted(const drivers::TransferRecord& transfer) {
  Write(transfer, false);
}

void TrafficTrace::TransferEnded(const drivers::TransferRecord& transfer) {
  Write(transfer, true);
}

// The layout of the input buffer depends on the request code, so a branch is taken only when the
// input is long enough for it; a shorter one falls through to the bare request code. An example of
// the result is "RAM load at 0x1B00 length 3: ok, 3 moved | 01 02 03".
std::string TrafficTrace::Describe(const drivers::RequestRecord& request) {
  char text[160];
  std::string data;
  if (request.code == kIoctlVendorRequest && request.inSize >= sizeof(VendorRequestBlock)) {
    VendorRequestBlock block;
    std::memcpy(&block, request.in, sizeof block);
    std::snprintf(text, sizeof text,
                  "vendor request 0x%02X %s type %u recipient %u value 0x%04X index 0x%04X "
                  "length %lu",
                  block.request, block.direction ? "IN" : "OUT", block.requestType,
                  block.recipient, block.value, block.index,
                  static_cast<unsigned long>(request.outSize));
    const bool in = block.direction != 0;
    // The out buffer serves both directions. Incoming data counts only after success and only up
    // to what was returned; outgoing data is shown even when the request failed.
    if (in && request.ok) data = Hex(request.out, request.returned);
    if (!in) data = Hex(request.out, request.outSize);
  } else if (request.code == kIoctlRamDownload && request.inSize >= 2) {
    // The address comes low byte first: 0x00 0x1B reads as 0x1B00.
    std::snprintf(text, sizeof text, "RAM load at 0x%04X length %lu",
                  request.in[0] | (request.in[1] << 8), static_cast<unsigned long>(request.outSize));
    data = Hex(request.out, request.outSize);
  } else if ((request.code == kIoctlBulkWrite || request.code == kIoctlBulkRead) &&
             request.inSize >= 4) {
    std::uint32_t pipe = 0;
    std::memcpy(&pipe, request.in, 4);
    const bool read = request.code == kIoctlBulkRead;
    std::snprintf(text, sizeof text, "pipe %u (%s) %s length %lu", pipe, PipeName(pipe),
                  read ? "read IN" : "write OUT", static_cast<unsigned long>(request.outSize));
    data = read ? (request.ok ? Hex(request.out, request.returned) : std::string())
                : Hex(request.out, request.outSize);
  } else {
    std::snprintf(text, sizeof text, "request 0x%08lX", static_cast<unsigned long>(request.code));
  }
  std::string line = text;
  line += request.ok ? ": ok, " + std::to_string(request.returned) + " moved" : ": FAILED";
  if (!data.empty()) line += " |" + data;
  return line;
}

void TrafficTrace::RequestDone(const drivers::RequestRecord& request) {
  if (requests_ == nullptr) return;
  // Formatted before the lock is taken, so transfers being written do not wait for it.
  const std::string line = Describe(request);
  std::lock_guard<std::mutex> hold(lock_);
  char time[32];
  std::snprintf(time, sizeof time, "%10.3f ", static_cast<double>(platform::NowNs()) / 1e9);
  *requests_ << time << line << '\n' << std::flush;
}
