/*
 * Turns fault lines, from a file or as words, into checked FaultLines, and those into the
 * FaultPlan. ReadFaultFile feeds ParseFaultLines, which splits each line into words for
 * LineFromWords; CheckLine then holds the line against one static table that also supplies the
 * help texts. PlanFrom parses the stored strings a second time and mostly ignores whether that
 * worked, so it must only see lines that passed the check. A new fault needs both a row in the
 * table and a branch in PlanFrom: with the row alone it would be accepted and change nothing.
 */
#include "drivers/virtual/fault_file.h"

#include "drivers/virtual/state_files.h"

#include <charconv>
#include <limits>
#include <sstream>

namespace virtualunit {

namespace {

// Picks the parser and the range that CheckValue applies to a key's value. Count allows 0 and
// Positive starts at 1, as for "every" or "at-request", which count from 1.
enum class Kind { Count, Positive, Rate, Endpoint, Code };

struct Key {
  const char* name;
  Kind kind;
};

struct Schema {
  const char* name;
  // A key not listed here is refused, even if it appears in oneOf.
  std::vector<Key> keys;
  // Groups of keys of which exactly one must be given; the rest are optional.
  std::vector<std::vector<const char*>> oneOf;
  const char* help;
};

// Built on the first call and kept until the program ends, so pointers into the table stay valid.
const std::vector<Schema>& Schemas() {
  static const std::vector<Schema> schemas = {
      {"synthesizer-silent", {}, {}, "the synthesizer never sends a byte"},
      {"lose-to-synthesizer", {{"every", Kind::Positive}, {"rate", Kind::Rate}}, {{"every", "rate"}},
       "bytes to the synthesizer lost: every Nth, or at a rate from 0 to 1"},
      {"corrupt-to-synthesizer", {{"every", Kind::Positive}, {"rate", Kind::Rate}}, {{"every", "rate"}},
       "bytes to the synthesizer arrive changed"},
      {"lose-from-synthesizer", {{"every", Kind::Positive}, {"rate", Kind::Rate}}, {{"every", "rate"}},
       "bytes from the synthesizer lost"},
      {"corrupt-from-synthesizer", {{"every", Kind::Positive}, {"rate", Kind::Rate}}, {{"every", "rate"}},
       "bytes from the synthesizer arrive changed"},
      {"flash-never-finishes", {}, {}, "programming a module never ends"},
      {"serial-cable-loose", {{"at-byte", Kind::Positive}}, {{"at-byte"}},
       "the serial line breaks at the Nth byte to the synthesizer"},
      {"slow-synthesizer-start", {{"ms", Kind::Positive}}, {{"ms"}},
       "every start of the synthesizer after a reset takes N ms longer"},
      {"eeprom-write-protected", {}, {}, "the EEPROM acknowledges writes and keeps its bytes"},
      {"eeprom-never-acknowledges", {}, {}, "the EEPROM answers nothing"},
      {"i2c-bus-stuck", {}, {}, "every byte on the two-wire bus is a bus error"},
      {"usb-unplug",
       {{"at-ms", Kind::Count}, {"at-request", Kind::Positive}, {"code", Kind::Code},
        {"after-bytes", Kind::Count}, {"replug-after-ms", Kind::Count}},
       {{"at-ms", "at-request"}},
       "the USB cable pulled N ms after power-on or at the Nth driver request (only vendor "
       "requests with this code, when given; after B bytes of its data), plugged back after M "
       "ms or never"},
      {"endpoint-stall", {{"endpoint", Kind::Endpoint}}, {{"endpoint"}},
       "the endpoint (control, in1-in7, out1-out7) stalls every packet"},
      {"endpoint-nak", {{"endpoint", Kind::Endpoint}}, {{"endpoint"}},
       "the endpoint (control, in1-in7, out1-out7) NAKs every packet for ever"},
      {"controller-hang", {{"at-ms", Kind::Count}, {"at-request", Kind::Positive}},
       {{"at-ms", "at-request"}}, "the 8051 stops executing N ms after power-on or at the Nth request"},
  };
  return schemas;
}

// Null for "seed" as well as for unknown names, since seed has no row; callers test for seed
// themselves.
const Schema* FindSchema(const std::string& name) {
  for (const Schema& s : Schemas())
    if (name == s.name) return &s;
  return nullptr;
}

// The counts of a fault fit the unit's 32-bit counters and, as milliseconds, its nanosecond
// clock: a larger number is refused, never wrapped into another fault or none.
constexpr uint64_t kLargestCount = 0xFFFFFFFF;

bool ParseCount(const std::string& text, uint64_t& value) {
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // The whole text must be digits: "-1" and "" fail, "5x" stops before the end, and a number past
  // 64 bits gives an error code. On false, value may still have been written (5 for "5x"). The
  // 32-bit limit is left to CheckValue because a seed may use all 64 bits.
  return ec == std::errc() && ptr == end && !text.empty();
}

// A request code: 0x00 to 0xFF, in hexadecimal with 0x or in decimal.
bool ParseCode(const std::string& text, uint64_t& value) {
  const bool hex = text.rfind("0x", 0) == 0 || text.rfind("0X", 0) == 0;
  // from_chars does not accept a 0x prefix itself, so it is cut off first: "0x1F" is read as "1F"
  // in base 16, giving 31. Without the prefix "1F" stops at the F and is refused, and a bare "0x"
  // leaves no digits.
  const std::string digits = hex ? text.substr(2) : text;
  const char* end = digits.data() + digits.size();
  auto [ptr, ec] = std::from_chars(digits.data(), end, value, hex ? 16 : 10);
  return ec == std::errc() && ptr == end && !digits.empty() && value <= 0xFF;
}

bool ParseRate(const std::string& text, double& value) {
  std::istringstream in(text);
  // Keeps '.' as the decimal point whatever the program's global locale is.
  in.imbue(std::locale::classic());
  in >> value;
  // The stream is tested before peek, because peek at the end of the text can itself set the fail
  // bit. The peek refuses trailing characters, as in "0.5x". Empty text fails too, which
  // SetLineFaults relies on when no rate was given.
  return in && in.peek() == std::char_traits<char>::eof() && value >= 0 && value <= 1;
}

// Leaves fault untouched when it returns false.
bool ParseEndpoint(const std::string& text, EndpointFault& fault) {
  if (text == "control") {
    fault.endpoint = 0;
    fault.in = false;
    return true;
  }
  const bool in = text.rfind("in", 0) == 0;
  const bool out = text.rfind("out", 0) == 0;
  if (!in && !out) return false;
  // The chip's endpoints 1 to 7 each way, as one digit; endpoint 0 is the control endpoint.
  const std::string number = text.substr(in ? 2 : 3);
  // "in6" leaves "6" and gives endpoint 6 with in set; "in12", "in0" and "in" are refused.
  if (number.size() != 1 || number[0] < '1' || number[0] > '7') return false;
  fault.endpoint = number[0] - '0';
  fault.in = in;
  return true;
}

// Only judges the text: the parsed numbers are dropped, and PlanFrom parses them again. The limits
// here are what let it narrow counts to 32 bits and codes to 8 without loss.
bool CheckValue(Kind kind, const std::string& key, const std::string& value, std::string& error) {
  uint64_t n = 0;
  double rate = 0;
  EndpointFault endpoint;
  switch (kind) {
    case Kind::Count:
      if (ParseCount(value, n) && n <= kLargestCount) return true;
      error = key + " takes a whole number from 0 to " + std::to_string(kLargestCount) + ", not \"" +
              value + "\"";
      return false;
    case Kind::Positive:
      if (ParseCount(value, n) && n > 0 && n <= kLargestCount) return true;
      error = key + " takes a whole number from 1 to " + std::to_string(kLargestCount) + ", not \"" +
              value + "\"";
      return false;
    case Kind::Rate:
      if (ParseRate(value, rate)) return true;
      error = key + " takes a number from 0 to 1, not \"" + value + "\"";
      return false;
    case Kind::Code:
      if (ParseCode(value, n)) return true;
      error = key + " takes a request code from 0x00 to 0xFF, not \"" + value + "\"";
      return false;
    case Kind::Endpoint:
      if (ParseEndpoint(value, endpoint)) return true;
      error = key + " takes control, in1 to in7 or out1 to out7, not \"" + value + "\"";
      return false;
  }
  return false;
}

bool CheckLine(const FaultLine& line, std::string& error) {
  if (line.name == "seed") {
    uint64_t n = 0;
    // LineFromWords stores the seed's number as a key with an empty value, so "seed 7" is one
    // pair; "seed" alone or "seed 1 2" fails on the size.
    if (line.values.size() == 1 && line.values[0].second.empty() && ParseCount(line.values[0].first, n))
      return true;
    error = "seed takes one whole number from 0 to " +
            std::to_string(std::numeric_limits<uint64_t>::max());
    return false;
  }
  const Schema* schema = FindSchema(line.name);
  if (!schema) {
    error = "unknown fault \"" + line.name + "\"";
    return false;
  }
  for (const auto& [key, value] : line.values) {
    const Key* known = nullptr;
    for (const Key& k : schema->keys)
      if (key == k.name) known = &k;
    if (!known) {
      error = line.name + " takes no \"" + key + "\"";
      return false;
    }
    if (!CheckValue(known->kind, key, value, error)) return false;
    // Counts the key itself too, so 1 is the normal result.
    int seen = 0;
    for (const auto& other : line.values) seen += other.first == key;
    if (seen > 1) {
      error = line.name + ": \"" + key + "\" given twice";
      return false;
    }
  }
  auto has = [&](const char* key) {
    for (const auto& v : line.values)
      if (v.first == key) return true;
    return false;
  };
  // Both none and more than one of a group are refused: "every 5 rate 0.1" gives 2 and the message
  // "takes one of every or rate". Faults without groups pass straight through.
  for (const auto& group : schema->oneOf) {
    int given = 0;
    std::string names;
    for (const char* key : group) {
      given += has(key);
      names += (names.empty() ? "" : " or ") + std::string(key);
    }
    if (given != 1) {
      error = line.name + " takes " + (group.size() > 1 ? "one of " : "") + names;
      return false;
    }
  }
  // The table cannot say that one key depends on another, so this rule is written out. Both keys
  // qualify a request, and at-ms names none.
  if (line.name == "usb-unplug" && (has("after-bytes") || has("code")) && !has("at-request")) {
    error = "usb-unplug takes after-bytes and code only with at-request";
    return false;
  }
  return true;
}

// An absent key gives an empty string, which ParseRate and ParseCode refuse, so absent and
// unusable look the same to callers.
std::string Value(const FaultLine& line, const char* key) {
  for (const auto& v : line.values)
    if (v.first == key) return v.second;
  return {};
}

std::optional<uint64_t> Count(const FaultLine& line, const char* key) {
  uint64_t n = 0;
  for (const auto& v : line.values)
    if (v.first == key && ParseCount(v.second, n)) return n;
  return std::nullopt;
}

// Sets either the drop or the corrupt fields and leaves the others alone, so a lose line and a
// corrupt line for the same direction add up in one LineFaults.
void SetLineFaults(const FaultLine& line, synthesizer::LineFaults& faults, bool lose) {
  if (auto every = Count(line, "every")) (lose ? faults.dropEvery : faults.corruptEvery) = static_cast<uint32_t>(*every);
  double rate = 0;
  if (ParseRate(Value(line, "rate"), rate)) (lose ? faults.dropRate : faults.corruptRate) = rate;
}

}  // namespace

// Joins the words with spaces, so a checked line parses back to the same fault; the empty value of
// a seed line is left out.
std::string FaultLine::Format() const {
  std::string text = name;
  for (const auto& [key, value] : values) {
    text += " " + key;
    if (!value.empty()) text += " " + value;
  }
  return text;
}

std::vector<std::pair<std::string, std::string>> FaultNames() {
  std::vector<std::pair<std::string, std::string>> names;
  for (const Schema& s : Schemas()) {
    std::string usage = s.name;
    // Every key is shown in brackets, including those of which one must be given.
    for (const Key& k : s.keys) usage += std::string(" [") + k.name + " VALUE]";
    names.emplace_back(usage, s.help);
  }
  names.emplace_back("seed N", "the seed of the faults drawn at random");
  return names;
}

bool IsFaultName(const std::string& name) { return name == "seed" || FindSchema(name); }

bool LineFromWords(const std::vector<std::string>& words, FaultLine& line, std::string& error) {
  line = {};
  if (words.empty()) {
    error = "no fault named";
    return false;
  }
  line.name = words[0];
  // Tested before the words are paired, so a misspelt name is reported as unknown and not as a
  // missing value.
  if (line.name != "seed" && !FindSchema(line.name)) {
    error = "unknown fault \"" + line.name + "\"";
    return false;
  }
  if (line.name == "seed") {
    for (size_t i = 1; i < words.size(); ++i) line.values.emplace_back(words[i], "");
  } else {
    // A name plus whole pairs is an odd number of words; an even number means the last key stands
    // alone, as in "usb-unplug at-ms".
    if (words.size() % 2 == 0) {
      error = line.name + ": \"" + words.back() + "\" has no value";
      return false;
    }
    for (size_t i = 1; i + 1 < words.size(); i += 2) line.values.emplace_back(words[i], words[i + 1]);
  }
  return CheckLine(line, error);
}

bool ParseFaultLines(std::istream& in, const std::string& fileName, std::vector<FaultLine>& lines,
                     std::string& error) {
  // After a failure, lines holds those that came before the bad one.
  lines.clear();
  std::string text;
  for (int number = 1; std::getline(in, text); ++number) {
    const auto comment = text.find('#');
    if (comment != std::string::npos) text.erase(comment);
    std::istringstream words(text);
    std::vector<std::string> list;
    for (std::string word; words >> word;) list.push_back(word);
    // Blank and comment-only lines are skipped but still counted, so the number in a message
    // matches the file.
    if (list.empty()) continue;
    FaultLine line;
    if (!LineFromWords(list, line, error)) {
      error = fileName + ":" + std::to_string(number) + ": " + error;
      return false;
    }
    lines.push_back(std::move(line));
  }
  // getline stops both at the end of the file and on a read error; only the latter is a failure.
  if (in.bad()) {
    error = "cannot read " + fileName;
    return false;
  }
  return true;
}

// Lines apply in order. A repeated seed, usb-unplug or controller-hang replaces the earlier one
// whole, while endpoint faults pile up in a list.
FaultPlan PlanFrom(const std::vector<FaultLine>& lines) {
  FaultPlan plan;
  for (const FaultLine& line : lines) {
    const std::string& n = line.name;
    if (n == "seed") {
      uint64_t seed = 1;
      // at(0) throws for a seed line without a number, which CheckLine does not let through.
      ParseCount(line.values.at(0).first, seed);
      plan.seed = seed;
    } else if (n == "synthesizer-silent") {
      plan.synthesizer.silent = true;
    } else if (n == "lose-to-synthesizer") {
      SetLineFaults(line, plan.synthesizer.received, true);
    } else if (n == "corrupt-to-synthesizer") {
      SetLineFaults(line, plan.synthesizer.received, false);
    } else if (n == "lose-from-synthesizer") {
      SetLineFaults(line, plan.synthesizer.sent, true);
    } else if (n == "corrupt-from-synthesizer") {
      SetLineFaults(line, plan.synthesizer.sent, false);
    } else if (n == "flash-never-finishes") {
      plan.synthesizer.flashNeverFinishes = true;
    } else if (n == "serial-cable-loose") {
      plan.synthesizer.unplugAtByte = Count(line, "at-byte");
    } else if (n == "slow-synthesizer-start") {
      // The check requires ms, so the 0 only serves to unwrap the optional.
      plan.synthesizer.slowStartClocks = Count(line, "ms").value_or(0) * synthesizer::kClocksPerMs;
    } else if (n == "eeprom-write-protected") {
      plan.eepromWriteProtected = true;
    } else if (n == "eeprom-never-acknowledges") {
      plan.eepromNeverAcknowledges = true;
    } else if (n == "i2c-bus-stuck") {
      plan.i2cBusStuck = true;
    } else if (n == "usb-unplug") {
      UsbUnplug unplug;
      unplug.atMs = Count(line, "at-ms");
      unplug.atRequest = Count(line, "at-request");
      unplug.afterBytes = Count(line, "after-bytes").value_or(0);
      uint64_t code = 0;
      // Without a code the field stays unset, and requests are then counted whatever their code.
      if (ParseCode(Value(line, "code"), code)) unplug.code = static_cast<uint8_t>(code);
      unplug.replugAfterMs = Count(line, "replug-after-ms");
      plan.unplug = unplug;
    } else if (n == "endpoint-stall" || n == "endpoint-nak") {
      EndpointFault fault;
      ParseEndpoint(Value(line, "endpoint"), fault);
      fault.stall = n == "endpoint-stall";
      plan.endpoints.push_back(fault);
    } else if (n == "controller-hang") {
      plan.hangAtMs = Count(line, "at-ms");
      plan.hangAtRequest = Count(line, "at-request");
    }
  }
  // Copied after the loop because the seed line may stand anywhere in the file, even below the
  // faults that use it.
  plan.synthesizer.seed = plan.seed;
  return plan;
}

bool ReadFaultFile(const std::filesystem::path& folder, std::vector<FaultLine>& lines,
                   std::string& error) {
  lines.clear();
  const auto path = folder / kFaultFile;
  std::vector<std::uint8_t> bytes;
  bool present = false;
  if (!ReadStateFile(path, kAnySize, bytes, present, error)) return false;
  // An absent file succeeds with the list emptied above; only one that exists and cannot be read
  // is an error.
  if (!present) return true;
  std::istringstream in(std::string(bytes.begin(), bytes.end()));
  // The full path goes in as the file name, so messages point to the folder's own file.
  return ParseFaultLines(in, path.string(), lines, error);
}

}  // namespace virtualunit
