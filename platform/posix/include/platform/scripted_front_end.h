// A user who follows a script, for tests: plays user actions in order, answers questions in
// order, and keeps a record of everything the program showed, with the time of each.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/dialog_host.h"

namespace platform {

// DialogBoxParamA's result when the script ran out while the dialog was still open.
constexpr INT_PTR kScriptExhausted = -2;

struct ScriptRecord {
  enum class Kind {
    Action,           // a user action from the script was played (detail: what)
    MessageBox,       // text, caption, type, answer
    Beep,             // type
    TextSet,          // control, text (SetDlgItemTextA)
    CheckSet,         // control, checked (CheckDlgButton)
    FocusSet,         // control (0 for none)
    DialogOpened,
    DialogEnded,      // result
    ScriptExhausted,  // the dialog wanted input and the script had none left
    ScriptError,      // detail: what went wrong, e.g. a question with no answer left
  };
  Kind kind = Kind::Action;
  std::uint64_t timeNs = 0;
  int control = 0;
  std::string text;
  std::string caption;
  UINT type = 0;
  int answer = 0;
  bool checked = false;
  INT_PTR result = 0;
  std::string detail;

  std::string ToString() const;  // one line, with the time
};
std::ostream& operator<<(std::ostream& out, const ScriptRecord& record);

class ScriptedFrontEnd : public FrontEnd {
 public:
  // The script, played in the order given.
  // Type, CheckEprom and CheckFlash name controls by their place in the open dialog's
  // template, so that the ids stay the program's: its edit field, its first and its second
  // radio button ("Update Eprom" and "Update Flash" in the update dialog).
  ScriptedFrontEnd& Type(const std::string& text);  // into the field
  ScriptedFrontEnd& CheckEprom();                   // clicks the first radio button
  ScriptedFrontEnd& CheckFlash();                   // clicks the second radio button
  ScriptedFrontEnd& PressDownLoad();                // clicks id 1
  ScriptedFrontEnd& PressCancel();                  // clicks id 2
  ScriptedFrontEnd& PressEnter();
  ScriptedFrontEnd& PressEscape();
  ScriptedFrontEnd& CloseWindow();
  ScriptedFrontEnd& Click(int id);
  ScriptedFrontEnd& Wait(DWORD milliseconds);  // Sleep before the next action
  // Answers to MB_YESNO questions, in order.
  ScriptedFrontEnd& AnswerYes();
  ScriptedFrontEnd& AnswerNo();

  const std::vector<ScriptRecord>& Records() const { return records_; }
  std::vector<ScriptRecord> RecordsOf(ScriptRecord::Kind kind) const;
  std::vector<std::string> MessageTexts() const;  // the texts of all message boxes, in order
  std::size_t BeepCount() const;
  // Script errors, a script that ran out, and script steps or answers left unused; empty when
  // the dialog and the script agreed.
  std::string Problems() const;
  std::string Format() const;  // the whole record, one line each, for failure messages

  UserAction NextAction(const DialogSnapshot& dialog) override;
  int MessageBox(const std::string& text, const std::string& caption, UINT type) override;
  void Beep(UINT type) override;
  void DialogOpened(const DialogSnapshot& dialog) override;
  void TextSet(int id, const std::string& text) override;
  void CheckSet(int id, bool checked) override;
  void FocusSet(std::optional<int> id) override;
  void DialogEnded(INT_PTR result) override;

 private:
  // The control a step names by its place in the template, found once the dialog is open.
  enum class Place { Id, Field, FirstRadio, SecondRadio };
  struct Step {
    UserAction action;
    Place place = Place::Id;
    DWORD waitMs = 0;
    bool isWait = false;
  };
  ScriptedFrontEnd& AddAt(Place place, UserAction action);
  static std::optional<int> PlaceIn(const DialogSnapshot& dialog, Place place);
  static std::string PlaceName(Place place);
  static std::string DescribeStep(const Step& step);
  ScriptedFrontEnd& Add(UserAction action);
  ScriptRecord& Record(ScriptRecord::Kind kind);

  std::deque<Step> script_;
  std::deque<int> answers_;
  std::vector<ScriptRecord> records_;
};

}  // namespace platform
