// Keys as the dialog understands them, read from the bytes a terminal sends.
#pragma once

#include "app/terminal/terminal.h"

struct Key {
  enum class Kind {
    Char,      // a printable character, in ch
    Enter, Escape, Tab, BackTab, Backspace, Delete,
    Left, Right, Up, Down, Home, End,
    AltE, AltF,  // Alt-E and Alt-F: the radio buttons' mnemonics
    Interrupt,   // Ctrl-C
    Redraw,      // Ctrl-L, a resize: draw everything again
    Closed,      // input gone or a signal asked to close
    Other,       // anything else: ignored
  };
  Kind kind = Kind::Other;
  char ch = 0;
};

// After an Escape byte, how long the rest of a key's sequence may take to come before the
// Escape counts as the Escape key itself.
inline constexpr int kEscapeSequenceMs = 40;

// Waits for the user's next key.
Key ReadKey(Terminal& terminal);
