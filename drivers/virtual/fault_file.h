// The virtual unit's faults as a small text file in its state folder (faults.txt), read at
// power-on so that every front end, test and script can set them. One fault a line, a name
// and then pairs of a key and a value; '#' starts a comment:
//
//   seed 7                                   for the faults drawn at random
//   synthesizer-silent                       the synthesizer never sends a byte
//   lose-to-synthesizer every 5 | rate 0.01  bytes the controller sends it lost (counted from 1)
//   corrupt-to-synthesizer every 5 | rate P  ... arriving changed
//   lose-from-synthesizer / corrupt-from-synthesizer   the same for what it sends back
//   flash-never-finishes                     programming a module never ends
//   serial-cable-loose at-byte N             the serial line breaks at the Nth byte to it
//   slow-synthesizer-start ms N              every start after a reset takes N ms longer
//   eeprom-write-protected                   the EEPROM acknowledges writes and keeps its bytes
//   eeprom-never-acknowledges                the EEPROM answers nothing, at power-on too
//   i2c-bus-stuck                            every byte on the two-wire bus is a bus error
//   usb-unplug at-ms N | at-request N [code C] [after-bytes B] [replug-after-ms M]
//                                            the USB cable pulled (the unit loses its power)
//                                            N ms after power-on, or at the Nth driver request
//                                            (of those with request code C, if given) once B
//                                            bytes of its data went out (or after it, when it
//                                            has fewer); plugged back M ms later, or never
//   endpoint-stall endpoint out2             the endpoint answers every packet with a stall
//   endpoint-nak endpoint in6                ... with a NAK, for ever
//   controller-hang at-ms N | at-request N   the 8051 stops executing until the next power-on
#pragma once

#include <cstdint>
#include <filesystem>
#include <istream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "emulator/ezusb/usb_host.h"
#include "emulator/synthesizer/synthesizer.h"

namespace virtualunit {

// The host engine's transfers and endpoint faults, under the names the unit's callers use.
using Transfer = ezusb::Transfer;
using EndpointFault = ezusb::EndpointFault;

struct UsbUnplug {
  std::optional<uint64_t> atMs;
  std::optional<uint64_t> atRequest;  // counting from 1
  std::optional<uint8_t> code;        // counting only vendor requests with this code
  uint64_t afterBytes = 0;            // of that request's data stage
  std::optional<uint64_t> replugAfterMs;
};

struct FaultPlan {
  uint64_t seed = 1;
  synthesizer::Faults synthesizer;
  bool eepromWriteProtected = false;
  bool eepromNeverAcknowledges = false;
  bool i2cBusStuck = false;
  std::optional<UsbUnplug> unplug;
  std::vector<EndpointFault> endpoints;
  std::optional<uint64_t> hangAtMs;
  std::optional<uint64_t> hangAtRequest;
};

// One line of the file, as written.
struct FaultLine {
  std::string name;
  std::vector<std::pair<std::string, std::string>> values;
  std::string Format() const;
};

inline constexpr const char* kFaultFile = "faults.txt";

// The names a fault file knows, each with the keys it takes, for help texts.
std::vector<std::pair<std::string, std::string>> FaultNames();
bool IsFaultName(const std::string& name);

// Reads the lines; false with "FILE:LINE: what is wrong" in error. Every line is checked
// against what its fault takes.
bool ParseFaultLines(std::istream& in, const std::string& fileName, std::vector<FaultLine>& lines,
                     std::string& error);
// The plan the lines give; the lines must have been parsed.
FaultPlan PlanFrom(const std::vector<FaultLine>& lines);
// Checks one line given as words (a name, then keys and values), as the tool takes them.
bool LineFromWords(const std::vector<std::string>& words, FaultLine& line, std::string& error);

// The folder's fault file: no file is no fault. False with the message in error when it
// cannot be read or does not parse.
bool ReadFaultFile(const std::filesystem::path& folder, std::vector<FaultLine>& lines,
                   std::string& error);

}  // namespace virtualunit
