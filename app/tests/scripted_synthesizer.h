// A controller and synthesizer stand-in behind the recording driver: it reads what the host
// sends on the data and command pipes and answers polls the way the boot monitor and the
// bootstrap loader would, so that whole exchanges can be checked request by request.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "device/channel.h"
#include "drivers/testing/recording_driver.h"
#include "operations/link_protocol.h"
#include "platform/clock.h"

struct ScriptedSynthesizer {
  bool answersProbe = true;    // the bootstrap loader answers "a" with ":"
  bool answersMonitor = true;  // the boot monitor answers "B" with 0x02
  bool finishesFlash = true;   // "f" once the announced bytes have all arrived
  bool takesBlocks = true;     // false: every block after the header is refused

  std::vector<std::uint8_t> dataBytes;     // everything sent on the data pipe
  std::vector<std::uint8_t> lineCommands;  // everything sent on the command pipe
  std::vector<std::size_t> blockSizes;     // data-pipe transfers of the announced module
  std::vector<std::uint8_t> module;        // the bytes that followed the last header
  std::uint32_t announcedSize = 0;
  int announcedIndex = -1;

  // A byte the synthesizer sends unasked: the next poll that finds no earlier one returns it.
  void SendUnasked(std::uint8_t byte) { replies_.push_back(byte); }

  testdrivers::Answer Answer() {
    return [this](const testdrivers::DeviceEvent& request, std::uint8_t* out, DWORD* returned) {
      if (request.code == kIoctlBulkWrite && request.input[0] == DataPipe) {
        if (!takesBlocks && headerSeen_ && request.outSize > 1) return FALSE;
        if (remaining_ > 0) blockSizes.push_back(request.outSize);
        for (DWORD i = 0; i < request.outSize; ++i) Take(out[i]);
      } else if (request.code == kIoctlBulkWrite && request.input[0] == CommandPipe) {
        lineCommands.push_back(out[0]);
        if (out[0] == ClearReceive || out[0] == ResetSynthesizer || out[0] == LeaveBootMonitor)
          replies_.clear();
      } else if (request.code == kIoctlBulkRead && request.input[0] == ReplyPipe) {
        *returned = 1;
        out[0] = 0xFF;
        if (!replies_.empty()) {
          out[0] = replies_.front();
          replies_.pop_front();
        }
        return TRUE;
      }
      return testdrivers::AcceptAll(request, out, returned);
    };
  }

 private:
  void Take(std::uint8_t byte) {
    dataBytes.push_back(byte);
    if (remaining_ > 0) {
      module.push_back(byte);
      if (--remaining_ == 0 && finishesFlash) replies_.push_back(FlashDone);
      return;
    }
    if (headerBytes_ > 0) {
      header_.push_back(byte);
      if (--headerBytes_ == 0) {
        announcedSize = header_[0] | (header_[1] << 8) | (header_[2] << 16) |
                        (static_cast<std::uint32_t>(header_[3]) << 24);
        announcedIndex = header_[4];
        module.clear();
        remaining_ = announcedSize;
        headerSeen_ = true;
        if (remaining_ == 0 && finishesFlash) replies_.push_back(FlashDone);
      }
      return;
    }
    const std::size_t n = dataBytes.size();
    if (byte == BootstrapProbe && answersProbe) replies_.push_back(BootstrapReady);
    if (n >= 3 && dataBytes[n - 3] == 0x01 && dataBytes[n - 2] == 0x02) {
      if (byte == MonitorRequest && answersMonitor) replies_.push_back(MonitorReady);
      if (byte == DownloadHeader) {
        headerBytes_ = 5;
        header_.clear();
      }
    }
  }

  std::deque<std::uint8_t> replies_;
  std::vector<std::uint8_t> header_;
  int headerBytes_ = 0;
  std::uint32_t remaining_ = 0;
  bool headerSeen_ = false;
};
