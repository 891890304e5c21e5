// Prints what a person would see of a top-level window found by its caption: the window and
// each child control (class, id, style word, checked state, focus, screen rectangle, text),
// one line each, in creation order. Run beside the program under the same wineserver.
//
//   dialog-probe [--wait MS] CAPTION
//
// Exits 0 when the window was found, 1 when no visible window had the caption (after waiting
// up to MS milliseconds), 2 on a usage error.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct Search {
  const char* caption;
  HWND found;
};

BOOL CALLBACK MatchCaption(HWND window, LPARAM parameter) {
  auto* search = reinterpret_cast<Search*>(parameter);
  char text[512];
  if (IsWindowVisible(window) && GetWindowTextA(window, text, sizeof text) >= 0 &&
      std::strcmp(text, search->caption) == 0) {
    search->found = window;
    return FALSE;
  }
  return TRUE;
}

HWND FindVisible(const char* caption) {
  Search search{caption, nullptr};
  EnumWindows(MatchCaption, reinterpret_cast<LPARAM>(&search));
  return search.found;
}

std::string Quoted(const char* text) {
  std::string out = "\"";
  for (const char* c = text; *c; ++c) {
    const unsigned char ch = static_cast<unsigned char>(*c);
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += static_cast<char>(ch);
    } else if (ch == '\n') {
      out += "\\n";
    } else if (ch < 0x20 || ch >= 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", ch);
      out += hex;
    } else {
      out += static_cast<char>(ch);
    }
  }
  return out + "\"";
}

void PrintWindow(const char* kind, HWND window, HWND focus) {
  char className[128] = "";
  char text[1024] = "";
  GetClassNameA(window, className, sizeof className);
  GetWindowTextA(window, text, sizeof text);
  RECT rect{};
  GetWindowRect(window, &rect);
  const auto style = static_cast<unsigned long>(static_cast<DWORD>(GetWindowLongA(window, GWL_STYLE)));
  std::printf("%s class=%s id=%d style=0x%08lX handle=%08llx", kind, className,
              static_cast<int>(static_cast<short>(GetDlgCtrlID(window))), style,
              static_cast<unsigned long long>(reinterpret_cast<UINT_PTR>(window)));
  if (_stricmp(className, "Button") == 0) {
    std::printf(" checked=%d", static_cast<int>(SendMessageA(window, BM_GETCHECK, 0, 0)));
  }
  std::printf(" focus=%d rect=%ld,%ld,%ld,%ld text=%s\n", window == focus ? 1 : 0, rect.left,
              rect.top, rect.right - rect.left, rect.bottom - rect.top, Quoted(text).c_str());
}

HWND focused = nullptr;

BOOL CALLBACK PrintChild(HWND child, LPARAM) {
  PrintWindow("control", child, focused);
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  int waitMs = 0;
  int arg = 1;
  if (arg + 1 < argc && std::strcmp(argv[arg], "--wait") == 0) {
    waitMs = std::atoi(argv[arg + 1]);
    arg += 2;
  }
  if (arg + 1 != argc) {
    std::fprintf(stderr, "usage: dialog-probe [--wait MS] CAPTION\n");
    return 2;
  }
  const char* caption = argv[arg];
  HWND window = FindVisible(caption);
  for (int waited = 0; !window && waited < waitMs; waited += 50) {
    Sleep(50);
    window = FindVisible(caption);
  }
  if (!window) {
    std::printf("no visible window \"%s\"\n", caption);
    return 1;
  }
  GUITHREADINFO info{};
  info.cbSize = sizeof info;
  if (GetGUIThreadInfo(GetWindowThreadProcessId(window, nullptr), &info)) focused = info.hwndFocus;
  PrintWindow("window", window, focused);
  EnumChildWindows(window, PrintChild, 0);
  return 0;
}
