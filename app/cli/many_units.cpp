/*
 * Runs one command line on several units at a time, each in a child process of this same program
 * that is given a single --unit. RunOnManyUnits answers "list" itself, makes its refusals before
 * anything is started, then spawns the children and loops: pass signals on, reap, redraw, poll the
 * pipes, drain them. What a child says and how it ends gathers in its UnitRun, from which the
 * table or the joined JSON document and the worst exit status are made. FollowParentRun is the
 * child's half: it reads the parent's process id from the environment, so the variable is set
 * before the first spawn and removed after the last.
 */
#include "app/cli/many_units.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <sstream>

#include "app/cli/json_report.h"
#include "app/front_end_common.h"

extern char** environ;

namespace {

constexpr const char* kParentVariable = "VOXALON_UNITS_PARENT";

// The handler writes nothing but these two. The poll loop compares the count with its own count of
// signals passed on, so a signal that comes while children are still being spawned is not lost.
volatile sig_atomic_t signalsTaken = 0;
volatile sig_atomic_t lastSignal = 0;

void TakeSignal(int signal) {
  // The number is stored before the count rises, so a loop that sees the new count finds a signal
  // number to send.
  lastSignal = signal;
  signalsTaken = signalsTaken + 1;
}

std::string JobWordsOf(const std::vector<Job>& jobs) {
  std::string words;
  for (const Job& job : jobs) {
    if (!words.empty()) words += ", ";
    switch (job.kind) {
      case Job::Kind::Eprom: words += "eprom " + job.name; break;
      case Job::Kind::Flash: words += "flash " + job.name; break;
      case Job::Kind::Cancel: words += "cancel"; break;
    }
  }
  return words;
}

// A module download asks whether another module follows; with no terminal to ask at, each
// must have its answer.
std::string UnansweredQuestion(const CommandLine& line) {
  // Walks the jobs in order and spends one answer on each module download. With "flash a", "flash
  // b" and a single yes, a takes the yes and b is returned as unanswered. A no ends the walk, so
  // downloads after it need no answer. An empty result means nothing is left open.
  std::size_t answers = 0;
  for (const Job& job : line.jobs) {
    if (job.kind != Job::Kind::Flash || IsMaintenanceCommand(LowerCased(job.name))) continue;
    if (answers >= line.answers.size()) return job.name;
    if (!line.answers[answers++]) break;
  }
  return std::string();
}

// Orders the statuses by weight for WorstStatus, as their numbers need not rise with it: success,
// then failed or any unlisted status, usage, no unit, interrupted.
int Rank(int status) {
  switch (status) {
    case kExitSucceeded: return 0;
    case kExitUsage: return 2;
    case kExitNoUnit: return 3;
    case kExitInterrupted: return 4;
    default: return 1;
  }
}

std::string Outcome(const UnitRun& run) {
  // The signal is looked at first because Reap also gives a signalled run an ordinary status,
  // which would hide how it ended.
  if (run.signal) return "ended by signal " + std::to_string(run.signal);
  switch (run.status) {
    case kExitSucceeded: return "ok";
    case kExitFailed: return "failed";
    case kExitUsage: return "usage error";
    case kExitNoUnit: return "no unit";
    case kExitInterrupted: return "interrupted";
    default: return "status " + std::to_string(run.status);
  }
}

std::string Seconds(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", seconds);
  return text;
}

// A child run and what is left of its pipes.
struct Child {
  UnitRun run;
  // Above zero while the process is unreaped; -1 before the start, after a failed start and once
  // reaped.
  pid_t pid = -1;
  int outPipe = -1;
  int errPipe = -1;
  // Text after the last newline, kept apart for each pipe so that half a stdout line is never
  // joined to half a stderr line.
  std::string outPartial, errPartial;
  std::string latest;  // the last line it wrote, for its progress line
  std::chrono::steady_clock::time_point start;
  // All three are needed: a process can exit with output still in its pipes, and its pipes can
  // close before it is reaped. A child that never started counts as ended.
  bool Ended() const { return pid < 0 && outPipe < 0 && errPipe < 0; }
};

// Starts one run and hands its two read ends to the child record. On failure the pipes are closed,
// pid stays -1 and errno tells the caller why.
bool Spawn(Child& child, const std::vector<std::string>& arguments) {
  int out[2], err[2];
  // Close-on-exec keeps these ends out of children spawned later. A write end held by another run
  // would delay the end of this pipe until that run ended too. The copies made by dup2 lose the
  // flag and stay open.
  if (pipe2(out, O_CLOEXEC) != 0) return false;
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    return false;
  }
  // argv points into these strings, so they must stay alive and unmoved until posix_spawn returns.
  std::vector<std::string> words = arguments;
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Questions are answered by --yes and --no alone: no two runs read one terminal.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // A group of its own: Ctrl-C at the terminal reaches the parent alone, which passes one
  // signal on to each run, as a second would end it at once.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                            POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attributes, 0);
  sigset_t none, defaults;
  sigemptyset(&none);
  // A blocked mask and ignored signals survive an exec. The empty mask and the defaults below keep
  // the parent's own settings, such as its ignored SIGPIPE, from reaching the run.
  posix_spawnattr_setsigmask(&attributes, &none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  const int failed = posix_spawn(&child.pid, "/proc/self/exe", &actions, &attributes, argv.data(),
                                 environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must give up its write ends, or the read ends would never report end of file and
  // the loop would not finish.
  close(out[1]);
  close(err[1]);
  if (failed != 0) {
    child.pid = -1;
    close(out[0]);
    close(err[0]);
    // posix_spawn returns its error instead of setting errno. It is stored after the closes, which
    // could overwrite it.
    errno = failed;
    return false;
  }
  child.outPipe = out[0];
  child.errPipe = err[0];
  child.start = std::chrono::steady_clock::now();
  return true;
}

// The progress lines, one a unit, redrawn in place on a terminal; elsewhere every line a run
// writes, after its unit's name.
class Display {
 public:
  // The children must have their unit names by now, as the name column's width is measured here
  // once. The vector is held by reference and must outlive the display.
  Display(std::vector<Child>& children, bool shown, bool terminal)
      : children_(children), echo_(shown), terminal_(terminal && shown) {
    for (const Child& child : children_) width_ = std::max(width_, child.run.unit.size());
  }

  void Line(Child& child, const std::string& text, bool error) {
    // A box's further lines and the notes under it are indented: the line keeps its first.
    if (!text.empty() && text[0] != ' ') child.latest = text;
    const std::string prefixed = "[" + child.run.unit + "] " + text + "\n";
    if (!echo_) return;
    if (!terminal_) {
      (error ? std::cerr : std::cout) << prefixed << std::flush;
      return;
    }
    // On a terminal what a run says on stderr stays, above the progress lines.
    if (error) {
      Clear();
      std::cerr << prefixed << std::flush;
    }
    // On a terminal an ordinary stdout line is not printed: it waits in latest for the next Draw.
    dirty_ = true;
  }

  void Draw(bool force) {
    if (!terminal_ || (!dirty_ && !force)) return;
    const auto now = std::chrono::steady_clock::now();
    // At most ten redraws a second. A draw put off here leaves dirty_ set, so a later pass makes
    // it; force skips both tests.
    if (!force && now - drawn_ < std::chrono::milliseconds(100)) return;
    drawn_ = now;
    dirty_ = false;
    Clear();
    winsize size{};
    const std::size_t columns =
        ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 10 ? size.ws_col : 80;
    std::string block;
    for (const Child& child : children_) {
      std::string text = child.run.unit;
      text.resize(width_ + 2, ' ');
      if (child.Ended()) {
        text += Outcome(child.run) + ", " + Seconds(child.run.seconds) + ": " +
                LastMessage(child.run);
      } else {
        text += child.latest;
      }
      // One column short of the width, 79 of 80, so that no line wraps: Clear counts one row per
      // child and would go back too few rows.
      if (text.size() >= columns) text.resize(columns - 1);
      block += text + "\x1b[K\n";
    }
    std::cout << block << std::flush;
    shown_ = children_.size();
  }

 private:
  // Goes up over the rows last drawn and erases to the end of the screen, which needs the cursor
  // directly below the block. The count is then zeroed, so a second call cannot erase lines that
  // stand above.
  void Clear() {
    if (!shown_) return;
    std::cout << "\x1b[" << shown_ << "A\r\x1b[J" << std::flush;
    shown_ = 0;
  }

  std::vector<Child>& children_;
  bool echo_;
  bool terminal_;
  std::size_t width_ = 0;
  std::size_t shown_ = 0;
  bool dirty_ = true;
  std::chrono::steady_clock::time_point drawn_{};
};

// Takes what a pipe has; at its end closes it.
void Drain(Child& child, bool error, Display& display) {
  int& fd = error ? child.errPipe : child.outPipe;
  std::string& partial = error ? child.errPartial : child.outPartial;
  char buffer[4096];
  // One read a call: poll has promised data for one, and another could block the loop while other
  // runs wait. What is left is reported by the next poll.
  const ssize_t got = read(fd, buffer, sizeof buffer);
  if (got < 0 && (errno == EINTR || errno == EAGAIN)) return;
  if (got <= 0) {
    close(fd);
    fd = -1;
    // A last line without a newline is still handed on, such as the final words of a run that
    // died.
    if (!partial.empty()) {
      child.run.lines.push_back(partial);
      display.Line(child, partial, error);
      partial.clear();
    }
    return;
  }
  (error ? child.run.err : child.run.out).append(buffer, static_cast<std::size_t>(got));
  // The bytes also go unaltered to run.out, whose stdout text becomes the run's JSON document. The
  // lines cut here serve the display and the table: "ab" followed by "c\nde" yields "abc" and
  // leaves "de".
  partial.append(buffer, static_cast<std::size_t>(got));
  for (std::size_t end; (end = partial.find('\n')) != std::string::npos;) {
    std::string text = partial.substr(0, end);
    partial.erase(0, end + 1);
    // A line redrawn in place keeps only what was drawn last.
    const std::size_t back = text.rfind('\r');
    // "10%\r20%" becomes "20%".
    if (back != std::string::npos) text.erase(0, back + 1);
    child.run.lines.push_back(text);
    display.Line(child, text, error);
  }
}

void Reap(Child& child) {
  if (child.pid < 0) return;
  int status = 0;
  // WNOHANG returns at once for a run still going, so the pipes of the others are not held up.
  const pid_t done = waitpid(child.pid, &status, WNOHANG);
  if (done != child.pid) return;
  // Cleared as soon as the process is reaped, since the system may reuse the number and a signal
  // passed on later would hit a stranger.
  child.pid = -1;
  child.run.seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - child.start).count();
  if (WIFSIGNALED(status)) {
    child.run.signal = WTERMSIG(status);
    child.run.status = child.run.signal == SIGINT || child.run.signal == SIGTERM
                           ? kExitInterrupted
                           : kExitFailed;
  } else {
    child.run.status = WEXITSTATUS(status);
  }
}

std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\r')) text.pop_back();
  return text;
}

}  // namespace

std::vector<std::string> UnitRunArguments(int argc, const char* const* argv,
                                          const std::string& unit) {
  // For unit X, "--all --json flash a" becomes "--unit X --json flash a". Without this removal
  // each child would see several units again and start runs of its own.
  std::vector<std::string> words = {argc > 0 ? argv[0] : "voxalon-update", "--unit", unit};
  bool options = true;
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    // From "--" on, words are copied as they are, even one spelled like an option; the "--" itself
    // is copied too.
    if (options && word == "--") options = false;
    if (options && word == "--all") continue;
    if (options && word.rfind("--unit=", 0) == 0) continue;
    if (options && word == "--unit") {
      // Steps over the option's value as well.
      ++i;
      continue;
    }
    words.push_back(word);
  }
  return words;
}

int WorstStatus(const std::vector<UnitRun>& runs) {
  int worst = kExitSucceeded;
  for (const UnitRun& run : runs) {
    // A negative status counts as failed. So does an unlisted one such as 77, which the next line
    // turns into kExitFailed. No runs at all gives success.
    const int status = run.status < 0 ? kExitFailed : run.status;
    if (Rank(status) > Rank(worst)) worst = Rank(status) == 1 ? kExitFailed : status;
  }
  return worst;
}

// Looks backwards for the newest line that starts with a bracketed prefix or the program's name,
// and returns it without that prefix. Warnings about jobs not run are passed over, as they would
// hide what ended the run. Failing both, the last line serves.
std::string LastMessage(const UnitRun& run) {
  static const std::string program = "voxalon-update: ";
  for (auto line = run.lines.rbegin(); line != run.lines.rend(); ++line) {
    const std::string& text = *line;
    if (text.rfind("[", 0) == 0) {
      const std::size_t end = text.find("] ");
      if (end != std::string::npos) return Trimmed(text.substr(end + 2));
    }
    if (text.rfind(program, 0) == 0 && text.find("warning: not run") == std::string::npos)
      return Trimmed(text.substr(program.size()));
  }
  return run.lines.empty() ? std::string() : Trimmed(run.lines.back());
}

void SummariseUnitRuns(const std::vector<UnitRun>& runs, std::ostream& out) {
  std::vector<std::vector<std::string>> rows = {{"Unit", "Job", "Outcome", "Time", "Message"}};
  for (const UnitRun& run : runs)
    rows.push_back({run.unit, run.jobs, Outcome(run), Seconds(run.seconds), LastMessage(run)});
  // The first four columns are padded to their widest cell, heading included, plus two spaces. The
  // message comes last and unpadded, so a long one widens nothing.
  std::vector<std::size_t> widths(4, 0);
  for (const auto& row : rows)
    for (std::size_t column = 0; column < 4; ++column)
      widths[column] = std::max(widths[column], row[column].size());
  for (const auto& row : rows) {
    std::string text;
    for (std::size_t column = 0; column < 4; ++column) {
      std::string cell = row[column];
      cell.resize(widths[column] + 2, ' ');
      text += cell;
    }
    out << Trimmed(text + row[4]) << "\n";
  }
  out << std::flush;
}

// When the runs began, for the document of them all.
namespace {
// Set by RunOnManyUnits before its checks and read by ReportUnitRuns, which has no parameter for
// it.
std::int64_t runsStartUnixMs = 0;
}  // namespace

// With --json stdout carries one document: the runs' lines are kept, the table goes to stderr.
bool ShowsUnitRunLines(const CommandLine& line) { return !line.json; }

void ReportUnitRuns(const std::vector<UnitRun>& runs, const CommandLine& line, std::ostream& out) {
  if (!line.json) {
    SummariseUnitRuns(runs, out);
    return;
  }
  SummariseUnitRuns(runs, std::cerr);
  RunFacts facts;
  facts.command = line.command == CommandLine::Command::List ? "list" : "jobs";
  facts.dryRun = line.dryRun;
  facts.exitStatus = WorstStatus(runs);
  facts.startUnixMs = runsStartUnixMs;
  // The runs overlap, so the longest counts, not the sum: 12 s and 30 s give 30 s.
  facts.wallNs = 0;
  for (const UnitRun& run : runs)
    facts.wallNs = std::max<std::uint64_t>(facts.wallNs, static_cast<std::uint64_t>(run.seconds * 1e9));
  std::vector<RunDocument> documents;
  for (const UnitRun& run : runs) documents.push_back({run.unit, run.out, run.status});
  out << CombinedDocument(facts, documents) << std::flush;
}

// Does nothing in a run started by hand. It belongs after the signal handlers are set, so that the
// SIGTERM sent at the parent's death asks the job to stop instead of killing it.
void FollowParentRun() {
  const char* parent = std::getenv(kParentVariable);
  if (!parent) return;
  const long expected = std::strtol(parent, nullptr, 10);
  unsetenv(kParentVariable);
#if defined(__linux__)
  // A run has a process group of its own, so without this it would go on alone after a parent that
  // was killed outright.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
#endif
  // The parent may have gone before the line above took hold.
  if (getppid() != static_cast<pid_t>(expected)) std::exit(kExitInterrupted);
}

int RunOnManyUnits(int argc, char** argv, const CommandLine& line, UnitChoice& choice) {
  runsStartUnixMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  if (line.command == CommandLine::Command::Backup) {
    std::cerr << "voxalon-update: backup reads one unit into one file: give --unit once\n";
    return kExitUsage;
  }
  if (!line.traceFile.empty()) {
    std::cerr << "voxalon-update: --trace records one unit's traffic: give --unit once\n";
    return kExitUsage;
  }
  std::string problem;
  const std::vector<UnitChoice::Listed> listed = choice.Units(problem);
  if (line.command == CommandLine::Command::List) {
    std::cout << problem;
    // One named unit that can be opened is enough for success.
    bool openable = false;
    for (const UnitChoice::Listed& unit : listed) {
      bool named = line.allUnits;
      for (const std::string& selector : line.units) named = named || choice.Names(selector, unit);
      if (!named) continue;
      std::cout << unit.line;
      openable = openable || unit.openable;
    }
    return openable ? kExitSucceeded : kExitNoUnit;
  }
  const std::string unanswered = UnansweredQuestion(line);
  if (!unanswered.empty()) {
    std::cerr << "voxalon-update: flash " << unanswered
              << " asks whether another module follows, and several units are not asked at "
                 "the terminal: answer with --yes or --no; nothing was run\n";
    return kExitFailed;
  }
  std::vector<std::string> units;
  if (line.allUnits) {
    for (const UnitChoice::Listed& unit : listed) units.push_back(unit.selector);
    if (units.empty()) {
      std::cerr << problem << "***Error: Voxalon USB driver cannot be found.\n";
      return kExitNoUnit;
    }
  } else {
    // Two names for one unit would make two writers of it.
    std::map<std::string, std::string> namedBy;
    for (const std::string& selector : line.units) {
      for (const UnitChoice::Listed& unit : listed) {
        if (!choice.Names(selector, unit)) continue;
        // The map is keyed by the unit's own selector, so two different spellings meet at one key
        // and emplace returns the earlier one. A selector that matches no listed unit is kept, and
        // its own run settles it.
        const auto [earlier, fresh] = namedBy.emplace(unit.selector, selector);
        if (!fresh) {
          std::cerr << "voxalon-update: --unit " << earlier->second << " and --unit " << selector
                    << " name the same unit; nothing was run\n";
          return kExitUsage;
        }
      }
      units.push_back(selector);
    }
  }

  struct sigaction taken {}, oldInt{}, oldTerm{};
  taken.sa_handler = TakeSignal;
  sigemptyset(&taken.sa_mask);
  sigaction(SIGINT, &taken, &oldInt);
  sigaction(SIGTERM, &taken, &oldTerm);
  // A closed stdout must not end the parent while its runs are at work.
  signal(SIGPIPE, SIG_IGN);
  setenv(kParentVariable, std::to_string(getpid()).c_str(), 1);

  // Sized once and never grown: the display refers to this vector and the loop keeps pointers into
  // it.
  std::vector<Child> children(units.size());
  const std::string jobs = JobWordsOf(line.jobs);
  for (std::size_t n = 0; n < units.size(); ++n) {
    children[n].run.unit = units[n];
    children[n].run.jobs = jobs;
  }
  Display display(children, ShowsUnitRunLines(line), isatty(STDOUT_FILENO) != 0);
  for (Child& child : children) {
    if (!Spawn(child, UnitRunArguments(argc, argv, child.run.unit))) {
      // The other runs go on. This one has neither process nor pipes, so the loop takes it as
      // ended and its line becomes the table's message.
      child.run.status = kExitFailed;
      child.run.lines.push_back(std::string("voxalon-update: cannot start a run: ") +
                                std::strerror(errno));
    }
  }
  unsetenv(kParentVariable);

  int forwarded = 0;
  for (;;) {
    // Each signal taken goes on to every run still going: the first asks each to stop at its
    // next wait, a second ends them at once.
    while (forwarded < signalsTaken) {
      ++forwarded;
      // The test of pid matters: kill with -1 would signal every process the user may reach.
      for (Child& child : children)
        if (child.pid > 0) kill(child.pid, lastSignal ? lastSignal : SIGTERM);
    }
    // Built anew at each pass because Drain closes pipes; owners has the same index and tells
    // whose pipe it is and whether it is stderr.
    std::vector<pollfd> watched;
    std::vector<std::pair<Child*, bool>> owners;
    for (Child& child : children) {
      if (child.outPipe >= 0) {
        watched.push_back({child.outPipe, POLLIN, 0});
        owners.push_back({&child, false});
      }
      if (child.errPipe >= 0) {
        watched.push_back({child.errPipe, POLLIN, 0});
        owners.push_back({&child, true});
      }
    }
    for (Child& child : children) Reap(child);
    display.Draw(false);
    if (watched.empty() &&
        std::all_of(children.begin(), children.end(), [](const Child& c) { return c.pid < 0; }))
      break;
    // Pipes closed but a run not yet reaped: look again soon.
    const int ready = poll(watched.data(), watched.size(), watched.empty() ? 20 : 100);
    if (ready <= 0) continue;
    for (std::size_t n = 0; n < watched.size(); ++n) {
      // Any event counts, not POLLIN alone: a hang-up without data must reach Drain, which closes
      // the pipe, or poll would return at once for ever.
      if (watched[n].revents) Drain(*owners[n].first, owners[n].second, display);
    }
  }
  // Forced, so that the last outcomes are drawn even within the 100 ms limit.
  display.Draw(true);
  sigaction(SIGINT, &oldInt, nullptr);
  sigaction(SIGTERM, &oldTerm, nullptr);

  std::vector<UnitRun> runs;
  for (const Child& child : children) runs.push_back(child.run);
  ReportUnitRuns(runs, line, std::cout);
  return WorstStatus(runs);
}
