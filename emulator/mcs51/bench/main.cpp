// mcs51-bench: machine cycles per wall-clock second of the core and of s51 on the same
// CPU-bound program, in one run. The program stops by writing 73h to xdata FFFFh.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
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

// Runs the program to its stop again and again for at least a second of wall-clock time.
bool MeasureCore(mcs51::Variant variant, const std::vector<uint8_t>& image, Measure& out) {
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
  int runs = 0;
  uint64_t totalCycles = 0, totalInstructions = 0;
  auto start = Clock::now();
  double elapsed = 0;
  do {
    core.Reset();
    stopped = false;
    mcs51::StopReason why = core.RunUntil(limit);
    if (why != mcs51::StopReason::StopRequested || !stopped) {
      std::fprintf(stderr, "mcs51-bench: the program did not stop on the core\n");
      return false;
    }
    totalCycles += core.Clocks() / core.ClocksPerMachineCycle();
    totalInstructions += core.Instructions();
    ++runs;
    elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  } while (elapsed < 1.0);
  out.cycles = totalCycles / runs;
  out.instructions = totalInstructions / runs;
  out.cyclesPerSecond = totalCycles / elapsed;
  out.instructionsPerSecond = totalInstructions / elapsed;
  return true;
}

bool MeasureS51(const std::string& s51, const std::string& timeoutTool, const std::string& program,
                Measure& out) {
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
  std::smatch m;
  if (log.find("Program stopped itself") == std::string::npos ||
      !std::regex_search(log, m, std::regex(R"(\((\d+) clks\))"))) {
    std::fprintf(stderr, "mcs51-bench: s51 did not reach the stop (status %d):\n%s\n", status,
                 log.c_str());
    return false;
  }
  out.cycles = std::stoull(m[1]) / 12;
  if (std::regex_search(log, m, std::regex(R"(Inst= (\d+))"))) out.instructions = std::stoull(m[1]);
  out.cyclesPerSecond = out.cycles / elapsed;
  out.instructionsPerSecond = out.instructions / elapsed;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: mcs51-bench PROGRAM.ihx S51 TIMEOUT-TOOL\n");
    return 2;
  }
  std::vector<uint8_t> image(0x10000, 0xFF);
  mcs51::HexResult loaded = mcs51::LoadIntelHex(argv[1], image.data());
  if (!loaded.ok) {
    std::fprintf(stderr, "mcs51-bench: %s\n", loaded.error.c_str());
    return 1;
  }
  Measure plain, ez, s51;
  if (!MeasureCore(mcs51::Variant::Plain8052, image, plain)) return 1;
  if (!MeasureCore(mcs51::Variant::EzUsb, image, ez)) return 1;
  if (!MeasureS51(argv[2], argv[3], argv[1], s51)) return 1;

  const double realChip = 6e6;  // 24 MHz, 4 clocks a machine cycle
  std::printf("program: %s\n", argv[1]);
  std::printf("  %-22s %12s %14s %12s\n", "", "cycles/run", "M cycles/s", "M instr/s");
  std::printf("  %-22s %12llu %14.1f %12.1f\n", "mcs51 core, 8052", (unsigned long long)plain.cycles,
              plain.cyclesPerSecond / 1e6, plain.instructionsPerSecond / 1e6);
  std::printf("  %-22s %12llu %14.1f %12.1f\n", "mcs51 core, EZ-USB", (unsigned long long)ez.cycles,
              ez.cyclesPerSecond / 1e6, ez.instructionsPerSecond / 1e6);
  std::printf("  %-22s %12llu %14.1f %12.1f\n", "s51 -t 8052", (unsigned long long)s51.cycles,
              s51.cyclesPerSecond / 1e6, s51.instructionsPerSecond / 1e6);
  std::printf("core (8052) / s51:          %.1f x  (goal 20 x)\n",
              plain.cyclesPerSecond / s51.cyclesPerSecond);
  std::printf("core (EZ-USB) / real chip:  %.1f x  (goal 25 x, 6 M machine cycles/s)\n",
              ez.cyclesPerSecond / realChip);
  std::printf("core (8052) / real chip:    %.1f x\n", plain.cyclesPerSecond / realChip);
  return 0;
}
