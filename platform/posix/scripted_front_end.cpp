// The scripted user of the tests.
#include "platform/scripted_front_end.h"

#include <cstdio>

#include "platform/clock.h"

namespace platform {
namespace {

// Escaping line breaks keeps each record on one line of the log, and escaping quotes and
// backslashes keeps the end of the text unambiguous: a"b becomes "a\"b". Other control characters,
// such as a tab, pass through unchanged.
std::string Quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// A whole number of milliseconds prints without a fraction. Otherwise the remainder is padded to
// six digits, so 1000005 ns gives "1.000005 ms"; without the padding it would read as 1.5.
std::string Time(std::uint64_t ns) {
  char buffer[48];
  if (ns % 1000000 == 0) {
    std::snprintf(buffer, sizeof buffer, "%llu ms", static_cast<unsigned long long>(ns / 1000000));
  } else {
    std::snprintf(buffer, sizeof buffer, "%llu.%06llu ms", static_cast<unsigned long long>(ns / 1000000),
                  static_cast<unsigned long long>(ns % 1000000));
  }
  return buffer;
}

// Values without a case here print as plain numbers, among them the 0 that MessageBox records for
// a box it cannot answer.
std::string AnswerName(int answer) {
  switch (answer) {
    case IDOK:
      return "IDOK";
    case IDCANCEL:
      return "IDCANCEL";
    case IDYES:
      return "IDYES";
    case IDNO:
      return "IDNO";
    default:
      return std::to_string(answer);
  }
}

std::string Hex(UINT value) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "0x%X", value);
  return buffer;
}

// Type and Click print the control id, so a step addressed by place must have its id filled in
// first. DescribeStep covers the steps that are still unresolved.
std::string Describe(const UserAction& action) {
  switch (action.kind) {
    case UserAction::Kind::Type:
      return "type " + Quoted(action.text) + " into " + std::to_string(action.control);
    case UserAction::Kind::Click:
      return "click " + std::to_string(action.control);
    case UserAction::Kind::Enter:
      return "press Enter";
    case UserAction::Kind::Escape:
      return "press Escape";
    case UserAction::Kind::Close:
      return "close the window";
    case UserAction::Kind::Abandon:
      return "abandon the dialog";
  }
  return "?";
}

}  // namespace

// The kind decides which fields are read; the others are ignored. No line end is added here:
// Format and Problems append it themselves.
std::string ScriptRecord::ToString() const {
  std::string line = "[" + Time(timeNs) + "] ";
  switch (kind) {
    case Kind::Action:
      return line + "user: " + detail;
    case Kind::MessageBox:
      return line + "message box " + Quoted(text) + " caption " + Quoted(caption) + " type " +
             Hex(type) + " -> " + AnswerName(answer);
    case Kind::Beep:
      return line + "beep " + Hex(type);
    case Kind::TextSet:
      return line + "text of " + std::to_string(control) + " set to " + Quoted(text);
    case Kind::CheckSet:
      return line + std::to_string(control) + (checked ? " checked" : " unchecked");
    case Kind::FocusSet:
      // Control 0 means that nothing has the focus, matching what FocusSet stores for an empty id.
      return line + "focus on " + (control == 0 ? std::string("nothing") : std::to_string(control));
    case Kind::DialogOpened:
      return line + "dialog " + Quoted(text) + " opened";
    case Kind::DialogEnded:
      return line + "dialog ended with " + std::to_string(result);
    case Kind::ScriptExhausted:
      return line + "SCRIPT EXHAUSTED: " + detail;
    case Kind::ScriptError:
      return line + "SCRIPT ERROR: " + detail;
  }
  return line + "?";
}

std::ostream& operator<<(std::ostream& out, const ScriptRecord& record) {
  return out << record.ToString();
}

ScriptedFrontEnd& ScriptedFrontEnd::Add(UserAction action) {
  Step step;
  step.action = std::move(action);
  script_.push_back(std::move(step));
  return *this;
}

// Searches in the order of dialog.controls and counts only auto radio buttons. With edit 10, radio
// 11 and radio 12, Field gives 10 and SecondRadio gives 12. A dialog without a match gives
// nullopt, which NextAction turns into a script error.
std::optional<int> ScriptedFrontEnd::PlaceIn(const DialogSnapshot& dialog, Place place) {
  int radios = 0;
  for (const ControlState& control : dialog.controls) {
    if (place == Place::Field && control.kind == ControlKind::Edit) return control.id;
    if (control.kind != ControlKind::AutoRadioButton) continue;
    ++radios;
    if ((place == Place::FirstRadio && radios == 1) || (place == Place::SecondRadio && radios == 2)) {
      return control.id;
    }
  }
  return std::nullopt;
}

std::string ScriptedFrontEnd::PlaceName(Place place) {
  switch (place) {
    case Place::Field:
      return "edit field";
    case Place::FirstRadio:
      return "first radio button";
    case Place::SecondRadio:
      return "second radio button";
    case Place::Id:
      break;
  }
  return "control";
}

// A step addressed by place has no real control id until NextAction looks it up, so the place is
// named instead. Whatever is not Type is worded as a click, because the builders here pair a place
// only with those two kinds.
std::string ScriptedFrontEnd::DescribeStep(const Step& step) {
  if (step.place == Place::Id) return Describe(step.action);
  if (step.action.kind == UserAction::Kind::Type) {
    return "type " + Quoted(step.action.text) + " into the " + PlaceName(step.place);
  }
  return "click the " + PlaceName(step.place);
}

// Add has to run first: only then is script_.back() the new step whose place is being set.
ScriptedFrontEnd& ScriptedFrontEnd::AddAt(Place place, UserAction action) {
  Add(std::move(action));
  script_.back().place = place;
  return *this;
}

ScriptedFrontEnd& ScriptedFrontEnd::Type(const std::string& text) {
  return AddAt(Place::Field, UserAction::Of(UserAction::Kind::Type, 0, text));
}
// The radio buttons are addressed by their order in the dialog, not by id, so this depends on the
// first one staying first.
ScriptedFrontEnd& ScriptedFrontEnd::CheckEprom() {
  return AddAt(Place::FirstRadio, UserAction::Of(UserAction::Kind::Click));
}
ScriptedFrontEnd& ScriptedFrontEnd::CheckFlash() {
  return AddAt(Place::SecondRadio, UserAction::Of(UserAction::Kind::Click));
}
// IDOK and IDCANCEL are fixed ids, so these clicks need no lookup in the dialog snapshot.
ScriptedFrontEnd& ScriptedFrontEnd::PressDownLoad() { return Click(IDOK); }
ScriptedFrontEnd& ScriptedFrontEnd::PressCancel() { return Click(IDCANCEL); }
ScriptedFrontEnd& ScriptedFrontEnd::PressEnter() { return Add(UserAction::Of(UserAction::Kind::Enter)); }
ScriptedFrontEnd& ScriptedFrontEnd::PressEscape() { return Add(UserAction::Of(UserAction::Kind::Escape)); }
ScriptedFrontEnd& ScriptedFrontEnd::CloseWindow() { return Add(UserAction::Of(UserAction::Kind::Close)); }
ScriptedFrontEnd& ScriptedFrontEnd::Click(int id) {
  return Add(UserAction::Of(UserAction::Kind::Click, id));
}
// The isWait flag, not the duration, marks the step as a wait, so Wait(0) still counts as one and
// reaches Sleep(0).
ScriptedFrontEnd& ScriptedFrontEnd::Wait(DWORD milliseconds) {
  Step step;
  step.waitMs = milliseconds;
  step.isWait = true;
  script_.push_back(std::move(step));
  return *this;
}
// Answers have their own queue, apart from the steps. They are matched to Yes/No boxes in the
// order added, wherever they stand in the chain of builder calls.
ScriptedFrontEnd& ScriptedFrontEnd::AnswerYes() {
  answers_.push_back(IDYES);
  return *this;
}
ScriptedFrontEnd& ScriptedFrontEnd::AnswerNo() {
  answers_.push_back(IDNO);
  return *this;
}

// Stamps the current time and returns the stored record for the caller to fill in. Callers finish
// with the reference before recording anything else, so nothing relies on it surviving another
// append.
ScriptRecord& ScriptedFrontEnd::Record(ScriptRecord::Kind kind) {
  ScriptRecord record;
  record.kind = kind;
  record.timeNs = NowNs();
  records_.push_back(std::move(record));
  return records_.back();
}

std::vector<ScriptRecord> ScriptedFrontEnd::RecordsOf(ScriptRecord::Kind kind) const {
  std::vector<ScriptRecord> found;
  for (const ScriptRecord& record : records_) {
    if (record.kind == kind) found.push_back(record);
  }
  return found;
}

std::vector<std::string> ScriptedFrontEnd::MessageTexts() const {
  std::vector<std::string> texts;
  for (const ScriptRecord& record : RecordsOf(ScriptRecord::Kind::MessageBox)) texts.push_back(record.text);
  return texts;
}

std::size_t ScriptedFrontEnd::BeepCount() const { return RecordsOf(ScriptRecord::Kind::Beep).size(); }

// An empty result means that the script ran without an error and that every step and answer was
// used. Leftover steps are described by place, since no dialog is at hand to resolve them.
std::string ScriptedFrontEnd::Problems() const {
  std::string problems;
  for (const ScriptRecord& record : records_) {
    if (record.kind == ScriptRecord::Kind::ScriptExhausted || record.kind == ScriptRecord::Kind::ScriptError) {
      problems += record.ToString() + "\n";
    }
  }
  for (const Step& step : script_) {
    problems += "unused script step: " +
                (step.isWait ? "wait " + std::to_string(step.waitMs) + " ms" : DescribeStep(step)) + "\n";
  }
  for (int answer : answers_) problems += "unused answer: " + AnswerName(answer) + "\n";
  return problems;
}

std::string ScriptedFrontEnd::Format() const {
  std::string text;
  for (const ScriptRecord& record : records_) text += record.ToString() + "\n";
  return text;
}

// Loops until there is a real user action to return. Waits are slept through here and steps whose
// place is not found are recorded and skipped, so one call can consume several steps.
UserAction ScriptedFrontEnd::NextAction(const DialogSnapshot& dialog) {
  for (;;) {
    if (script_.empty()) {
      // With no step left there is nothing to wait for, so the caller gets an Abandon action
      // carrying kScriptExhausted, and the record shows up in Problems.
      Record(ScriptRecord::Kind::ScriptExhausted).detail =
          "the dialog is still open and waits for input, but the script has no step left";
      return UserAction::Of(UserAction::Kind::Abandon, 0, {}, kScriptExhausted);
    }
    // The step leaves the queue before it is carried out, so one that fails is neither retried nor
    // listed again as unused.
    Step step = std::move(script_.front());
    script_.pop_front();
    if (step.isWait) {
      // Recorded before sleeping, so the entry bears the start of the wait: a 50 ms wait begun at
      // 100 ms is logged at 100 ms.
      Record(ScriptRecord::Kind::Action).detail = "wait " + std::to_string(step.waitMs) + " ms";
      Sleep(step.waitMs);
      continue;
    }
    if (step.place != Place::Id) {
      // The place is resolved against the snapshot of this call, not when the script was built, so
      // a script needs no control ids in advance.
      const std::optional<int> id = PlaceIn(dialog, step.place);
      if (!id) {
        Record(ScriptRecord::Kind::ScriptError).detail =
            "the dialog has no " + PlaceName(step.place) + " for: " + DescribeStep(step);
        continue;
      }
      step.action.control = *id;
    }
    Record(ScriptRecord::Kind::Action).detail = Describe(step.action);
    return step.action;
  }
}

// The low four bits of the type select the button set; icon and default-button flags lie above
// them. For 0x24 the mask leaves 4, MB_YESNO. An OK box uses up no scripted answer, and an
// unsupported set returns 0 with an error recorded.
int ScriptedFrontEnd::MessageBox(const std::string& text, const std::string& caption, UINT type) {
  int answer = 0;
  std::string error;
  switch (type & 0xF) {
    case MB_OK:
      answer = IDOK;
      break;
    case MB_YESNO:
      if (answers_.empty()) {
        // Answering IDNO lets the run go on, while the recorded error still makes the missing
        // answer visible in Problems.
        answer = IDNO;
        error = "a Yes/No question with no scripted answer left (answered IDNO): " + Quoted(text);
      } else {
        answer = answers_.front();
        answers_.pop_front();
      }
      break;
    default:
      error = "a message box of type " + Hex(type) + " the script cannot answer: " + Quoted(text);
      break;
  }
  // The box is recorded and filled in before any error, so the log shows the question first and
  // the complaint after it.
  ScriptRecord& record = Record(ScriptRecord::Kind::MessageBox);
  record.text = text;
  record.caption = caption;
  record.type = type;
  record.answer = answer;
  if (!error.empty()) Record(ScriptRecord::Kind::ScriptError).detail = error;
  return answer;
}

void ScriptedFrontEnd::Beep(UINT type) { Record(ScriptRecord::Kind::Beep).type = type; }

void ScriptedFrontEnd::DialogOpened(const DialogSnapshot& dialog) {
  Record(ScriptRecord::Kind::DialogOpened).text = dialog.templateName;
}

void ScriptedFrontEnd::TextSet(int id, const std::string& text) {
  ScriptRecord& record = Record(ScriptRecord::Kind::TextSet);
  record.control = id;
  record.text = text;
}

void ScriptedFrontEnd::CheckSet(int id, bool checked) {
  ScriptRecord& record = Record(ScriptRecord::Kind::CheckSet);
  record.control = id;
  record.checked = checked;
}

void ScriptedFrontEnd::FocusSet(std::optional<int> id) {
  Record(ScriptRecord::Kind::FocusSet).control = id.value_or(0);
}

void ScriptedFrontEnd::DialogEnded(INT_PTR result) {
  Record(ScriptRecord::Kind::DialogEnded).result = result;
}

}  // namespace platform
