// The run's USB traffic as a pcap file in the Linux usbmon format (what Wireshark reads from
// a usbmon capture), and each driver request decoded as a line of text (-vv).
#pragma once

#include <pcap/pcap.h>

#include <cstdint>
#include <mutex>
#include <ostream>
#include <string>

#include "drivers/common/ezusb_file.h"

class TrafficTrace : public drivers::TrafficObserver {
 public:
  TrafficTrace() = default;
  ~TrafficTrace() override;
  TrafficTrace(const TrafficTrace&) = delete;
  TrafficTrace& operator=(const TrafficTrace&) = delete;

  // Starts the pcap file; false with the reason in error when it cannot be written.
  bool OpenPcap(const std::string& fileName, std::string& error);
  // Decoded requests go to out (nullptr: none).
  void PrintRequests(std::ostream* out) { requests_ = out; }
  // Ends the pcap file, flushed; false when some of it could not be written.
  bool Close();

  void TransferStarted(const drivers::TransferRecord& transfer) override;
  void TransferEnded(const drivers::TransferRecord& transfer) override;
  void RequestDone(const drivers::RequestRecord& request) override;

  // One request as a line of text, without its end of line.
  static std::string Describe(const drivers::RequestRecord& request);

 private:
  void Write(const drivers::TransferRecord& transfer, bool ended);

  std::mutex lock_;
  pcap_t* pcap_ = nullptr;
  pcap_dumper_t* dumper_ = nullptr;
  std::int64_t wallBaseUs_ = 0;  // the wall clock when the platform's clock read 0
  std::ostream* requests_ = nullptr;
};
