// The registered dialog templates, the open dialogs' control state, and the modal loop that turns a front
// end's user actions into the messages a dialog procedure gets on Windows.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <deque>
#include <mutex>

#include "platform/dialog_host.h"

namespace platform {
namespace {

// The style bits the host acts on: where the tab stops are and where a radio group begins.
constexpr DWORD kTabStop = 0x00010000;  // WS_TABSTOP
constexpr DWORD kGroup = 0x00020000;    // WS_GROUP

// The templates the program registered. A deque: open dialogs keep pointers into it, and a
// template is never replaced or removed once registered.
std::mutex& TemplatesMutex() {
  // Allocated on first use and never deleted, so templates can be registered while static objects
  // are still being constructed, and the mutex is still there for threads running during exit.
  static std::mutex* mutex = new std::mutex;
  return *mutex;
}
std::deque<DialogTemplate>& Templates() {
  static std::deque<DialogTemplate>* templates = new std::deque<DialogTemplate>;
  return *templates;
}

// The fixed properties stay in the template and are reached through shape; text starts as the
// template's text and then changes on its own. Text and checked are read and written under
// DialogsMutex.
struct Control {
  const ControlTemplate* shape;
  HWND window;
  std::string text;
  bool checked = false;
};

// Lives on the stack of DialogBoxParamA, and openDialogs points to it only while that call runs.
// shape, window and procedure do not change once the dialog is listed, so they are read without
// the mutex; focus, enabled, ended and result change under it.
struct Dialog {
  const DialogTemplate* shape;
  HWND window;
  DLGPROC procedure;
  std::vector<Control> controls;
  HWND focus = nullptr;
  bool enabled = true;
  bool ended = false;
  INT_PTR result = 0;
};

// The open dialogs, innermost last. Guarded by the mutex, which is never held while a dialog
// procedure or the front end runs.
std::mutex& DialogsMutex() {
  static std::mutex* mutex = new std::mutex;
  return *mutex;
}
std::vector<Dialog*> openDialogs;
// Dialogs and controls draw from this one sequence and values are not handed out again, so the
// handle of a closed dialog finds nothing instead of a newer one.
std::uintptr_t nextWindow = 0x10000;
// Read without DialogsMutex. Users load it once into a local, so the null check and the call that
// follows see the same pointer.
std::atomic<FrontEnd*> frontEnd{nullptr};

// Functions with the Locked suffix expect the caller to hold DialogsMutex. It is not recursive, so
// they must not take it themselves.
HWND NewWindowLocked() {
  nextWindow += 0x10;
  return reinterpret_cast<HWND>(nextWindow);
}

Dialog* FindDialogLocked(HWND window) {
  for (Dialog* dialog : openDialogs) {
    if (dialog->window == window) return dialog;
  }
  return nullptr;
}

// Needs DialogsMutex held by the caller as well. The result points into dialog.controls, which
// does not grow after the dialog is opened; with duplicate ids the first in template order wins.
Control* FindControl(Dialog& dialog, int id) {
  for (Control& control : dialog.controls) {
    if (control.shape->id == id) return &control;
  }
  return nullptr;
}

Control* FindControlByWindow(Dialog& dialog, HWND window) {
  for (Control& control : dialog.controls) {
    if (control.window == window) return &control;
  }
  return nullptr;
}

bool IsButton(const Control& control) {
  return control.shape->kind == ControlKind::AutoRadioButton ||
         control.shape->kind == ControlKind::PushButton ||
         control.shape->kind == ControlKind::DefaultPushButton;
}

// Copies texts and flags, so the front end can use the result after the mutex is released.
DialogSnapshot SnapshotLocked(const Dialog& dialog) {
  DialogSnapshot snapshot;
  snapshot.templateName = dialog.shape->name;
  snapshot.caption = dialog.shape->caption;
  snapshot.window = dialog.window;
  snapshot.enabled = dialog.enabled;
  for (const Control& control : dialog.controls) {
    snapshot.controls.push_back(
        ControlState{control.shape->id, control.shape->kind, control.window, control.text, control.checked});
    // Without a focus, dialog.focus is null, which matches no control's window, and focusId stays
    // empty.
    if (control.window == dialog.focus) snapshot.focusId = control.shape->id;
  }
  return snapshot;
}

DialogSnapshot Snapshot(const Dialog& dialog) {
  std::lock_guard<std::mutex> guard(DialogsMutex());
  return SnapshotLocked(dialog);
}

// The user's click on an auto radio button checks it and clears the others of its group: the
// run of controls from the last one with WS_GROUP up to the next one with it.
void ClickRadioLocked(Dialog& dialog, Control& clicked) {
  auto& controls = dialog.controls;
  // The index comes from pointer subtraction, so clicked must be an element of dialog.controls and
  // not a copy.
  std::size_t at = static_cast<std::size_t>(&clicked - controls.data());
  std::size_t first = at;
  while (first > 0 && (controls[first].shape->style & kGroup) == 0) --first;
  // Example: five controls, WS_GROUP on 1 and 4, click on 2. first steps back from 2 to 1, end
  // moves from 3 to 4, so controls 1 to 3 are visited: 2 is checked, radio buttons at 1 and 3 are
  // cleared. With no WS_GROUP before the clicked control the run starts at 0.
  std::size_t end = at + 1;
  while (end < controls.size() && (controls[end].shape->style & kGroup) == 0) ++end;
  for (std::size_t i = first; i < end; ++i) {
    if (controls[i].shape->kind == ControlKind::AutoRadioButton) controls[i].checked = i == at;
  }
}

// Call with DialogsMutex released: the procedure usually calls back into functions such as
// GetDlgItemTextA, which lock it. The id goes into the low word of wParam and the code into the
// high word, so only the id's low 16 bits arrive.
void SendCommand(Dialog& dialog, int id, WORD code, HWND control) {
  dialog.procedure(dialog.window, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(id), code),
                   reinterpret_cast<LPARAM>(control));
}

// Reads only the template, so it needs no lock. The fallback IDOK need not exist as a control; the
// command is then sent with a null control handle.
int DefaultButtonId(const Dialog& dialog) {
  for (const Control& control : dialog.controls) {
    if (control.shape->kind == ControlKind::DefaultPushButton) return control.shape->id;
  }
  return IDOK;
}

HWND ControlWindow(Dialog& dialog, int id) {
  std::lock_guard<std::mutex> guard(DialogsMutex());
  Control* control = FindControl(dialog, id);
  return control ? control->window : nullptr;
}

// State changes under the mutex, then the procedure is called with it released; what the call
// needs is copied to locals first. An action on an unknown or unsuitable control is dropped, and
// the modal loop asks for the next one.
void Deliver(Dialog& dialog, const UserAction& action) {
  switch (action.kind) {
    case UserAction::Kind::Type: {
      HWND window;
      {
        std::lock_guard<std::mutex> guard(DialogsMutex());
        Control* control = FindControl(dialog, action.control);
        if (control == nullptr || control->shape->kind != ControlKind::Edit) return;
        // Stored before EN_CHANGE is sent, so a procedure that reads the text in response gets the
        // new one.
        control->text = action.text;
        dialog.focus = control->window;
        window = control->window;
      }
      SendCommand(dialog, action.control, EN_CHANGE, window);
      return;
    }
    case UserAction::Kind::Click: {
      HWND window;
      bool button;
      {
        std::lock_guard<std::mutex> guard(DialogsMutex());
        Control* control = FindControl(dialog, action.control);
        if (control == nullptr || control->shape->kind == ControlKind::Label) return;
        if (control->shape->kind == ControlKind::AutoRadioButton) ClickRadioLocked(dialog, *control);
        dialog.focus = control->window;
        window = control->window;
        button = IsButton(*control);
      }
      // A click on an edit control only moves the focus; the procedure hears nothing of it.
      if (button) SendCommand(dialog, action.control, BN_CLICKED, window);
      return;
    }
    case UserAction::Kind::Enter: {
      int id = DefaultButtonId(dialog);
      SendCommand(dialog, id, BN_CLICKED, ControlWindow(dialog, id));
      return;
    }
    case UserAction::Kind::Escape:
    case UserAction::Kind::Close:
      // This does not end the dialog by itself: the loop goes on unless the procedure answers with
      // EndDialog.
      SendCommand(dialog, IDCANCEL, BN_CLICKED, ControlWindow(dialog, IDCANCEL));
      return;
    case UserAction::Kind::Abandon: {
      std::lock_guard<std::mutex> guard(DialogsMutex());
      dialog.ended = true;
      dialog.result = action.result;
      return;
    }
  }
}

bool SameName(const std::string& a, const char* b) {
  std::size_t length = std::strlen(b);
  if (a.size() != length) return false;
  for (std::size_t i = 0; i < length; ++i) {
    // tolower is undefined for negative values other than EOF, and a plain char above 127 may be
    // negative, hence the casts.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

// The name, caption and text pointers are stored as they are, not the characters behind them, so
// those strings must stay valid for the rest of the run.
bool RegisterDialogTemplate(DialogTemplate shape) {
  std::lock_guard<std::mutex> guard(TemplatesMutex());
  for (const DialogTemplate& known : Templates()) {
    if (SameName(shape.name, known.name)) return false;
  }
  Templates().push_back(std::move(shape));
  return true;
}

const DialogTemplate* FindDialogTemplate(const std::string& name) {
  std::lock_guard<std::mutex> guard(TemplatesMutex());
  for (const DialogTemplate& shape : Templates()) {
    if (SameName(name, shape.name)) return &shape;
  }
  return nullptr;
}

const ControlState* DialogSnapshot::Find(int id) const {
  for (const ControlState& control : controls) {
    if (control.id == id) return &control;
  }
  return nullptr;
}

std::string DialogSnapshot::Text(int id) const {
  const ControlState* control = Find(id);
  return control ? control->text : std::string();
}

bool DialogSnapshot::Checked(int id) const {
  const ControlState* control = Find(id);
  return control != nullptr && control->checked;
}

// A dialog already open keeps asking the front end it started with for actions, while TextSet,
// CheckSet, FocusSet and message boxes go to the new one at once.
void SetFrontEnd(FrontEnd* newFrontEnd) { frontEnd = newFrontEnd; }
FrontEnd* CurrentFrontEnd() { return frontEnd; }

std::optional<DialogSnapshot> ActiveDialog() {
  std::lock_guard<std::mutex> guard(DialogsMutex());
  if (openDialogs.empty()) return std::nullopt;
  return SnapshotLocked(*openDialogs.back());
}

}  // namespace platform

using namespace platform;

INT_PTR DialogBoxParamA(HINSTANCE /*instance*/, LPCSTR templateName, HWND /*parent*/,
                        DLGPROC dialogFunc, LPARAM initParam) {
  FrontEnd* user = frontEnd;
  const DialogTemplate* shape = templateName ? FindDialogTemplate(templateName) : nullptr;
  // -1 is how DialogBoxParam reports failure on Windows; here the procedure has then not been
  // called at all.
  if (user == nullptr || shape == nullptr || dialogFunc == nullptr) return -1;

  Dialog dialog{shape, nullptr, dialogFunc, {}};
  HWND firstTabStop = nullptr;
  {
    std::lock_guard<std::mutex> guard(DialogsMutex());
    // The dialog takes its handle before its controls: the first dialog of a run gets 0x10010, its
    // controls 0x10020, 0x10030 and so on.
    dialog.window = NewWindowLocked();
    for (const ControlTemplate& control : shape->controls) {
      HWND window = NewWindowLocked();
      dialog.controls.push_back(Control{&control, window, control.text});
      if (firstTabStop == nullptr && (control.style & kTabStop) != 0) firstTabStop = window;
    }
    // Must come before WM_INITDIALOG, since the procedure's calls find the dialog by its handle in
    // this list.
    openDialogs.push_back(&dialog);
  }

  // As on Windows: a procedure that returns true from WM_INITDIALOG gets the focus put on the
  // control named in wParam; one that returns false keeps the focus it set itself.
  INT_PTR keepDefault = dialogFunc(dialog.window, WM_INITDIALOG, reinterpret_cast<WPARAM>(firstTabStop), initParam);
  if (keepDefault != 0 && firstTabStop != nullptr) SetFocus(firstTabStop);
  // Comes after initialization so that the snapshot shows what the procedure filled in. The front
  // end may therefore get TextSet, CheckSet or FocusSet before DialogOpened.
  user->DialogOpened(Snapshot(dialog));

  // The flag is tested before the first action is requested, so a procedure that calls EndDialog
  // during WM_INITDIALOG closes the dialog without any input.
  for (;;) {
    {
      std::lock_guard<std::mutex> guard(DialogsMutex());
      if (dialog.ended) break;
    }
    UserAction action = user->NextAction(Snapshot(dialog));
    Deliver(dialog, action);
  }

  {
    std::lock_guard<std::mutex> guard(DialogsMutex());
    // Found by address, not popped from the end: with dialogs open on several threads this one
    // need not be last. It has to leave the list before the stack object goes away.
    openDialogs.erase(std::find(openDialogs.begin(), openDialogs.end(), &dialog));
  }
  user->DialogEnded(dialog.result);
  return dialog.result;
}

BOOL EndDialog(HWND window, INT_PTR result) {
  std::lock_guard<std::mutex> guard(DialogsMutex());
  Dialog* dialog = FindDialogLocked(window);
  if (dialog == nullptr) return FALSE;
  // Ends the modal loop once the procedure has returned to it.
  dialog->ended = true;
  dialog->result = result;
  return TRUE;
}

UINT GetDlgItemTextA(HWND window, int itemId, LPSTR text, int maxCount) {
  if (text == nullptr || maxCount <= 0) return 0;
  std::lock_guard<std::mutex> guard(DialogsMutex());
  Dialog* dialog = FindDialogLocked(window);
  Control* control = dialog ? FindControl(*dialog, itemId) : nullptr;
  if (control == nullptr) {
    text[0] = '\0';
    return 0;
  }
  // Room is kept for the terminator: "hello" with maxCount 4 copies min(5, 3) = 3 characters,
  // giving "hel" and returning 3. The check for maxCount <= 0 above keeps the subtraction from
  // turning into a huge size.
  std::size_t count = std::min(control->text.size(), static_cast<std::size_t>(maxCount - 1));
  std::memcpy(text, control->text.data(), count);
  text[count] = '\0';
  return static_cast<UINT>(count);
}

// EN_CHANGE is sent even if the text is the same as before, and runs the procedure inside this
// call. A procedure that sets the same edit control while handling EN_CHANGE is entered again and
// needs its own stop condition.
BOOL SetDlgItemTextA(HWND window, int itemId, LPCSTR text) {
  Dialog* dialog;
  HWND controlWindow;
  bool edit;
  std::string newText = text ? text : "";
  {
    std::lock_guard<std::mutex> guard(DialogsMutex());
    dialog = FindDialogLocked(window);
    Control* control = dialog ? FindControl(*dialog, itemId) : nullptr;
    if (control == nullptr) return FALSE;
    control->text = newText;
    controlWindow = control->window;
    edit = control->shape->kind == ControlKind::Edit;
  }
  // Told before the procedure runs, so if that sets the text again the front end hears of the
  // changes in the order they were made.
  if (FrontEnd* user = frontEnd) user->TextSet(itemId, newText);
  // An edit control tells its dialog about every change of its text, this one included.
  if (edit) SendCommand(*dialog, itemId, EN_CHANGE, controlWindow);
  return TRUE;
}

HWND GetDlgItem(HWND window, int itemId) {
  std::lock_guard<std::mutex> guard(DialogsMutex());
  Dialog* dialog = FindDialogLocked(window);
  Control* control = dialog ? FindControl(*dialog, itemId) : nullptr;
  return control ? control->window : nullptr;
}

// Accepts a control of any open dialog. An unknown handle, a dialog's own included, changes
// nothing and returns null.
HWND SetFocus(HWND window) {
  std::optional<int> focusId;
  HWND previous = nullptr;
  {
    std::lock_guard<std::mutex> guard(DialogsMutex());
    Dialog* owner = nullptr;
    Control* control = nullptr;
    for (Dialog* dialog : openDialogs) {
      if (Control* found = FindControlByWindow(*dialog, window)) {
        owner = dialog;
        control = found;
      }
    }
    // Null takes the focus away from the innermost dialog; the front end then gets an empty id.
    if (window == nullptr && !openDialogs.empty()) owner = openDialogs.back();
    if (owner == nullptr) return nullptr;
    previous = owner->focus;
    owner->focus = window;
    if (control != nullptr) focusId = control->shape->id;
  }
  if (FrontEnd* user = frontEnd) user->FocusSet(focusId);
  return previous;
}

BOOL CheckDlgButton(HWND window, int buttonId, UINT check) {
  // Any value other than BST_CHECKED clears the button.
  bool checked = check == BST_CHECKED;
  {
    std::lock_guard<std::mutex> guard(DialogsMutex());
    Dialog* dialog = FindDialogLocked(window);
    Control* control = dialog ? FindControl(*dialog, buttonId) : nullptr;
    if (control == nullptr || !IsButton(*control)) return FALSE;
    // Only the button named: the program, unlike the user's click, keeps the group as it is.
    control->checked = checked;
  }
  if (FrontEnd* user = frontEnd) user->CheckSet(buttonId, checked);
  return TRUE;
}

UINT IsDlgButtonChecked(HWND window, int buttonId) {
  std::lock_guard<std::mutex> guard(DialogsMutex());
  Dialog* dialog = FindDialogLocked(window);
  Control* control = dialog ? FindControl(*dialog, buttonId) : nullptr;
  return control != nullptr && control->checked ? BST_CHECKED : BST_UNCHECKED;
}

int MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type) {
  FrontEnd* user = frontEnd;
  if (user == nullptr) return 0;
  // Looks the owner up on each call and holds the mutex only for the flag, so ActiveDialog can
  // report the disabled dialog while the box waits for its answer. An owner that is null or no
  // open dialog is skipped.
  auto setEnabled = [&](bool enabled) {
    std::lock_guard<std::mutex> guard(DialogsMutex());
    if (Dialog* dialog = FindDialogLocked(owner)) dialog->enabled = enabled;
  };
  // The box is modal to its owner: the dialog takes no input until it is answered.
  setEnabled(false);
  int answer = user->MessageBox(text ? text : "", caption ? caption : "Error", type);
  setEnabled(true);
  return answer;
}

BOOL MessageBeep(UINT type) {
  if (FrontEnd* user = frontEnd) user->Beep(type);
  return TRUE;
}
