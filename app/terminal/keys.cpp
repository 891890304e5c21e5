/*
 * Turns the raw bytes a terminal sends into single Key values. ReadKey waits without a bound for
 * the first byte and settles most keys from it alone; an Escape byte makes it wait briefly for a
 * second one, and "[" or "O" hands the rest to ReadSequence. A close request or the end of input
 * comes out as Closed, so a caller needs no separate test for either.
 */
#include "app/terminal/keys.h"

#include <string>

namespace {

Key Of(Key::Kind kind, char ch = 0) { return Key{kind, ch}; }

// "ESC [ params final" or "ESC O final": the cursor and editing keys of xterm, VT220, tmux.
Key ReadSequence(Terminal& terminal) {
  std::string params;
  for (;;) {
    const int byte = terminal.Read(kEscapeSequenceMs);
    if (byte < 0) return Of(Key::Kind::Other);  // cut short: dropped
    // A byte from 0x40 to 0x7E ends the sequence. For "ESC [ 3 ~" params is "3" and the final "~"
    // gives Delete; for "ESC [ 1;5 C" the letter alone decides and gives Right.
    if (byte >= 0x40 && byte <= 0x7E) {
      // "1;5" and the like carry modifiers; only the key number matters here.
      const std::string number = params.substr(0, params.find(';'));
      switch (byte) {
        case 'A': return Of(Key::Kind::Up);
        case 'B': return Of(Key::Kind::Down);
        case 'C': return Of(Key::Kind::Right);
        case 'D': return Of(Key::Kind::Left);
        case 'H': return Of(Key::Kind::Home);
        case 'F': return Of(Key::Kind::End);
        case 'Z': return Of(Key::Kind::BackTab);
        case '~':
          if (number == "1" || number == "7") return Of(Key::Kind::Home);
          if (number == "4" || number == "8") return Of(Key::Kind::End);
          if (number == "3") return Of(Key::Kind::Delete);
          return Of(Key::Kind::Other);
        default:
          return Of(Key::Kind::Other);
      }
    }
    // Bounds the memory and time spent on a sequence that has no final byte.
    if (params.size() > 16) return Of(Key::Kind::Other);
    params += static_cast<char>(byte);
  }
}

}  // namespace

Key ReadKey(Terminal& terminal) {
  for (;;) {
    // Tested before blocking: the wake byte of an earlier signal may already be drained, and then
    // nothing would end the wait.
    if (terminal.CloseRequested()) return Of(Key::Kind::Closed);
    const int byte = terminal.Read(-1);
    if (byte == Terminal::kEnd) return Of(Key::Kind::Closed);
    if (byte == Terminal::kWake) {
      if (terminal.CloseRequested()) return Of(Key::Kind::Closed);
      return Of(Key::Kind::Redraw);
    }
    if (byte < 0) continue;
    switch (byte) {
      case '\r':
      case '\n': return Of(Key::Kind::Enter);
      case '\t': return Of(Key::Kind::Tab);
      case 0x7F:
      case 0x08: return Of(Key::Kind::Backspace);
      case 0x03: return Of(Key::Kind::Interrupt);
      case 0x0C: return Of(Key::Kind::Redraw);
      case 0x1B: {
        const int next = terminal.Read(kEscapeSequenceMs);
        if (next < 0 || next == 0x1B) return Of(Key::Kind::Escape);
        if (next == '[' || next == 'O') return ReadSequence(terminal);
        if (next == 'e' || next == 'E') return Of(Key::Kind::AltE);
        if (next == 'f' || next == 'F') return Of(Key::Kind::AltF);
        return Of(Key::Kind::Other);
      }
      default:
        if (byte >= 0x20 && byte < 0x7F) return Of(Key::Kind::Char, static_cast<char>(byte));
        return Of(Key::Kind::Other);  // other control bytes, and bytes of multi-byte characters
    }
  }
}
