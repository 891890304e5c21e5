// The fault sweep: runs the utility's jobs on the virtual unit under each fault the unit has,
// each run a child process of the built voxalon-update in fast virtual time, and checks what a
// user would rely on: no success message unless the unit holds what was sent, an end within
// the job's bound of unit time, no crash, a state folder the unit can read again, and a
// fault-free run afterwards that succeeds. Every verdict comes from the unit's time and the
// run's outcome, so a loaded machine changes none; the wall-clock limit is only a safety net
// that ends a child that never ends at all, said apart from the verdicts.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "contract/identity.h"
#include "drivers/virtual/fault_file.h"
#include "drivers/virtual/virtual_unit.h"
#include "emulator/synthesizer/synthesizer.h"
#include "firmware/boot_image/boot_image.h"
#include "firmware/tables.h"

namespace {

namespace fs = std::filesystem;

// A signal handler may portably write just this kind of variable. The handler does no more than
// set it; Sweep looks at it in each round and ends the children from normal code.
volatile sig_atomic_t stopRequested = 0;
void RequestStop(int) { stopRequested = 1; }
using Bytes = std::vector<uint8_t>;

// JobName gives the text for reports and tally keys.
enum class Job { Eprom, Flash, Normal, Reset, Leave, Bootstrap, TwoModules };
const char* JobName(Job job) {
  switch (job) {
    case Job::Eprom: return "eprom";
    case Job::Flash: return "flash";
    case Job::Normal: return "{normal}";
    case Job::Reset: return "{reset}";
    case Job::Leave: return "{leave}";
    case Job::Bootstrap: return "{bootstrap}";
    case Job::TwoModules: return "two modules";
  }
  return "?";
}
// MakePlan picks from this list by run index, so its order and length decide which job a given
// index gets. Changing it changes what an old seed reproduces.
constexpr Job kJobs[] = {Job::Eprom, Job::Flash, Job::Normal, Job::Reset,
                         Job::Leave, Job::Bootstrap, Job::TwoModules};

// The longest a job may take in unit time, with every wait of the utility bounded: the module
// download's two minutes for flash programming, a few 5 s bounds for sends that fail.
uint64_t BoundMs(Job job) {
  switch (job) {
    case Job::Eprom: return 90'000;
    case Job::Flash: return 200'000;
    case Job::TwoModules: return 400'000;
    case Job::Bootstrap: return 90'000;
    // Normal, Reset and Leave, which send no file.
    default: return 40'000;
  }
}

// The position in the list is the flash module number: Prepare stores it with the bytes, and Holds
// looks for them in the unit's file of that number.
const char* kModuleNames[] = {"bootmon.bin", "vxuuseng.bin", "vxuukeng.bin", "vxucspan.bin",
                              "vxulspan.bin", "vxufrnch.bin", "vxugermn.bin"};

// Must match the utility's output to the letter, since Judge counts these texts to learn what was
// claimed. If a text changed, no claim would be seen and the fault-free run afterwards would be
// reported as failed.
const char* SuccessText(Job job) {
  switch (job) {
    case Job::Eprom: return "Firmware downloaded successfully.";
    case Job::Flash:
    case Job::TwoModules: return "File downloaded successfully.";
    case Job::Normal: return "Voxalon USB reset to normal mode.";
    case Job::Reset: return "Voxalon USB has been reset.";
    case Job::Leave: return "Entering normal mode.";
    case Job::Bootstrap: return "Boot monitor and initialization files downloaded successfully.";
  }
  return "";
}

// Faults on the serial line into the synthesizer: where the job has no reply or read-back
// that covers the bytes, the host cannot see them.
bool InsideFault(const std::string& fault) {
  // These names can excuse an unfounded success in Judge, but only together with JobHasNoCheck.
  // Faults on the line from the synthesizer are not among them.
  return fault == "lose-to-synthesizer" || fault == "corrupt-to-synthesizer" ||
         fault == "serial-cable-loose";
}
// Eprom and Reset are held to their success message even under a serial fault.
bool JobHasNoCheck(Job job) { return job != Job::Eprom && job != Job::Reset; }

struct Settings {
  fs::path update;
  fs::path work = "sweep-work";
  uint64_t runs = 200;
  uint64_t first = 0;  // the index of the first run: one run of a sweep tried again alone
  uint64_t seed = 1;
  int parallel = 2;
  // Far beyond what any run takes on a loaded machine: only a child stuck for good meets it.
  int wallLimitS = 900;
  bool verbose = false;
};

// All that identifies a run. The same index and seed give the same job, fault and file content
// again.
struct Plan {
  uint64_t index = 0;
  Job job = Job::Eprom;
  virtualunit::FaultLine fault;  // empty name: none
  uint64_t seed = 0;
};

// The seed shown is the run's own, not the one given by --seed: run 5 of a sweep with seed 1 shows
// 1000008.
std::string Describe(const Plan& plan) {
  return std::string(JobName(plan.job)) + " under " +
         (plan.fault.name.empty() ? std::string("no fault") : plan.fault.Format()) + " (seed " +
         std::to_string(plan.seed) + ")";
}

std::string U(uint64_t n) { return std::to_string(n); }

// Each fault of the unit in turn, its figures drawn from the run's seed.
virtualunit::FaultLine DrawFault(uint64_t index, std::mt19937_64& random) {
  // Both ends are included: pick(1, 3000) adds a remainder from 0 to 2999 to 1.
  auto pick = [&](uint64_t low, uint64_t high) {
    return low + random() % (high - low + 1);
  };
  auto rate = [&] {
    const double rates[] = {0.0005, 0.002, 0.01, 0.05};
    // The conversion writes six decimals, so 0.0005 becomes "0.000500" in the fault file.
    return std::to_string(rates[random() % 4]);
  };
  auto endpoint = [&] {
    const char* endpoints[] = {"control", "out2", "out4", "out6", "in6"};
    return std::string(endpoints[random() % 5]);
  };
  auto replug = [&](virtualunit::FaultLine& line) {
    // About half of the unplugged runs get the unit back; in the others it stays away until the
    // run ends.
    if (random() % 2) line.values.emplace_back("replug-after-ms", U(pick(0, 3000)));
  };
  virtualunit::FaultLine line;
  // The number of cases and the divisor belong together: a new fault needs both. Case 0 leaves the
  // name empty, a run without a fault. Each run has its own generator, so a change to the draws of
  // one case leaves the figures of the others as they were.
  switch (index % 19) {
    case 0: break;
    case 1: line = {"synthesizer-silent", {}}; break;
    case 2: line = {"lose-to-synthesizer", {{"rate", rate()}}}; break;
    case 3: line = {"corrupt-to-synthesizer", {{"rate", rate()}}}; break;
    case 4: line = {"lose-from-synthesizer", {{"rate", rate()}}}; break;
    case 5: line = {"corrupt-from-synthesizer", {{"rate", rate()}}}; break;
    // The same two faults as cases 2 and 3, placed by a fixed count instead of a random rate.
    case 6:
      line = {random() % 2 ? "lose-to-synthesizer" : "corrupt-to-synthesizer",
              {{"every", U(pick(2, 3000))}}};
      break;
    case 7: line = {"flash-never-finishes", {}}; break;
    case 8: line = {"serial-cable-loose", {{"at-byte", U(pick(1, 3000))}}}; break;
    case 9: line = {"slow-synthesizer-start", {{"ms", U(pick(50, 6000))}}}; break;
    case 10: line = {"eeprom-write-protected", {}}; break;
    case 11: line = {"eeprom-never-acknowledges", {}}; break;
    case 12: line = {"i2c-bus-stuck", {}}; break;
    // Unplugging at a point in time takes two of the 19 cases, so it is drawn twice as often as
    // most faults.
    case 13:
    case 14:
      line = {"usb-unplug", {{"at-ms", U(pick(0, 20000))}}};
      replug(line);
      break;
    case 15:
      line = {"usb-unplug", {{"at-request", U(pick(1, 400))}}};
      if (random() % 2) line.values.emplace_back("after-bytes", U(pick(1, 4000)));
      replug(line);
      break;
    case 16: line = {random() % 2 ? "endpoint-stall" : "endpoint-nak", {{"endpoint", endpoint()}}}; break;
    case 17: line = {"controller-hang", {{"at-ms", U(pick(0, 20000))}}}; break;
    case 18: line = {"controller-hang", {{"at-request", U(pick(1, 400))}}}; break;
  }
  return line;
}

Plan MakePlan(const Settings& settings, uint64_t index) {
  Plan plan;
  plan.index = index;
  // The factor keeps the seeds of neighbouring sweeps apart: seed 1 starts at 1,000,003 and seed 2
  // at 2,000,006, so they share no run seed until a sweep has more than a million runs.
  plan.seed = settings.seed * 1'000'003 + index;
  std::mt19937_64 random(plan.seed);
  // Jobs and faults step through each other, so every job meets every fault.
  plan.job = kJobs[index % std::size(kJobs)];
  // For one job the fault number grows by 8 from one round of seven runs to the next: job 0 gets
  // 0, 8, 16, then 24, which is case 5. As 8 and 19 have no common factor, 19 rounds, or 133 runs,
  // cover every pair of job and fault. The default of 200 runs is enough for that.
  plan.fault = DrawFault(index / std::size(kJobs) + index, random);
  return plan;
}

bool WriteBytes(const fs::path& path, const Bytes& bytes) {
  std::string error;
  if (virtualunit::WriteWhole(path, std::string(bytes.begin(), bytes.end()), error)) return true;
  std::cerr << "sweep: " << error << "\n";
  return false;
}

// A file that cannot be opened gives an empty vector, which Holds then finds different from what
// was sent.
Bytes ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Each line is a key, blanks and a value. The value is the rest of the line, so it may contain
// spaces, as "boot monitor" does. Without the file the map is empty.
std::map<std::string, std::string> ReadLastRun(const fs::path& unit) {
  std::map<std::string, std::string> values;
  std::ifstream in(unit / "last-run.txt");
  std::string key, value;
  while (in >> key >> std::ws && std::getline(in, value)) values[key] = value;
  return values;
}

// What one run of the utility is given and what it should leave behind.
struct Case {
  Job job;
  std::vector<std::string> arguments;
  Bytes image;                                  // Update Eprom
  std::vector<std::pair<int, Bytes>> modules;   // Update Flash, in order
};

Case Prepare(const Plan& plan, const fs::path& folder) {
  // The seed is altered so that the file content comes from another random stream than the one
  // that drew the fault.
  std::mt19937_64 random(plan.seed ^ 0x5EED);
  Case c{plan.job, {}, {}, {}};
  auto module = [&](int index) {
    // 100 to 3099 bytes. The content is never empty, which tells it from the empty modules
    // MakeUnit starts with.
    Bytes bytes(100 + random() % 3000);
    for (auto& b : bytes) b = static_cast<uint8_t>(random());
    WriteBytes(folder / kModuleNames[index], bytes);
    // The bytes are kept in memory for Holds, which compares the unit against them and not against
    // the file in the folder.
    c.modules.emplace_back(index, bytes);
  };
  switch (plan.job) {
    case Job::Eprom:
      c.image = bootimage::BootImageFrom(Dezur_Or, VOXALON_VENDOR_ID, VOXALON_PRODUCT_ID,
                                         static_cast<uint16_t>(0x0100 + random() % 0x100));
      WriteBytes(folder / "boot.iic", c.image);
      c.arguments = {"eprom", "boot.iic"};
      break;
    case Job::Flash: {
      // 1 to 6; module 0, bootmon.bin, is left out.
      const int index = 1 + static_cast<int>(random() % 6);
      module(index);
      c.arguments = {"--no", "flash", kModuleNames[index]};
      break;
    }
    case Job::TwoModules:
      // The modules must be prepared in the order of the arguments below, because Holds takes the
      // first success message to be about the first module.
      module(1);
      module(6);
      c.arguments = {"--yes", "--no", "flash", kModuleNames[1], "flash", kModuleNames[6]};
      break;
    case Job::Normal: c.arguments = {"flash", "{normal}"}; break;
    case Job::Reset: c.arguments = {"flash", "{reset}"}; break;
    case Job::Leave: c.arguments = {"flash", "{leave}"}; break;
    case Job::Bootstrap: {
      // 50 to 449 bytes for the first part and 200 to 1699 for the monitor. Holds judges this job
      // by the synthesizer's state, so the content is not kept.
      Bytes init(50 + random() % 400), monitor(200 + random() % 1500);
      for (auto& b : init) b = static_cast<uint8_t>(random());
      for (auto& b : monitor) b = static_cast<uint8_t>(random());
      WriteBytes(folder / "bootinit.b", synthesizer::BootFile(synthesizer::BootFileKind::Init, init));
      WriteBytes(folder / "bootmon.b", synthesizer::BootFile(synthesizer::BootFileKind::Monitor, monitor));
      c.arguments = {"flash", "{bootstrap}"};
      break;
    }
  }
  return c;
}

struct Outcome {
  bool started = false;
  bool timedOut = false;  // killed at the wall-clock limit: no outcome to judge
  bool signalled = false;
  int signal = 0;
  int status = 0;
  std::string output;
};

// Runs voxalon-update in folder, with the unit kept in folder/unit.
pid_t Start(const Settings& settings, const fs::path& folder, const Case& c) {
  std::vector<std::string> args = {settings.update.string()};
  args.insert(args.end(), c.arguments.begin(), c.arguments.end());
  std::string unitSetting = "VOXALON_UNIT=virtual:" + (folder / "unit").string();
  std::string timeSetting = "VOXALON_TIME=fast";
  // The EEPROM backups stay with the run: runs side by side, named by the wall clock's second,
  // would otherwise meet in one folder of the user's.
  std::string stateSetting = "XDG_STATE_HOME=" + (folder / "state").string();
  const pid_t sweep = getpid();
  const pid_t pid = fork();
  if (pid != 0) return pid;
  // A group of its own: a signal meant for the sweep's terminal never reaches it; the sweep
  // ends its children itself.
  setpgid(0, 0);
  // Nor does it outlive the sweep, however the sweep ends.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != sweep) _exit(127);
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  if (chdir(folder.c_str()) != 0) _exit(127);
  const int out = open("output.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (out < 0) _exit(127);
  dup2(out, 1);
  dup2(out, 2);
  const int in = open("/dev/null", O_RDONLY);
  dup2(in, 0);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  putenv(timeSetting.data());
  putenv(unitSetting.data());
  putenv(stateSetting.data());
  execv(argv[0], argv.data());
  _exit(127);
}

// The child's end, if it has ended or overran its wall-clock limit (then it is killed).
bool Finished(pid_t pid, std::chrono::steady_clock::time_point deadline, const fs::path& folder,
              Outcome& outcome) {
  outcome = {};
  outcome.started = pid > 0;
  int status = 0;
  if (pid > 0) {
    // WNOHANG makes this return at once, with 0 while the child still runs, so one waiting slot
    // does not hold up the others.
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done != pid) {
      if (std::chrono::steady_clock::now() < deadline) return false;
      // The negative id addresses the child's whole process group, so processes it started end
      // with it. The waitpid that follows blocks until the child is gone and leaves no zombie.
      kill(-pid, SIGKILL);
      waitpid(pid, &status, 0);
      outcome.timedOut = true;
    }
  }
  // A child killed for overrunning was ended by a signal as well. It is kept apart here so that it
  // counts as a hang and not as a crash.
  if (!outcome.timedOut && WIFSIGNALED(status)) {
    outcome.signalled = true;
    outcome.signal = WTERMSIG(status);
  }
  if (WIFEXITED(status)) outcome.status = WEXITSTATUS(status);
  // Read only once the child has ended, so the output is complete up to that point.
  std::ifstream in(folder / "output.txt");
  outcome.output.assign(std::istreambuf_iterator<char>(in), {});
  return true;
}

int CountOf(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Whether the unit holds what the successes said, one answer per success message.
bool Holds(const Case& c, const fs::path& unit, int successes, std::string& why) {
  const auto lastRun = ReadLastRun(unit);
  auto value = [&](const char* key) {
    // A missing key gives an empty string, which is neither "0" nor a mode name. The cases below
    // have to allow for that when the unit left no last-run.txt.
    auto it = lastRun.find(key);
    return it == lastRun.end() ? std::string() : it->second;
  };
  switch (c.job) {
    case Job::Eprom: {
      const Bytes content = ReadBytes(unit / "eeprom.bin");
      // The EEPROM may be larger than the image, so just its beginning is compared. The size is
      // checked first because std::equal would otherwise read past a short file.
      if (content.size() < c.image.size() || !std::equal(c.image.begin(), c.image.end(), content.begin())) {
        why = "the EEPROM does not hold the image";
        return false;
      }
      return true;
    }
    case Job::Flash:
    case Job::TwoModules:
      // Checks as many modules as there were success messages. With one success out of two
      // modules, the second may be missing or partial, since nothing was claimed about it; with
      // none, the answer is true.
      for (int k = 0; k < successes && k < static_cast<int>(c.modules.size()); ++k) {
        const auto& [index, bytes] = c.modules[static_cast<size_t>(k)];
        if (ReadBytes(unit / "flash" / ("module-" + std::to_string(index) + ".bin")) != bytes) {
          why = "flash module " + std::to_string(index) + " does not hold the file";
          return false;
        }
      }
      return true;
    case Job::Normal:
    case Job::Leave: {
      const std::string mode = value("synthesizer-mode");
      // The mode alone is not enough: the monitor latch must be off too. A missing latch value is
      // not "0" and so counts as a failure.
      if (value("synthesizer-monitor-latched") != "0" || mode == "boot monitor" ||
          mode == "bootstrap loader") {
        why = "the synthesizer is in its " + mode + " (latched " + value("synthesizer-monitor-latched") + ")";
        return false;
      }
      return true;
    }
    case Job::Reset:
      // Both tests are needed, because a missing count is an empty string and would pass the
      // comparison with "0".
      if (value("synthesizer-resets") == "0" || value("synthesizer-resets").empty()) {
        why = "the synthesizer was never reset";
        return false;
      }
      return true;
    case Job::Bootstrap:
      // Requires that a monitor was loaded and that it is the one running. If the values are
      // missing, the comparison of the mode fails.
      if (value("synthesizer-monitors-loaded") == "0" || value("synthesizer-mode") != "boot monitor") {
        why = "no boot monitor runs (" + value("synthesizer-mode") + ")";
        return false;
      }
      return true;
  }
  return false;
}

// The folder is one the unit can power on from, with no half-written file left.
bool Consistent(const fs::path& unit, std::string& why) {
  std::error_code ignored;
  for (const auto& entry : fs::recursive_directory_iterator(unit, ignored)) {
    if (entry.path().filename().string().rfind(".tmp-", 0) == 0) {
      why = "left " + entry.path().string();
      return false;
    }
  }
  try {
    virtualunit::UnitOptions options;
    options.stateFolder = unit;
    virtualunit::VirtualUnit check(options);
  } catch (const virtualunit::StateError& error) {
    why = error.what();
    return false;
  }
  return true;
}

void MakeUnit(const fs::path& unit, Job job) {
  fs::create_directories(unit / "flash");
  const Bytes factory = virtualunit::UnitOptions::FactoryImage();
  WriteBytes(unit / "eeprom.bin", factory);
  // Modules start empty, so bytes found in one later were put there by this run or by its
  // fault-free run.
  for (int i = 0; i < synthesizer::kModuleCount; ++i)
    WriteBytes(unit / "flash" / ("module-" + std::to_string(i) + ".bin"), {});
  // The bootstrap job needs the unit to start with its jumpers in the other position.
  const std::string jumpers = job == Job::Bootstrap ? "bootstrap\n" : "normal\n";
  WriteBytes(unit / "jumpers.txt", Bytes(jumpers.begin(), jumpers.end()));
}

struct Tally {
  std::map<std::string, std::pair<double, uint64_t>> wallByJob;  // seconds, runs
  uint64_t runs = 0, falseSuccesses = 0, undetectable = 0, hangs = 0, crashes = 0;
  uint64_t badFolders = 0, notRecovered = 0, afterTheEnd = 0;
  uint64_t stuck = 0;  // killed at the wall-clock limit, not judged
  std::map<std::string, uint64_t> falseByFault, notRecoveredByFault, undetectableBy;
};

// The unit time a fault set by time strikes at; none for the others.
std::optional<uint64_t> StrikesAtMs(const virtualunit::FaultLine& fault) {
  if (fault.name != "usb-unplug" && fault.name != "controller-hang") return std::nullopt;
  for (const auto& [key, value] : fault.values)
    if (key == "at-ms") return std::stoull(value);
  return std::nullopt;
}

// One place for a child process, used for run after run. A pid of -1 marks it as idle. The plan
// keeps the original fault through the fault-free run, so that a failure there is reported under
// the fault that came before it.
struct Slot {
  Plan plan;
  Case c;
  fs::path folder;
  pid_t pid = -1;
  std::chrono::steady_clock::time_point deadline, started;
  bool followUp = false;
};

void Report(const Slot& slot, const std::string& what) {
  std::cout << "run " << slot.plan.index << ": " << Describe(slot.plan) << ": " << what << "\n";
}

// Judges a finished run; true when a fault-free follow-up run should come next.
bool Judge(const Settings& settings, Slot& slot, const Outcome& outcome, Tally& tally) {
  if (outcome.status == 127 && outcome.output.empty()) {
    std::cerr << "sweep: cannot run " << settings.update.string() << "\n";
    std::exit(2);
  }
  const fs::path unit = slot.folder / "unit";
  const std::string fault = slot.plan.fault.name.empty() ? "none" : slot.plan.fault.name;
  const auto lastRun = ReadLastRun(unit);
  uint64_t unitMs = 0;
  if (auto it = lastRun.find("unit-time-ms"); it != lastRun.end()) unitMs = std::stoull(it->second);
  if (outcome.timedOut) {
    ++tally.stuck;
    Report(slot, std::string(slot.followUp ? "the fault-free run afterwards " : "") +
                     "killed at the wall-clock limit of " + std::to_string(settings.wallLimitS) +
                     " s, not judged: it never ended");
    if (!slot.followUp) ++tally.runs;
    return false;
  }
  if (slot.followUp) {
    const int successes = CountOf(outcome.output, SuccessText(slot.c.job));
    const int wanted = slot.c.job == Job::TwoModules ? 2 : 1;
    std::string why;
    if (outcome.signalled || successes < wanted || !Holds(slot.c, unit, successes, why)) {
      ++tally.notRecovered;
      ++tally.notRecoveredByFault[fault];
      Report(slot, "the fault-free run afterwards failed" + (why.empty() ? "" : ": " + why));
      if (settings.verbose) std::cout << outcome.output;
    }
    return false;
  }
  ++tally.runs;
  if (unitMs > BoundMs(slot.plan.job)) {
    ++tally.hangs;
    Report(slot, "ended after " + std::to_string(unitMs) + " ms of unit time");
    return false;
  }
  if (outcome.signalled || outcome.status >= 128 || !outcome.started) {
    ++tally.crashes;
    Report(slot, "crashed (signal " + std::to_string(outcome.signal) + ", status " +
                               std::to_string(outcome.status) + ")");
    if (settings.verbose) std::cout << outcome.output;
    return true;
  }
  const int successes = CountOf(outcome.output, SuccessText(slot.plan.job));
  const int wanted = slot.plan.job == Job::TwoModules ? 2 : 1;
  std::string why;
  const bool holds = Holds(slot.c, unit, successes, why);
  // The unit is read 200 ms after the job's end, so that what it was sent last has reached the
  // synthesizer; a fault that strikes only after the end undoes what the job did, and no
  // message shown before it can be false.
  const auto strikesAt = StrikesAtMs(slot.plan.fault);
  if (successes > 0 && !holds && strikesAt && *strikesAt >= unitMs) {
    ++tally.afterTheEnd;
    if (settings.verbose) Report(slot, "the fault struck after the job's end (" + U(unitMs) + " ms): " + why);
  } else if (successes > 0 && !holds) {
    if (InsideFault(slot.plan.fault.name) && JobHasNoCheck(slot.plan.job)) {
      ++tally.undetectable;
      ++tally.undetectableBy[std::string(JobName(slot.plan.job)) + " under " + fault];
      if (settings.verbose) Report(slot, "undetectable: " + why);
    } else {
      ++tally.falseSuccesses;
      ++tally.falseByFault[fault];
      Report(slot, "false success: " + why);
      if (settings.verbose) std::cout << outcome.output;
    }
  }
  if (!Consistent(unit, why)) {
    ++tally.badFolders;
    Report(slot, "state folder: " + why);
    return false;
  }
  // A run that did all it said leaves nothing to recover from; every other one is followed
  // by a fault-free run of the same job.
  return !(successes >= wanted && holds);
}

int Sweep(const Settings& settings) {
  Tally tally;
  fs::remove_all(settings.work);
  fs::create_directories(settings.work);
  std::vector<Slot> slots(static_cast<size_t>(settings.parallel));
  uint64_t next = settings.first;
  const uint64_t end = settings.first + settings.runs;
  auto launch = [&](Slot& slot) {
    slot.pid = Start(settings, slot.folder, slot.c);
    slot.started = std::chrono::steady_clock::now();
    slot.deadline = slot.started + std::chrono::seconds(settings.wallLimitS);
  };
  auto begin = [&](Slot& slot) {
    slot.plan = MakePlan(settings, next++);
    slot.followUp = false;
    slot.folder = settings.work / ("run-" + std::to_string(slot.plan.index));
    fs::create_directories(slot.folder);
    MakeUnit(slot.folder / "unit", slot.plan.job);
    slot.c = Prepare(slot.plan, slot.folder);
    if (!slot.plan.fault.name.empty()) {
      const std::string text = virtualunit::FaultLine{"seed", {{std::to_string(slot.plan.seed), ""}}}.Format() +
                               "\n" + slot.plan.fault.Format() + "\n";
      WriteBytes(slot.folder / "unit" / virtualunit::kFaultFile, Bytes(text.begin(), text.end()));
    }
    launch(slot);
  };
  for (auto& slot : slots)
    if (next < end) begin(slot);
  for (;;) {
    if (stopRequested) {
      for (auto& slot : slots) {
        if (slot.pid <= 0) continue;
        kill(-slot.pid, SIGKILL);
        waitpid(slot.pid, nullptr, 0);
      }
      std::cout << "sweep: stopped after " << tally.runs << " runs\n";
      return 130;
    }
    bool any = false;
    for (auto& slot : slots) {
      if (slot.pid == -1) continue;
      any = true;
      Outcome outcome;
      if (!Finished(slot.pid, slot.deadline, slot.folder, outcome)) continue;
      slot.pid = -1;
      auto& wall = tally.wallByJob[JobName(slot.c.job) + std::string(slot.followUp ? " afterwards" : "")];
      wall.first += std::chrono::duration<double>(std::chrono::steady_clock::now() - slot.started).count();
      ++wall.second;
      if (Judge(settings, slot, outcome, tally) && !slot.followUp) {
        slot.followUp = true;
        std::error_code ignored;
        fs::remove(slot.folder / "unit" / virtualunit::kFaultFile, ignored);
        if (slot.c.job == Job::TwoModules || slot.c.job == Job::Flash) {
          // A fresh file to send, so the check sees this run's bytes.
          slot.c = Prepare(Plan{slot.plan.index, slot.c.job, {}, slot.plan.seed + 77}, slot.folder);
        }
        launch(slot);
        continue;
      }
      if (!settings.verbose) fs::remove_all(slot.folder);
      if (next < end) begin(slot);
    }
    if (!any) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (settings.verbose)
    for (const auto& [job, wall] : tally.wallByJob)
      std::cout << job << ": " << wall.second << " runs, " << wall.first / static_cast<double>(wall.second)
                << " s each\n";
  for (const auto& [what, n] : tally.undetectableBy) std::cout << "undetectable: " << what << ": " << n << "\n";
  for (const auto& [fault, n] : tally.falseByFault) std::cout << "false successes under " << fault << ": " << n << "\n";
  for (const auto& [fault, n] : tally.notRecoveredByFault)
    std::cout << "no fault-free run afterwards under " << fault << ": " << n << "\n";
  if (tally.afterTheEnd)
    std::cout << "successes undone by a fault after the job's end (not counted as false) "
              << tally.afterTheEnd << "\n";
  if (tally.badFolders || tally.notRecovered)
    std::cout << "state folders the unit could not read " << tally.badFolders
              << ", fault-free runs afterwards that failed " << tally.notRecovered << "\n";
  if (tally.stuck)
    std::cout << "runs killed at the wall-clock limit, never ended: " << tally.stuck << "\n";
  std::cout << "runs " << tally.runs << ", false successes " << tally.falseSuccesses << ", undetectable "
            << tally.undetectable << ", hangs " << tally.hangs << ", crashes " << tally.crashes << "\n";
  const bool clean = !tally.falseSuccesses && !tally.hangs && !tally.crashes && !tally.badFolders &&
                     !tally.notRecovered;
  if (!clean) return 1;
  return tally.stuck ? 3 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "sweep: " << arg << " needs a value\n";
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--update") settings.update = value();
    else if (arg == "--work") settings.work = value();
    else if (arg == "--runs") settings.runs = std::stoull(value());
    else if (arg == "--first") settings.first = std::stoull(value());
    else if (arg == "--seed") settings.seed = std::stoull(value());
    else if (arg == "--parallel") settings.parallel = std::max(1, std::stoi(value()));
    else if (arg == "--wall-limit") settings.wallLimitS = std::stoi(value());
    else if (arg == "--verbose") settings.verbose = true;
    else {
      std::cerr << "usage: voxalon-sweep --update PATH [--work DIR] [--runs N] [--first I] [--seed S] "
                   "[--parallel J] [--wall-limit SECONDS] [--verbose]\n";
      return 2;
    }
  }
  if (settings.update.empty()) {
    std::cerr << "sweep: --update PATH names the built voxalon-update\n";
    return 2;
  }
  settings.update = fs::absolute(settings.update);
  signal(SIGINT, RequestStop);
  signal(SIGTERM, RequestStop);
  settings.work = fs::absolute(settings.work);
  return Sweep(settings);
}
