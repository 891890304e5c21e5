// USER32's dialog handling on POSIX: the dialog templates the program names, their controls'
// state, and the modal loop. What the user does, and how boxes and beeps reach the user, is a
// front end's job: a terminal, a command line, a test script.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/winapi.h"

namespace platform {

enum class ControlKind { Edit, AutoRadioButton, PushButton, DefaultPushButton, Label };

struct ControlTemplate {
  int id;
  ControlKind kind;
  const char* text;
  int x, y, width, height;  // dialog units
  DWORD style;
};

struct DialogTemplate {
  const char* name;
  const char* caption;
  int x, y, width, height;
  DWORD style;
  const char* fontName;
  int fontPoints;
  std::vector<ControlTemplate> controls;  // tab and group order
};

// The program hands the host its templates (the update dialog's lives in app/, beside the
// Windows resource). A name already registered keeps its first template: false then.
bool RegisterDialogTemplate(DialogTemplate shape);

// Template names are matched as Windows matches resource names: ignoring case. The template
// stays valid for the rest of the run.
const DialogTemplate* FindDialogTemplate(const std::string& name);

struct ControlState {
  int id;
  ControlKind kind;
  HWND window;
  std::string text;
  bool checked = false;
};

struct DialogSnapshot {
  std::string templateName;
  std::string caption;
  HWND window = nullptr;
  std::vector<ControlState> controls;
  std::optional<int> focusId;  // the control with the keyboard focus, if any
  bool enabled = true;         // false while a message box is open

  const ControlState* Find(int id) const;
  std::string Text(int id) const;  // empty for an unknown id
  bool Checked(int id) const;
};

// One thing the user does in the dialog.
struct UserAction {
  enum class Kind {
    Type,     // replaces the edit control's text (control, text)
    Click,    // clicks a button (control): radio buttons check themselves and clear the group
    Enter,    // WM_COMMAND for the default button, id 1
    Escape,   // WM_COMMAND id 2
    Close,    // the window's Close command: WM_COMMAND id 2
    Abandon,  // ends the modal loop at once with result, without the procedure
  };
  Kind kind = Kind::Abandon;
  int control = 0;
  std::string text;
  INT_PTR result = 0;

  static UserAction Of(Kind kind, int control = 0, std::string text = {}, INT_PTR result = 0) {
    UserAction action;
    action.kind = kind;
    action.control = control;
    action.text = std::move(text);
    action.result = result;
    return action;
  }
};

class FrontEnd {
 public:
  virtual ~FrontEnd() = default;
  // Called on the dialog's thread whenever the modal loop is ready for input.
  virtual UserAction NextAction(const DialogSnapshot& dialog) = 0;
  // Blocks until the user answers; returns IDOK, IDYES, IDNO, ... (0 if it cannot show it).
  virtual int MessageBox(const std::string& text, const std::string& caption, UINT type) = 0;
  virtual void Beep(UINT type) = 0;
  // What the program did to the dialog (not what the user did).
  virtual void DialogOpened(const DialogSnapshot& /*dialog*/) {}
  virtual void TextSet(int /*id*/, const std::string& /*text*/) {}
  virtual void CheckSet(int /*id*/, bool /*checked*/) {}
  virtual void FocusSet(std::optional<int> /*id*/) {}
  virtual void DialogEnded(INT_PTR /*result*/) {}
};

// The front end that DialogBoxParamA, MessageBoxA and MessageBeep use; nullptr for none.
// Not owned.
void SetFrontEnd(FrontEnd* frontEnd);
FrontEnd* CurrentFrontEnd();

// The innermost open dialog, if any.
std::optional<DialogSnapshot> ActiveDialog();

}  // namespace platform
