/*
 * Keeps a grid of characters with attributes and works out the bytes that bring a terminal up to
 * date with it. The drawing methods all end in Put, which clips, so callers may draw partly or
 * wholly outside the grid. EncodeChanges compares two grids through At and rewrites whole rows
 * that differ.
 */
#include "app/terminal/screen.h"

namespace {

// Each code begins with 0, a reset, so it replaces the attribute before it instead of adding to
// it.
const char* AttrCode(Attr attr) {
  switch (attr) {
    case Attr::Plain: return "\x1b[0m";
    case Attr::Reverse: return "\x1b[0;7m";
    case Attr::Bold: return "\x1b[0;1m";
    case Attr::Dim: return "\x1b[0;2m";
  }
  return "\x1b[0m";
}

}  // namespace

// Negative sizes become 0, which gives an empty grid. cells_ is sized from the members, so they
// must stay declared ahead of it.
Screen::Screen(int width, int height)
    : width_(width > 0 ? width : 0),
      height_(height > 0 ? height : 0),
      cells_(static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_)) {}

void Screen::Put(int row, int col, const std::string& text, Attr attr) {
  if (row < 0 || row >= height_) return;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const int at = col + static_cast<int>(i);
    // Goes on instead of stopping, because text that starts left of the grid can still reach it:
    // "abcd" at column -2 shows "cd" from column 0.
    if (at < 0 || at >= width_) continue;
    cells_[static_cast<std::size_t>(row * width_ + at)] = Cell{text[i], attr};
  }
}

void Screen::Fill(int row, int col, int count, char ch, Attr attr) {
  if (count > 0) Put(row, col, std::string(static_cast<std::size_t>(count), ch), attr);
}

void Screen::Box(int row, int col, int width, int height, Attr attr) {
  if (width < 2 || height < 2) return;
  // A width of 5 gives "+---+"; below 2 there is no room for both corners.
  const std::string edge = "+" + std::string(static_cast<std::size_t>(width - 2), '-') + "+";
  Put(row, col, edge, attr);
  for (int r = row + 1; r < row + height - 1; ++r) {
    Put(r, col, "|", attr);
    Fill(r, col + 1, width - 2, ' ', attr);
    Put(r, col + width - 1, "|", attr);
  }
  Put(row + height - 1, col, edge, attr);
}

const Cell& Screen::At(int row, int col) const {
  // Reads outside the grid get this blank, plain cell, so callers need no range check.
  static const Cell outside;
  if (row < 0 || row >= height_ || col < 0 || col >= width_) return outside;
  return cells_[static_cast<std::size_t>(row * width_ + col)];
}

std::string Screen::Row(int row) const {
  std::string text;
  for (int col = 0; col < width_; ++col) text += At(row, col).ch;
  // On a row of blanks the search gives npos, and npos + 1 wraps to 0, which erases the whole
  // text.
  text.erase(text.find_last_not_of(' ') + 1);
  return text;
}

std::string Screen::Text() const {
  std::string text;
  for (int row = 0; row < height_; ++row) text += Row(row) + "\n";
  return text;
}

std::string EncodeChanges(const Screen* before, const Screen& after) {
  const bool whole = before == nullptr || before->Width() != after.Width() || before->Height() != after.Height();
  std::string out = "\x1b[?25l";  // no cursor flicker while rows are rewritten
  if (whole) out += "\x1b[0m\x1b[2J";
  for (int row = 0; row < after.Height(); ++row) {
    bool same = !whole;
    // Stops at the first differing cell. before is not touched when whole is set, as it may be
    // null then.
    for (int col = 0; same && col < after.Width(); ++col) same = before->At(row, col) == after.At(row, col);
    if (same) continue;
    // Terminals count rows and columns from 1, the grid from 0.
    out += "\x1b[" + std::to_string(row + 1) + ";1H";
    Attr current = Attr::Plain;
    out += AttrCode(current);
    for (int col = 0; col < after.Width(); ++col) {
      const Cell& cell = after.At(row, col);
      // A code is sent just where the attribute changes, which keeps runs of equal cells short.
      if (cell.attr != current) {
        current = cell.attr;
        out += AttrCode(current);
      }
      out += cell.ch;
    }
    out += "\x1b[0m";
  }
  out += "\x1b[" + std::to_string(after.cursorRow + 1) + ";" + std::to_string(after.cursorCol + 1) + "H";
  if (after.cursorVisible) out += "\x1b[?25h";
  return out;
}
