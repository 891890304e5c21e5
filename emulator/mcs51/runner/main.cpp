// mcs51-run: runs an Intel HEX program on the core, as a plain 8052 or as the EZ-USB's core,
// writing what the program sends on serial port 0 to a file.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "emulator/mcs51/core.h"
#include "emulator/mcs51/hex.h"

namespace {

constexpr uint64_t kDefaultBudget = 1000000000;  // machine cycles

void Usage(FILE* to) {
  std::fprintf(to,
               "usage: mcs51-run [options] PROGRAM.ihx\n"
               "  --variant 8052|ezusb    core to run (default 8052)\n"
               "  --serial-out FILE       write serial port 0 output (modes 0 to 3) to FILE\n"
               "  --stop-at ADDR          stop before executing the code address ADDR\n"
               "  --stop-xdata ADDR       stop after the first MOVX read or write of ADDR\n"
               "  --cycles N              stop after N machine cycles (default %llu)\n"
               "Numbers may be decimal or 0x-prefixed hexadecimal.\n",
               static_cast<unsigned long long>(kDefaultBudget));
}

// Base 0 lets strtoull pick the radix from the prefix, so "0x20" gives 32, "32" gives 32 and
// "010", read as octal, gives 8. On failure out keeps its old value.
bool ParseNumber(const char* text, uint64_t max, uint64_t& out) {
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(text, &end, 0);
  // Each test catches a different bad input: errno a number too large for 64 bits, end == text one
  // with no digits, and *end trailing characters, as in "12x".
  if (errno || end == text || *end != '\0' || v > max) return false;
  out = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  mcs51::Variant variant = mcs51::Variant::Plain8052;
  std::string hexPath, serialPath;
  // -1 stands for "not given" here and in stopXdata; 0 can't, as it is a valid address.
  int stopAt = -1;
  long stopXdata = -1;
  uint64_t budget = kDefaultBudget;

  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Takes the argument after the option and moves i onto it, so the loop doesn't see the value
    // as an option or a program name. Call it once per option; with nothing left it exits with
    // status 2.
    auto value = [&](const char* name) -> const char* {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "mcs51-run: %s needs a value\n", name);
        std::exit(2);
      }
      return argv[++i];
    };
    uint64_t n = 0;
    if (arg == "--help" || arg == "-h") {
      Usage(stdout);
      return 0;
    } else if (arg == "--variant") {
      std::string v = value("--variant");
      if (v == "8052") {
        variant = mcs51::Variant::Plain8052;
      } else if (v == "ezusb") {
        variant = mcs51::Variant::EzUsb;
      } else {
        std::fprintf(stderr, "mcs51-run: unknown variant '%s' (8052 or ezusb)\n", v.c_str());
        return 2;
      }
    } else if (arg == "--serial-out") {
      serialPath = value("--serial-out");
    } else if (arg == "--stop-at") {
      if (!ParseNumber(value("--stop-at"), 0xFFFF, n)) {
        std::fprintf(stderr, "mcs51-run: --stop-at needs an address 0..0xFFFF\n");
        return 2;
      }
      stopAt = static_cast<int>(n);
    } else if (arg == "--stop-xdata") {
      if (!ParseNumber(value("--stop-xdata"), 0xFFFF, n)) {
        std::fprintf(stderr, "mcs51-run: --stop-xdata needs an address 0..0xFFFF\n");
        return 2;
      }
      stopXdata = static_cast<long>(n);
    } else if (arg == "--cycles") {
      // The upper bound keeps the later product of budget and clocks per machine cycle within 64
      // bits, as long as a cycle is at most 16 clocks.
      if (!ParseNumber(value("--cycles"), UINT64_MAX / 16, n) || n == 0) {
        std::fprintf(stderr, "mcs51-run: --cycles needs a positive number\n");
        return 2;
      }
      budget = n;
    } else if (!arg.empty() && arg[0] == '-') {
      std::fprintf(stderr, "mcs51-run: unknown option %s\n", arg.c_str());
      Usage(stderr);
      return 2;
    } else if (hexPath.empty()) {
      hexPath = arg;
    } else {
      std::fprintf(stderr, "mcs51-run: more than one program given\n");
      return 2;
    }
  }
  if (hexPath.empty()) {
    Usage(stderr);
    return 2;
  }

  // The EZ-USB fetches code from the same RAM that MOVX sees; the 8052 has separate spaces.
  std::vector<uint8_t> code(0x10000, 0xFF), xdata(0x10000, 0);
  // With ezusb the image lands in xdata, so bytes the HEX file leaves out are fetched as 0 instead
  // of 0xFF.
  uint8_t* codeMem = variant == mcs51::Variant::EzUsb ? xdata.data() : code.data();
  std::ifstream hexFile(hexPath, std::ios::binary);
  if (!hexFile) {
    std::fprintf(stderr, "mcs51-run: cannot open %s\n", hexPath.c_str());
    return 1;
  }
  std::stringstream hexText;
  hexText << hexFile.rdbuf();
  mcs51::HexResult loaded = mcs51::ParseIntelHex(hexText.str(), codeMem);
  if (!loaded.ok) {
    std::fprintf(stderr, "mcs51-run: %s: %s\n", hexPath.c_str(), loaded.error.c_str());
    return 1;
  }

  // Opened only once the program has loaded, because "wb" empties an existing file: a bad HEX file
  // leaves earlier output alone.
  FILE* serialOut = nullptr;
  if (!serialPath.empty()) {
    serialOut = std::fopen(serialPath.c_str(), "wb");
    if (!serialOut) {
      std::fprintf(stderr, "mcs51-run: cannot write %s: %s\n", serialPath.c_str(),
                   std::strerror(errno));
      return 1;
    }
  }

  mcs51::Core core(variant);
  // The core keeps these pointers and copies nothing, so neither vector may be resized or
  // destroyed while it runs.
  core.MapCode(codeMem);
  core.MapXdata(xdata.data());
  // Bit period and start clock are ignored. With no output file the listener stays set and drops
  // the bytes.
  core.SetSerialListener(0, [serialOut](uint8_t byte, uint32_t, uint64_t) {
    if (serialOut) std::fputc(byte, serialOut);
  });
  std::string xdataHit;
  if (stopXdata >= 0) {
    auto address = static_cast<uint16_t>(stopXdata);
    uint8_t* mem = xdata.data();
    // A hook takes the place of the plain memory access, so each one must do the load or store
    // itself for the program to see normal RAM. xdataHit keeps only the first kind of access, for
    // the report below.
    core.HookXdata(
        address, address,
        [&core, &xdataHit, mem](uint16_t a) {
          if (xdataHit.empty()) xdataHit = "read";
          core.RequestStop();
          return mem[a];
        },
        [&core, &xdataHit, mem](uint16_t a, uint8_t v) {
          if (xdataHit.empty()) xdataHit = "write";
          core.RequestStop();
          mem[a] = v;
        });
  }
  // A negative address sets no mark, so this needs no test for the option.
  core.SetCodeBreakpoint(stopAt);

  // The core counts in clocks and its constructor sets them to 0, so the budget converts straight
  // to an end clock: at 12 clocks a cycle, 1000 cycles end at clock 12000.
  const uint64_t limit = budget * static_cast<uint64_t>(core.ClocksPerMachineCycle());
  mcs51::StopReason why = core.RunUntil(limit);
  if (serialOut) std::fclose(serialOut);

  // Running out of budget or idling still counts as success; only a fault changes the status, to
  // 3, apart from 1 for file errors and 2 for bad usage.
  int status = 0;
  switch (why) {
    case mcs51::StopReason::Breakpoint:
      std::printf("stopped: reached code address 0x%04X\n", core.Pc());
      break;
    // Only the two xdata hooks above request a stop, so xdataHit and stopXdata are both set here.
    case mcs51::StopReason::StopRequested:
      std::printf("stopped: xdata %s of 0x%04lX (next instruction at 0x%04X)\n", xdataHit.c_str(),
                  stopXdata, core.Pc());
      break;
    case mcs51::StopReason::ClockLimit:
      std::printf("stopped: cycle budget of %llu machine cycles used up at 0x%04X\n",
                  static_cast<unsigned long long>(budget), core.Pc());
      break;
    case mcs51::StopReason::Idle:
      std::printf("stopped: the core idles with nothing left to wake it, at 0x%04X\n", core.Pc());
      break;
    case mcs51::StopReason::Fault:
      // The message already ends with the faulting address, which SetFault appends.
      std::printf("stopped: fault: %s\n", core.LastFault().message.c_str());
      status = 3;
      break;
  }
  // The division drops a partly finished machine cycle.
  std::printf("cycles: %llu\n",
              static_cast<unsigned long long>(core.Clocks() / core.ClocksPerMachineCycle()));
  std::printf("instructions: %llu\n", static_cast<unsigned long long>(core.Instructions()));
  return status;
}
