// mcs51-bench: machine cycles per wall-clock second of the core and of s51 on the same
// CPU-bound programs, in one run (medians of several runs each, the ratio from runs taken in
// pairs): one without interrupts, one with EA set and a timer interrupting. Each program stops
// by writing 73h to xdata FFFFh.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "emulator/mcs51/core.h"
#include "emulator/mcs51/hex.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Measure {
  uint64_t cycles = 0;        // machine cycles of one run
  uint64_t instructions = 0;  // of one run
  double cyclesPerSecond = 0;
  double instructionsPerSecond = 0;
};

// The machine this runs on is often busy with other work: each figure is the median of
// several runs.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Runs the program to its stop again and again for at least `seconds` of wall-clock time.
bool MeasureCore(mcs51::Variant variant, const std::vector<uint8_t>& image, Measure& out,
                 double seconds) {
  std::vector<uint8_t> code = image, xdata(0x10000, 0);
  mcs51::Core core(variant);
  uint8_t* codeMem = code.data();
  if (variant == mcs51::Variant::EzUsb) {
    xdata = image;
    codeMem = xdata.data();
  }
  core.MapCode(codeMem);
  core.MapXdata(xdata.data());
  bool stopped = false;
  core.HookXdata(0xFFFF, 0xFFFF, nullptr, [&](uint16_t, uint8_t v) {
    if (v == 0x73) {
      stopped = true;
      core.RequestStop();
    }
  });
  const uint64_t limit = uint64_t{20000000000};
  std::vector<double> cycleRates, instructionRates;
  auto start = Clock::now();
  double elapsed = 0;
  do {
    auto runStart = Clock::now();
    core.Reset();
    stopped = false;
    mcs51::StopReason why = core.RunUntil(limit);
    if (why != mcs51::StopReason::StopRequested || !stopped) {
      std::fprintf(stderr, "mcs51-bench: the program did not stop on the core\n");
      return false;
    }
    double wall = std::chrono::duration<double>(Clock::now() - runStart).count();
    out.cycles = core.Clocks() / core.ClocksPerMachineCycle();
    out.instructions = core.Instructions();
    cycleRates.push_back(out.cycles / wall);
    instructionRates.push_back(out.instructions / wall);
    elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  } while (elapsed < seconds || cycleRates.size() < 5);
  out.cyclesPerSecond = Median(cycleRates);
  out.instructionsPerSecond = Median(instructionRates);
  return true;
}

// The decimal number that ends just before (or starts just after) the first `mark` in text.
bool NumberBefore(const std::string& text, const std::string& mark, uint64_t& value) {
  size_t end = text.find(mark);
  if (end == std::string::npos) return false;
  size_t begin = end;
  while (begin > 0 && std::isdigit(static_cast<unsigned char>(text[begin - 1]))) --begin;
  if (begin == end) return false;
  value = std::stoull(text.substr(begin, end - begin));
  return true;
}

bool NumberAfter(const std::string& text, const std::string& mark, uint64_t& value) {
  size_t at = text.find(mark);
  if (at == std::string::npos) return false;
  at += mark.size();
  size_t end = at;
  while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
  if (end == at) return false;
  value = std::stoull(text.substr(at, end - at));
  return true;
}

bool MeasureS51Once(const std::string& s51, const std::string& timeoutTool,
                    const std::string& program, Measure& out) {
  std::string script =
      (std::filesystem::temp_directory_path() / ("mcs51-bench-" + std::to_string(getpid()) + ".cmd"))
          .string();
  FILE* f = std::fopen(script.c_str(), "w");
  if (!f) {
    std::fprintf(stderr, "mcs51-bench: cannot write %s\n", script.c_str());
    return false;
  }
  std::fprintf(f, "file \"%s\"\nrun\nstate\nquit\n", program.c_str());
  std::fclose(f);
  std::string command = timeoutTool + " 300 " + s51 +
                        " -t 8052 -I if=xram[0xffff] -S in=/dev/null,out=/dev/null -C " + script +
                        " < /dev/null 2>&1";
  auto start = Clock::now();
  FILE* p = popen(command.c_str(), "r");
  if (!p) {
    std::fprintf(stderr, "mcs51-bench: cannot start s51\n");
    return false;
  }
  std::string log;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) log.append(buf, n);
  int status = pclose(p);
  std::filesystem::remove(script);
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  uint64_t clocks = 0;
  if (log.find("Program stopped itself") == std::string::npos ||
      !NumberBefore(log, " clks)", clocks)) {
    std::fprintf(stderr, "mcs51-bench: s51 did not reach the stop (status %d):\n%s\n", status,
                 log.c_str());
    return false;
  }
  out.cycles = clocks / 12;
  NumberAfter(log, "Inst= ", out.instructions);
  out.cyclesPerSecond = out.cycles / elapsed;
  out.instructionsPerSecond = out.instructions / elapsed;
  return true;
}

// Rounds of the paired measurement: the core and s51 one after the other, so that both see
// the same load of the machine; the ratio printed is the median of the rounds' ratios.
constexpr int kRounds = 7;

// Measures one program on both variants of the core and on s51 and prints the figures.
bool Report(const char* program, const std::string& s51Path, const std::string& timeoutTool,
            double& ratioOut) {
  std::vector<uint8_t> image(0x10000, 0xFF);
  std::ifstream file(program, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  mcs51::HexResult loaded = mcs51::ParseIntelHex(text.str(), image.data());
  if (!file || !loaded.ok) {
    std::fprintf(stderr, "mcs51-bench: %s: %s\n", program,
                 file ? loaded.error.c_str() : "cannot be read");
    return false;
  }
  Measure plain, ez, s51;
  std::vector<double> ratios, plainRates, plainInstructionRates, s51Rates, s51InstructionRates;
  for (int round = 0; round < kRounds; ++round) {
    if (!MeasureCore(mcs51::Variant::Plain8052, image, plain, 0.3)) return false;
    if (!MeasureS51Once(s51Path, timeoutTool, program, s51)) return false;
    ratios.push_back(plain.cyclesPerSecond / s51.cyclesPerSecond);
    plainRates.push_back(plain.cyclesPerSecond);
    plainInstructionRates.push_back(plain.instructionsPerSecond);
    s51Rates.push_back(s51.cyclesPerSecond);
    s51InstructionRates.push_back(s51.instructionsPerSecond);
  }
  plain.cyclesPerSecond = Median(plainRates);
  plain.instructionsPerSecond = Median(plainInstructionRates);
  s51.cyclesPerSecond = Median(s51Rates);
  s51.instructionsPerSecond = Median(s51InstructionRates);
  if (!MeasureCore(mcs51::Variant::EzUsb, image, ez, 1.0)) return false;

  const double realChip = 6e6;  // 24 MHz, 4 clocks a machine cycle
  std::printf("program: %s\n", program);
  std::printf("  %-22s %12s %14s %12s\n", "", "cycles/run", "M cycles/s", "M instr/s");
  std::printf("  %-22s %12llu %14.1f %12.1f\n", "mcs51 core, 8052", (unsigned long long)plain.cycles,
              plain.cyclesPerSecond / 1e6, plain.instructionsPerSecond / 1e6);
  std::printf("  %-22s %12llu %14.1f %12.1f\n", "mcs51 core, EZ-USB", (unsigned long long)ez.cycles,
              ez.cyclesPerSecond / 1e6, ez.instructionsPerSecond / 1e6);
  std::printf("  %-22s %12llu %14.1f %12.1f\n", "s51 -t 8052", (unsigned long long)s51.cycles,
              s51.cyclesPerSecond / 1e6, s51.instructionsPerSecond / 1e6);
  if (plain.cycles != s51.cycles)
    std::printf("  (the machine cycles of a run differ between the core and s51)\n");
  ratioOut = Median(ratios);
  std::sort(ratios.begin(), ratios.end());
  std::printf("  core (8052) / s51:          %.1f x  (median of %d paired rounds, %.1f to %.1f)\n",
              ratioOut, kRounds, ratios.front(), ratios.back());
  std::printf("  core (EZ-USB) / real chip:  %.1f x  (6 M machine cycles/s)\n", ez.cyclesPerSecond / realChip);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: mcs51-bench PROGRAM.ihx PROGRAM-WITH-INTERRUPTS.ihx S51 TIMEOUT-TOOL\n");
    return 2;
  }
  double without = 0, with = 0;
  if (!Report(argv[1], argv[3], argv[4], without)) return 1;
  if (!Report(argv[2], argv[3], argv[4], with)) return 1;
  std::printf("core (8052) / s51, no interrupts:   %.1f x  (goal 60 x)\n", without);
  std::printf("core (8052) / s51, EA=1 and timer:  %.1f x  (goal 60 x)\n", with);
  return 0;
}
