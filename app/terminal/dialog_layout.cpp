// Drawing the dialog and its message boxes into a grid, laid out from the dialog template.
#include <algorithm>

#include "app/terminal/terminal_front_end.h"

using platform::ControlKind;
using platform::ControlTemplate;

namespace {

constexpr int kClientTop = 3;  // below the frame, the caption and the caption's rule
constexpr int kClientLeft = 1;
// Message text wraps at this width; a long caption can still make the box wider.
constexpr std::size_t kBoxTextColumns = 60;

// Template positions count from the client area, so the frame and caption are added after the
// conversion to cells.
int ControlRow(const ControlTemplate& control) { return kClientTop + UnitsToRows(control.y); }
int ControlColumn(const ControlTemplate& control) { return kClientLeft + UnitsToColumns(control.x); }

// An odd blank goes to the right: "Cancel" in 11 columns gets 2 before and 3 after. Longer text is
// cut, and a negative width counts as 0, which keeps the size conversion from wrapping.
std::string Centred(const std::string& text, int width) {
  if (static_cast<int>(text.size()) >= width) return text.substr(0, static_cast<std::size_t>(std::max(width, 0)));
  const std::size_t left = static_cast<std::size_t>(width - static_cast<int>(text.size())) / 2;
  std::string out(left, ' ');
  out += text;
  out.resize(static_cast<std::size_t>(width), ' ');
  return out;
}

// Bytes the terminal cannot show as one cell are shown as '?'; the text itself is untouched.
std::string Printable(std::string text) {
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) c = '?';
  }
  return text;
}

// "[ DownLoad ]"; the focused button as "< DownLoad >" in reverse, the one Enter presses bold.
void DrawButton(Screen& screen, int row, int col, int width, const std::string& text, bool focused,
                bool enterPresses, bool enabled) {
  // The brackets take two of the width's cells, so the face fills the button's width exactly when
  // that is at least 2.
  std::string face = (focused ? "<" : "[") + Centred(text, width - 2) + (focused ? ">" : "]");
  // The order decides: a disabled button is dim even when focused, though it keeps its angle
  // brackets, and reverse wins over bold.
  Attr attr = !enabled ? Attr::Dim : focused ? Attr::Reverse : enterPresses ? Attr::Bold : Attr::Plain;
  screen.Put(row, col, face, attr);
}

std::string AnswerName(int answer) {
  switch (answer) {
    case IDOK: return "OK";
    case IDCANCEL: return "Cancel";
    case IDYES: return "Yes";
    case IDNO: return "No";
  }
  return "?";
}

}  // namespace

// Two cells go to the brackets that DrawDialog puts around the field.
int FieldColumns(const ControlTemplate& field) { return UnitsToColumns(field.width) - 2; }

// Moves the view no further than needed to keep the caret in it. With 10 columns and scroll 0, a
// caret at 10 gives scroll 1 and lands in the last cell; with scroll 5, a caret at 3 gives 3. A
// column count below 1 is treated as 1.
std::size_t ScrollFor(std::size_t caret, std::size_t scroll, int shownColumns) {
  const std::size_t shown = static_cast<std::size_t>(std::max(shownColumns, 1));
  if (caret < scroll) return caret;
  if (caret >= scroll + shown) return caret - shown + 1;
  return scroll;
}

// view.dialog must not be null. view.scroll is used as given, so the caret has to lie within the
// shown part already, as ScrollFor arranges. Without a template only the frame and caption are
// drawn, at the default window size.
void DrawDialog(Screen& screen, const DialogView& view) {
  const platform::DialogSnapshot& dialog = *view.dialog;
  const platform::DialogTemplate* shape = platform::FindDialogTemplate(dialog.templateName);
  // The added 2 are the frame's sides; in the row count, kClientTop covers the top lines and the 1
  // is the bottom edge.
  const int columns = shape ? UnitsToColumns(shape->width) + 2 : kWindowColumns;
  const int rows = shape ? kClientTop + UnitsToRows(shape->height) + 1 : kWindowRows;
  const Attr frame = view.enabled ? Attr::Plain : Attr::Dim;
  screen.Box(0, 0, columns, rows, frame);
  screen.Fill(1, 1, columns - 2, ' ', view.enabled ? Attr::Reverse : Attr::Dim);
  screen.Put(1, 2, dialog.caption, view.enabled ? Attr::Reverse : Attr::Dim);
  screen.Put(1, columns - 5, "[x]", view.enabled ? Attr::Reverse : Attr::Dim);
  screen.Put(2, 0, "+" + std::string(static_cast<std::size_t>(columns - 2), '-') + "+", frame);
  if (shape == nullptr) return;

  // Enter presses the focused push button, or else the default one.
  int enterId = IDOK;
  for (const ControlTemplate& control : shape->controls) {
    if (control.kind == ControlKind::DefaultPushButton) enterId = control.id;
  }
  // A second pass, so that a focused push button wins wherever the default one stands in the list.
  // With the focus on Cancel, DownLoad loses its bold face; with the focus on the field, it keeps
  // it.
  for (const ControlTemplate& control : shape->controls) {
    if (control.kind == ControlKind::PushButton && view.focusId == control.id) enterId = control.id;
  }

  for (const ControlTemplate& control : shape->controls) {
    const platform::ControlState* state = dialog.Find(control.id);
    // The live text wins; the template's text serves controls the snapshot has no state for.
    const std::string text = state ? state->text : control.text;
    const bool focused = view.focusId == control.id;
    const int row = ControlRow(control);
    const int col = ControlColumn(control);
    const int width = UnitsToColumns(control.width);
    switch (control.kind) {
      case ControlKind::Label: {
        // Cut to the width first, so the right-aligned start never falls left of the control.
        // "File to download:" has 17 characters and would start 3 cells in if the width were 20.
        const std::string shown = Printable(text).substr(0, static_cast<std::size_t>(width));
        // SS_RIGHT: flush against the field beside it.
        screen.Put(row, col + width - static_cast<int>(shown.size()), shown, frame);
        break;
      }
      case ControlKind::AutoRadioButton: {
        const bool checked = state && state->checked;
        screen.Put(row, col, checked ? "(*) " : "( ) ", frame);
        screen.Put(row, col + 4, Printable(text), !view.enabled ? Attr::Dim : focused ? Attr::Reverse : Attr::Plain);
        break;
      }
      case ControlKind::PushButton:
      case ControlKind::DefaultPushButton:
        DrawButton(screen, row, col, width, text, focused, control.id == enterId, view.enabled);
        break;
      case ControlKind::Edit: {
        const int shown = FieldColumns(control);
        // substr throws when its start lies beyond the end, so a scroll past the text shows an
        // empty field instead.
        const std::string visible =
            view.scroll < text.size() ? text.substr(view.scroll, static_cast<std::size_t>(shown)) : std::string();
        const Attr edge = !view.enabled ? Attr::Dim : focused ? Attr::Bold : Attr::Plain;
        screen.Put(row, col, "[", edge);
        screen.Fill(row, col + 1, shown, ' ', frame);
        screen.Put(row, col + 1, Printable(visible), frame);
        screen.Put(row, col + 1 + shown, "]", edge);
        if (focused && view.enabled) {
          screen.cursorRow = row;
          // With the caret at 12 and scroll 5, the cursor stands 7 cells after the first one
          // inside the bracket.
          screen.cursorCol = col + 1 + static_cast<int>(view.caret - view.scroll);
          screen.cursorVisible = true;
        }
        break;
      }
    }
  }
}

// Gives at least one line, even for empty text, and keeps blank lines, including the one after a
// final newline. A carriage return before the newline is dropped before Printable could turn it
// into '?'.
std::vector<std::string> BoxLines(const std::string& text, std::size_t columns) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find('\n', start);
    std::string paragraph = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!paragraph.empty() && paragraph.back() == '\r') paragraph.pop_back();
    paragraph = Printable(paragraph);
    while (paragraph.size() > columns) {
      // The search includes the index columns itself, so a line may fill the whole width: at 5
      // columns "hello world" becomes "hello" and "world", without the blank.
      std::size_t cut = paragraph.rfind(' ', columns);
      const bool atBlank = cut != std::string::npos && cut > 0;
      // A word too long for the line is cut hard, "abcdefgh" at 5 into "abcde" and "fgh". A blank
      // at position 0 is treated the same way, since cutting there would add an empty line.
      // columns must be above 0, or the loop would not advance.
      if (!atBlank) cut = columns;
      lines.push_back(paragraph.substr(0, cut));
      paragraph.erase(0, atBlank ? cut + 1 : cut);
    }
    lines.push_back(paragraph);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

void DrawMessageBox(Screen& screen, const BoxView& box) {
  const std::vector<std::string> lines = BoxLines(box.text, kBoxTextColumns);
  constexpr int kButtonWidth = 10;
  const int buttons = static_cast<int>(box.answers.size());
  // Three answers need 3 * 10 + 2 * 2 = 34 cells.
  const int buttonsWidth = buttons * kButtonWidth + (buttons - 1) * 2;
  // The widest of caption, button row and text sets the inside width. Text gets two cells of
  // margin on each side, the others one.
  int inner = std::max(static_cast<int>(box.caption.size()) + 2, buttonsWidth + 2);
  for (const std::string& line : lines) inner = std::max(inner, static_cast<int>(line.size()) + 4);
  const int width = inner + 2;
  // The seven rows besides the text are the two frame edges, the caption, its rule, the button row
  // and a blank row above and below the text.
  const int height = static_cast<int>(lines.size()) + 7;
  // Centred in the nominal window, not in the dialog's real size; a box larger than that starts at
  // 0.
  const int col = std::max((kWindowColumns - width) / 2, 0);
  const int row = std::max((kWindowRows - height) / 2, 0);

  screen.Box(row, col, width, height);
  screen.Fill(row + 1, col + 1, inner, ' ', Attr::Reverse);
  screen.Put(row + 1, col + 2, box.caption, Attr::Reverse);
  screen.Put(row + 2, col, "+" + std::string(static_cast<std::size_t>(inner), '-') + "+");
  for (std::size_t i = 0; i < lines.size(); ++i) {
    screen.Put(row + 4 + static_cast<int>(i), col + 3, lines[i]);
  }
  int buttonCol = col + 1 + (inner - buttonsWidth) / 2;
  for (std::size_t i = 0; i < box.answers.size(); ++i) {
    // The focused answer is also the one Enter presses, so one comparison serves both arguments.
    DrawButton(screen, row + height - 2, buttonCol, kButtonWidth, AnswerName(box.answers[i]), i == box.focus,
               i == box.focus, true);
    buttonCol += kButtonWidth + 2;
  }
  // Hides a cursor that DrawDialog may have left in the field on the same screen.
  screen.cursorVisible = false;
}
