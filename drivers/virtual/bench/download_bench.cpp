// Not a test: what a module download costs in wall time for each second of unit time, in fast
// (virtual) time, with the controller skipping its idle loops and without, in the same run.
// The utility's whole "Update Flash" of a 512 KiB module on a virtual unit. Also: how many
// processors the run keeps busy, and the same on a machine whose every processor is busy.
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/iic_dialog.h"
#include "drivers/testing/current_folder.h"
#include "drivers/virtual/virtual_unit.h"
#include "platform/clock.h"
#include "platform/scripted_front_end.h"
#include "platform/testing.h"

namespace {

double Seconds(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Other work on every processor while it lives: another program with one busy loop a
// processor, in a session of its own as a program started elsewhere is (where the kernel
// shares processors between sessions first, as Linux does by default, that program as a whole
// weighs as much as this one), or in this session (each loop weighs as much as one of this
// program's threads). The loops end when this is destroyed, when this process dies, and after
// kLoadBoundSeconds in any case.
class BusyMachine {
 public:
  static constexpr int kLoadBoundSeconds = 600;

  BusyMachine(int processors, bool ownSession) {
    const pid_t parent = getpid();
    leader_ = fork();
    if (leader_ < 0) {
      std::perror("fork");
      return;
    }
    if (leader_ == 0) {
      if (ownSession) {
        setsid();
      } else {
        setpgid(0, 0);
      }
      Bind(parent);
      const pid_t self = getpid();
      for (int i = 1; i < processors; ++i) {
        if (fork() == 0) {
          Bind(self);
          Spin();
        }
      }
      Spin();
    }
    loops_ = processors;
    // Let the loops spread over the processors before anything is measured.
    usleep(200000);
  }
  ~BusyMachine() {
    if (leader_ <= 0) return;
    kill(-leader_, SIGKILL);  // the leader's whole group
    waitpid(leader_, nullptr, 0);
    // The leader's loops are not this process's children: wait until none is left.
    for (int i = 0; i < 5000 && kill(-leader_, 0) == 0; ++i) usleep(1000);
  }
  BusyMachine(const BusyMachine&) = delete;
  BusyMachine& operator=(const BusyMachine&) = delete;

  int Loops() const { return loops_; }

 private:
  // Dies with its parent, and may run on every processor of the machine whatever this process
  // was limited to.
  static void Bind(pid_t parent) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(0);  // the parent died before the line above
    cpu_set_t all;
    CPU_ZERO(&all);
    for (long cpu = 0; cpu < sysconf(_SC_NPROCESSORS_ONLN) && cpu < CPU_SETSIZE; ++cpu) CPU_SET(cpu, &all);
    sched_setaffinity(0, sizeof all, &all);
  }
  [[noreturn]] static void Spin() {
    const double until = Seconds(CLOCK_MONOTONIC) + kLoadBoundSeconds;
    volatile unsigned sink = 0;
    for (;;) {
      for (int i = 0; i < 1000000; ++i) sink = sink + 1;
      if (Seconds(CLOCK_MONOTONIC) > until) _exit(0);
    }
  }

  pid_t leader_ = -1;
  int loops_ = 0;
};

struct Figures {
  double wallSeconds = 0;
  double cpuSeconds = 0;  // of this process, all its threads
  double unitSeconds = 0;
  double skipped = 0;  // the share of unit time skipped
  // Not noisy, unlike the wall time: what the run cost per byte of the module.
  double eventsPerByte = 0;     // the core's events
  double looksPerByte = 0;      // the core's looks for an idle loop
  double knownSkipsPerByte = 0;  // skips of a known loop, without a look
  double handOversPerByte = 0;  // of the baton between the host's threads
  double kernelWakesPerByte = 0;
  std::uint64_t processorMoves = 0;  // of the host's threads, off a processor other work kept busy
  bool ok = false;
};

Figures Download(bool idleSkip, const std::vector<uint8_t>& module) {
  testdrivers::FreshCurrentFolder folder;
  {
    std::ofstream file("vxuuseng.bin", std::ios::binary);
    file.write(reinterpret_cast<const char*>(module.data()), static_cast<std::streamsize>(module.size()));
  }
  Figures f;
  const auto start = std::chrono::steady_clock::now();
  const double cpuStart = Seconds(CLOCK_PROCESS_CPUTIME_ID);
  {
    platform::VirtualTime time;
    virtualunit::UnitOptions options;
    options.idleSkip = idleSkip;
    auto unit = std::make_shared<virtualunit::VirtualUnit>(options);
    virtualunit::AttachVirtualUnit(unit);
    platform::ScriptedFrontEnd user;
    user.CheckFlash().Type("vxuuseng.bin").PressDownLoad().AnswerNo();
    platform::SetFrontEnd(&user);
    RunUpdateDialog(nullptr);
    platform::SetFrontEnd(nullptr);
    unit->WithChip([&f, &module](ezusb::Chip& chip, eeprom::Eeprom*) {
      f.unitSeconds = static_cast<double>(chip.Now()) / ezusb::kClockHz;
      f.skipped = static_cast<double>(chip.Cpu().SkippedClocks()) / static_cast<double>(chip.Now());
      f.eventsPerByte = static_cast<double>(chip.Cpu().EventsRun()) / static_cast<double>(module.size());
      f.looksPerByte = static_cast<double>(chip.Cpu().IdleLooks()) / static_cast<double>(module.size());
      f.knownSkipsPerByte =
          static_cast<double>(chip.Cpu().KnownLoopSkips()) / static_cast<double>(module.size());
    });
    f.ok = unit->WithSynthesizer([&](synthesizer::Synthesizer& s) { return s.Module(1) == module; });
    virtualunit::DetachVirtualUnit();
  }
  f.wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  f.cpuSeconds = Seconds(CLOCK_PROCESS_CPUTIME_ID) - cpuStart;
  const platform::testing::SchedulerCounts counts = platform::testing::VirtualTimeCounts();
  f.handOversPerByte = static_cast<double>(counts.handOvers) / static_cast<double>(module.size());
  f.kernelWakesPerByte = static_cast<double>(counts.kernelWakes) / static_cast<double>(module.size());
  f.processorMoves = counts.processorMoves;
  return f;
}

void PrintCounts(const Figures& f) {
  std::printf("    per byte: %.3f events, %.3f looks for idle loops, %.3f skips of a known loop, "
              "%.4f hand-overs of the baton, %.5f of them with a kernel wake; %llu moves to another "
              "processor\n",
              f.eventsPerByte, f.looksPerByte, f.knownSkipsPerByte, f.handOversPerByte,
              f.kernelWakesPerByte, static_cast<unsigned long long>(f.processorMoves));
}

double MsPerUnitSecond(const Figures& f) { return f.wallSeconds * 1000 / f.unitSeconds; }
double ProcessorsUsed(const Figures& f) { return f.cpuSeconds / f.wallSeconds; }

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// "download-bench on" or "off" runs that one alone (for a profiler) and prints its figures;
// "loaded" after it runs it beside a busy loop on every processor in a session of their own,
// "loaded-same-session" in this one; a count runs it so many times and prints the medians.
int Single(int argc, char** argv, const std::vector<uint8_t>& module) {
  const bool idleSkip = std::string(argv[1]) == "on";
  bool loaded = false, ownSession = true;
  int runs = 1;
  for (int i = 2; i < argc; ++i) {
    if (std::string(argv[i]) == "loaded" || std::string(argv[i]) == "loaded-same-session") {
      loaded = true;
      ownSession = std::string(argv[i]) == "loaded";
    } else if (std::atoi(argv[i]) > 0) {
      runs = std::atoi(argv[i]);
    } else {
      std::fprintf(stderr, "usage: download-bench [on|off [loaded|loaded-same-session] [runs]]\n");
      return 2;
    }
  }
  std::unique_ptr<BusyMachine> load;
  if (loaded) {
    load = std::make_unique<BusyMachine>(static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)), ownSession);
    std::printf("beside %d busy loops in %s session\n", load->Loops(), ownSession ? "their own" : "this");
  }
  std::vector<double> ms, processors;
  bool ok = true;
  for (int run = 0; run < runs; ++run) {
    const Figures one = Download(idleSkip, module);
    ok = ok && one.ok;
    ms.push_back(MsPerUnitSecond(one));
    processors.push_back(ProcessorsUsed(one));
    std::printf("%s: %.2f s of wall time, %.1f s of unit time, %.3f ms a unit second (%.1f%% skipped), "
                "%.2f processors used\n",
                argv[1], one.wallSeconds, one.unitSeconds, ms.back(), one.skipped * 100,
                processors.back());
    if (run == 0) PrintCounts(one);
  }
  if (runs > 1) {
    std::printf("median of %d: %.3f ms a unit second (%.3f to %.3f), %.2f processors used\n", runs,
                Median(ms), *std::min_element(ms.begin(), ms.end()),
                *std::max_element(ms.begin(), ms.end()), Median(processors));
  }
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<uint8_t> module(512 * 1024);
  for (size_t i = 0; i < module.size(); ++i) module[i] = static_cast<uint8_t>(i * 13 + 5);
  if (argc >= 2) return Single(argc, argv, module);
  const Figures on = Download(true, module);
  const Figures off = Download(false, module);
  if (!on.ok || !off.ok) {
    std::fprintf(stderr, "the module did not reach the synthesizer's flash\n");
    return 1;
  }
  const double onMs = MsPerUnitSecond(on);
  const double offMs = MsPerUnitSecond(off);
  std::printf("512 KiB module download in fast time, %.1f s of unit time:\n", on.unitSeconds);
  std::printf("  idle skipping on:  %.2f s of wall time, %.3f ms a unit second (%.1f%% skipped), "
              "%.2f processors used\n",
              on.wallSeconds, onMs, on.skipped * 100, ProcessorsUsed(on));
  PrintCounts(on);
  std::printf("  idle skipping off: %.2f s of wall time, %.3f ms a unit second, %.2f processors used\n",
              off.wallSeconds, offMs, ProcessorsUsed(off));
  PrintCounts(off);
  std::printf("ratio off/on: %.1f; goal <= 2 ms a unit second with skipping: %s\n", offMs / onMs,
              onMs <= 2.0 ? "met" : "not met");
  return 0;
}
