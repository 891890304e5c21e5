// A grid of character cells: what the front end draws into, and what a test reads back.
// Turning a grid into terminal bytes is separate, so tests need no terminal emulator.
#pragma once

#include <string>
#include <vector>

enum class Attr : unsigned char { Plain, Reverse, Bold, Dim };

struct Cell {
  char ch = ' ';
  Attr attr = Attr::Plain;
  bool operator==(const Cell&) const = default;
};

class Screen {
 public:
  Screen(int width, int height);
  int Width() const { return width_; }
  int Height() const { return height_; }

  // Writes text from (row, col); whatever falls outside the grid is dropped.
  void Put(int row, int col, const std::string& text, Attr attr = Attr::Plain);
  void Fill(int row, int col, int count, char ch, Attr attr = Attr::Plain);
  // A frame of + - | around the rectangle, its inside cleared.
  void Box(int row, int col, int width, int height, Attr attr = Attr::Plain);

  const Cell& At(int row, int col) const;
  std::string Row(int row) const;   // the characters, trailing blanks dropped
  std::string Text() const;         // all rows, one per line
  bool operator==(const Screen&) const = default;

  // Where the terminal's cursor goes; shown only when visible.
  int cursorRow = 0;
  int cursorCol = 0;
  bool cursorVisible = false;

 private:
  int width_;
  int height_;
  std::vector<Cell> cells_;
};

// The bytes that turn a terminal showing `before` into one showing `after` (rows that differ,
// then the cursor); a grid of another size is drawn whole.
std::string EncodeChanges(const Screen* before, const Screen& after);
