// The run as one JSON document for scripts and fleet tools (--json): the same outcome and
// progress records that make the exit status, never the texts parsed. Every document holds a
// top-level "units" array, one element per unit, so that the documents of several runs (one a
// unit) are combined by joining their "units" arrays.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/cli/command_line_front_end.h"
#include "app/unit_choice.h"
#include "operations/update_backup.h"

// The unit a run works on, as VOXALON_UNIT chose it.
struct UnitFacts {
  std::string kind;    // "real", "virtual", "test"
  std::string folder;  // a kept virtual unit's; empty otherwise
};

// The run around the units: times and what ended it besides the jobs.
struct RunFacts {
  std::string command;  // "jobs", "list", "backup", "usage"
  bool dryRun = false;
  int exitStatus = 0;
  std::int64_t startUnixMs = 0;
  std::uint64_t wallNs = 0;
  bool virtualTime = false;  // the jobs' clock figures are unit time, not wall time
  std::vector<std::string> errors;  // said before or after the jobs (refusals, usage, trace)
};

// "list --json": one element of "units" per listed unit.
std::string ListDocument(const RunFacts& run, const std::vector<ListedUnit>& units);
// "backup FILE --json": the one unit and what the read saved (report.path empty: none, and
// report.error says why).
std::string BackupDocument(const RunFacts& run, const UnitFacts& unit,
                           const std::optional<BackupReport>& report);
// Jobs: the one unit and each job, pressed or not.
std::string JobsDocument(const RunFacts& run, const UnitFacts& unit,
                         const std::vector<JobRecord>& jobs);

// One run's document and how it ended, for the document of several runs.
struct RunDocument {
  std::string unit;  // as --unit named it
  std::string text;  // what the run wrote on stdout: its document, or nothing
  int status = 0;
};
// The documents of one run a unit joined into one: their "units" arrays in order, the run's
// facts around them. A run that left no document (it died, or could not start) gets a unit
// element of its own with its status and an error, so that no unit goes missing.
std::string CombinedDocument(const RunFacts& run, const std::vector<RunDocument>& runs);

// The word a document gives an outcome: "succeeded", "refused", "failed", "no_unit",
// "interrupted", "dry_run"; "not_run" for a job never pressed, "cancelled" for cancel.
std::string OutcomeWord(const JobRecord& record);
// An ISO 8601 time in UTC with milliseconds: "2026-12-21T13:05:09.250Z".
std::string UtcTime(std::int64_t unixMs);
// The CRC-32 of a file as 8 hex digits and its size; nullopt when it cannot be read.
std::optional<std::pair<std::uint64_t, std::string>> FileCrc(const std::string& name);
