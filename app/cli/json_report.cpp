/*
 * Turns the facts of a run, its job records and its backup report into one JSON text. The builders
 * for a list, a backup, jobs and several runs all start from Document, which writes the head and
 * an empty list of units, add their elements to that list and finish in Text. CombinedDocument
 * also reads such texts back, to merge their units and errors under a new head. Keys come out in
 * the order they are assigned, because the JSON type is the ordered one.
 */
#include "platform/files.h"
#include "app/cli/json_report.h"

#include <zlib.h>

#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>

#include "app/file_checks.h"
#include "app/front_end_common.h"

using Json = nlohmann::ordered_json;

namespace {

constexpr int kFormatVersion = 1;

Json Document(const RunFacts& run) {
  Json doc;
  doc["format"] = "voxalon-update";
  doc["format_version"] = kFormatVersion;
  doc["version"] = VOXALON_VERSION;
  doc["command"] = run.command;
  doc["dry_run"] = run.dryRun;
  doc["exit_status"] = run.exitStatus;
  doc["started_at"] = UtcTime(run.startUnixMs);
  // Whole milliseconds, with the rest cut off: 1'999'999 ns gives 1.
  doc["duration_ms"] = run.wallNs / 1'000'000;
  doc["errors"] = run.errors;
  // Set to an array at once, since a value never assigned would be written as null when no unit
  // follows.
  doc["units"] = Json::array();
  return doc;
}

// Indents by two spaces and leaves letters beyond ASCII as they are instead of escaping them. By
// default the library throws on invalid UTF-8.
std::string Text(const Json& doc) {
  // Invalid UTF-8 in a name (a byte above 0x7F) is replaced, never a throw mid-run.
  return doc.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

Json UnitJson(const UnitFacts& unit) {
  Json json;
  json["kind"] = unit.kind;
  // Absent text is written as null and the key stays, so a reader finds the same keys each time.
  // Both arms are wrapped in Json because the conditional needs one type.
  json["folder"] = unit.folder.empty() ? Json(nullptr) : Json(unit.folder);
  return json;
}

// An empty path stands for "no backup file", and the byte count is then null too, not a 0 that
// might be taken for an empty backup.
Json BackupJson(const BackupReport& report) {
  Json json;
  json["saved"] = !report.path.empty();
  json["path"] = report.path.empty() ? Json(nullptr) : Json(report.path);
  json["bytes"] = report.path.empty() ? Json(nullptr) : Json(report.bytes);
  json["write_back_needs_force"] = report.writeBackNeedsForce;
  json["error"] = report.error.empty() ? Json(nullptr) : Json(report.error);
  // The EEPROM already held the image byte for byte: nothing was written or saved.
  json["unchanged"] = report.unchanged;
  json["already_saved"] = report.alreadySaved;
  return json;
}

// The bytes a job's phase sent: the named phase's stretches in order (the boot files share
// one phase name).
std::vector<std::uint64_t> SentIn(const JobRecord& record, const char* phase) {
  // Stays empty when the phase never began. The order counts, because FilesJson matches the boot
  // files to their stretches by position.
  std::vector<std::uint64_t> sent;
  for (const JobRecord::Phase& stretch : record.phases) {
    if (stretch.name == phase) sent.push_back(stretch.done);
  }
  return sent;
}

// Size and checksum come from reading the file anew while the document is built, and are null if
// it cannot be read. sent_bytes comes from the job's progress instead, and is 0 when no such phase
// was seen.
Json FileJson(const std::string& name, const char* role, std::optional<std::uint64_t> sent) {
  Json json;
  json["name"] = name;
  json["role"] = role;
  const auto crc = FileCrc(name);
  json["bytes"] = crc ? Json(crc->first) : Json(nullptr);
  json["crc32"] = crc ? Json(crc->second) : Json(nullptr);
  json["sent_bytes"] = sent ? Json(*sent) : Json(0);
  return json;
}

// What the job writes into the unit: the image, the module or the boot files, with what of
// each reached it.
Json FilesJson(const JobRecord& record) {
  Json files = Json::array();
  const std::string file = JobFile(record.job);
  if (record.job.kind == Job::Kind::Eprom) {
    const auto sent = SentIn(record, kPhaseEepromWrite);
    // If the write started over, the last stretch is the one that tells what arrived.
    files.push_back(FileJson(file, "image", sent.empty() ? std::nullopt
                                                         : std::optional(sent.back())));
  } else if (record.job.kind == Job::Kind::Flash && !file.empty()) {
    const auto sent = SentIn(record, kPhaseModuleSend);
    files.push_back(FileJson(file, "module", sent.empty() ? std::nullopt
                                                          : std::optional(sent.back())));
  } else if (record.job.kind == Job::Kind::Flash &&
             LowerCased(record.job.name) == "{bootstrap}") {
    const auto sent = SentIn(record, kPhaseBootFile);
    // These must stand in the order the files are sent. If only one stretch of 4096 bytes was
    // recorded, bootinit.b gets 4096 and bootmon.b gets 0.
    const char* const names[] = {"bootinit.b", "bootmon.b"};
    for (std::size_t n = 0; n < 2; ++n) {
      files.push_back(FileJson(names[n], "boot_file",
                               n < sent.size() ? std::optional(sent[n]) : std::nullopt));
    }
  }
  return files;
}

std::string KindWord(const Job& job) {
  switch (job.kind) {
    case Job::Kind::Eprom: return "eprom";
    case Job::Kind::Flash: return "flash";
    case Job::Kind::Cancel: return "cancel";
  }
  // Reached only by a value outside the enumeration.
  return {};
}

Json JobJson(const JobRecord& record, bool virtualTime) {
  Json json;
  json["words"] = record.job.kind == Job::Kind::Cancel
                      ? std::string("cancel")
                      : KindWord(record.job) + " " + record.job.name;
  json["job"] = KindWord(record.job);
  json["name"] = record.job.kind == Job::Kind::Cancel ? Json(nullptr) : Json(record.job.name);
  json["outcome"] = OutcomeWord(record);
  // A job that was pressed is judged by its own outcome alone, without regard to unused jobs. One
  // refused or never reached counts as failed, while a cancel is 0 whether or not it was pressed.
  json["exit_status"] = record.run && record.job.kind != Job::Kind::Cancel
                            ? ExitStatusOf({record.outcome}, false)
                            : record.job.kind == Job::Kind::Cancel ? 0 : kExitFailed;
  Json messages = Json::array();
  for (const JobRecord::Message& message : record.messages) {
    Json shown;
    shown["text"] = message.text;
    shown["error"] = message.text.rfind("***", 0) == 0;
    // The key is there for questions only, so a plain message cannot be mistaken for one answered
    // No.
    if (message.question) shown["answer"] = message.answer ? "yes" : "no";
    messages.push_back(shown);
  }
  json["messages"] = messages;
  json["files"] = FilesJson(record);
  // True only if the job succeeded, has files and did not find the EEPROM unchanged; a dry run has
  // an outcome of its own and so gives false. It reads json["files"], which must be filled first.
  json["written"] = record.outcome == PressOutcome::Succeeded &&
                    record.job.kind != Job::Kind::Cancel && !json["files"].empty() &&
                    !(record.backupReported && record.backup.unchanged);
  json["device"] = record.dryRunDevice.empty() ? Json(nullptr) : Json(record.dryRunDevice);
  json["backup"] = record.backupReported ? BackupJson(record.backup) : Json(nullptr);
  json["half_done"] = record.halfDone.empty() ? Json(nullptr) : Json(record.halfDone);
  // A refused job does have a start time in its record, but it was never pressed, so both time and
  // duration are null.
  json["started_at"] = record.run ? Json(UtcTime(record.startUnixMs)) : Json(nullptr);
  json["duration_ms"] = record.run ? Json(record.wallNs / 1'000'000) : Json(nullptr);
  // Given only when the run's clock is virtual, where it differs from the wall-clock duration
  // above.
  json["unit_time_ms"] =
      record.run && virtualTime ? Json(record.clockNs / 1'000'000) : Json(nullptr);
  Json phases = Json::array();
  for (const JobRecord::Phase& stretch : record.phases) {
    Json phase;
    phase["phase"] = stretch.name;
    phase["done"] = stretch.done;
    phase["total"] = stretch.total;
    // From the press's start, on the clock the job ran in (unit time in virtual time).
    phase["start_ms"] = (stretch.startNs - record.clockStartNs) / 1'000'000;
    // Start and duration are cut to whole milliseconds separately, so they need not add up to the
    // next start: 0.6 ms and 0.6 ms give 0 and 0, while a stretch starting at 1.2 ms gives 1.
    phase["duration_ms"] = (stretch.endNs - stretch.startNs) / 1'000'000;
    phases.push_back(phase);
  }
  json["phases"] = phases;
  return json;
}

}  // namespace

// The run flag is looked at before the outcome. A cancel that was pressed still has outcome None
// and would otherwise read as failed, and a job not pressed is either refused beforehand or never
// reached.
std::string OutcomeWord(const JobRecord& record) {
  if (record.job.kind == Job::Kind::Cancel) return record.run ? "cancelled" : "not_run";
  if (!record.run) return record.outcome == PressOutcome::Refused ? "refused" : "not_run";
  switch (record.outcome) {
    case PressOutcome::None: return "failed";  // a press that said nothing is no success
    case PressOutcome::Succeeded: return "succeeded";
    case PressOutcome::Refused: return "refused";
    case PressOutcome::Failed: return "failed";
    case PressOutcome::NoUnit: return "no_unit";
    case PressOutcome::Interrupted: return "interrupted";
    case PressOutcome::DryRun: return "dry_run";
  }
  return "failed";
}

// Formats in UTC whatever the local time zone: 1500 becomes "1970-01-01T00:00:01.500Z".
std::string UtcTime(std::int64_t unixMs) {
  const std::time_t seconds = static_cast<std::time_t>(unixMs / 1000);
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900,
                parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                static_cast<int>(unixMs % 1000));
  return text;
}

// Gives the file's size and its CRC-32 as eight hex digits, or nothing when it cannot be opened or
// read to its end. An empty file is no failure: it gives 0 and "00000000".
std::optional<std::pair<std::uint64_t, std::string>> FileCrc(const std::string& name) {
  FileOpenResult opened = FileOpenResult::Missing;
  FILE* file = OpenRegularFile(name.c_str(), &opened);  // the file the dialog opens
  if (!file) return std::nullopt;
  // Called with a null buffer, zlib's crc32 returns the value to start from.
  uLong crc = crc32(0L, Z_NULL, 0);
  std::uint64_t bytes = 0;
  unsigned char buffer[8192];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) {
    crc = crc32(crc, buffer, static_cast<uInt>(n));
    bytes += n;
  }
  // fread returns 0 both at the end and on an error, so only this tells them apart. It has to be
  // asked before the file is closed.
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed) return std::nullopt;
  char hex[16];
  std::snprintf(hex, sizeof hex, "%08lx", crc);
  return std::make_pair(bytes, std::string(hex));
}

// Describes units that were found, not run: the elements have keys of their own and carry neither
// an exit status nor jobs.
std::string ListDocument(const RunFacts& run, const std::vector<ListedUnit>& units) {
  Json doc = Document(run);
  for (const ListedUnit& listed : units) {
    Json unit;
    unit["where"] = listed.where;
    unit["identity"] = listed.identity.empty() ? Json(nullptr) : Json(listed.identity);
    unit["kind"] = listed.kind;
    unit["may_open"] = listed.mayOpen;
    unit["note"] = listed.note.empty() ? Json(nullptr) : Json(listed.note);
    Json element;
    element["unit"] = unit;
    doc["units"].push_back(element);
  }
  return Text(doc);
}

std::string BackupDocument(const RunFacts& run, const UnitFacts& unit,
                           const std::optional<BackupReport>& report) {
  Json doc = Document(run);
  Json element;
  element["unit"] = UnitJson(unit);
  element["exit_status"] = run.exitStatus;
  element["backup"] = report ? BackupJson(*report) : Json(nullptr);
  // An empty list rather than no key, so that a reader can go through the jobs of a backup run as
  // of any other.
  element["jobs"] = Json::array();
  doc["units"].push_back(element);
  return Text(doc);
}

std::string JobsDocument(const RunFacts& run, const UnitFacts& unit,
                         const std::vector<JobRecord>& jobs) {
  Json doc = Document(run);
  // units stays an empty array here; the reason is in the document's errors and exit status.
  if (run.command == "usage") return Text(doc);  // no unit was chosen
  Json element;
  element["unit"] = UnitJson(unit);
  element["exit_status"] = run.exitStatus;
  element["jobs"] = Json::array();
  for (const JobRecord& record : jobs) element["jobs"].push_back(JobJson(record, run.virtualTime));
  doc["units"].push_back(element);
  return Text(doc);
}

// Puts the documents of several runs into one. Each unit's element is copied whole, with its own
// exit status, while the status in the head is the one given in run.
std::string CombinedDocument(const RunFacts& run, const std::vector<RunDocument>& runs) {
  Json doc = Document(run);
  for (const RunDocument& one : runs) {
    // With exceptions turned off, text that is no JSON gives a discarded value. That is not an
    // object, so it falls through to the stand-by element below.
    const Json part = Json::parse(one.text, nullptr, false);
    if (part.is_object() && part.contains("units") && part["units"].is_array() &&
        !part["units"].empty()) {
      for (const Json& element : part["units"]) doc["units"].push_back(element);
      // The key is tested first because part is const, and indexing a const object by a missing
      // key is undefined. Each error gets its unit in front, since the merged list no longer shows
      // whose it was.
      if (part.contains("errors") && part["errors"].is_array())
        for (const Json& error : part["errors"])
          doc["errors"].push_back(one.unit + ": " + error.get<std::string>());
      continue;
    }
    // A run without a usable document still gets its place in the list, known by its selector and
    // status, so that no unit drops out of the report unnoticed.
    Json element;
    element["unit"] = {{"selector", one.unit}};
    element["exit_status"] = one.status;
    element["jobs"] = Json::array();
    doc["units"].push_back(element);
    doc["errors"].push_back(one.unit + ": its run left no document (status " +
                            std::to_string(one.status) + ")");
  }
  return Text(doc);
}
