#include "app/cli/command_line_front_end.h"

#include "operations/run_state.h"

using platform::UserAction;

namespace {
UserAction Act(UserAction::Kind kind, int control = 0, std::string text = {}) {
  UserAction action{};
  action.kind = kind;
  action.control = control;
  action.text = std::move(text);
  return action;
}
}  // namespace

bool CommandLineFrontEnd::Parse(int argc, const char* const* argv, std::string& error) {
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (word == "--yes" || word == "--no") {
      answers_.push_back(word == "--yes" ? IDYES : IDNO);
    } else if (word == "eprom" || word == "flash") {
      if (i + 1 >= argc) {
        error = word + " needs a file name or a command";
        return false;
      }
      actions_.push_back(Act(UserAction::Kind::Click, word == "eprom" ? kEpromButton : kFlashButton));
      actions_.push_back(Act(UserAction::Kind::Type, kFileField, argv[++i]));
      actions_.push_back(Act(UserAction::Kind::Click, kDownLoadButton));
    } else if (word == "cancel") {
      actions_.push_back(Act(UserAction::Kind::Click, kCancelButton));
    } else {
      error = "unknown argument: " + word;
      return false;
    }
  }
  if (actions_.empty()) {
    error = "nothing to do";
    return false;
  }
  return true;
}

UserAction CommandLineFrontEnd::NextAction(const platform::DialogSnapshot&) {
  if (actions_.empty()) {
    // Out of presses with the dialog still open: close it, as a person closing the window.
    return Act(UserAction::Kind::Close);
  }
  UserAction action = actions_.front();
  actions_.pop_front();
  return action;
}

int CommandLineFrontEnd::MessageBox(const std::string& text, const std::string& caption,
                                    UINT type) {
  if (beeping_) out_ << '\n';
  beeping_ = false;
  std::string shown = text;
  for (std::size_t at = shown.find('\n'); at != std::string::npos; at = shown.find('\n', at + 2))
    shown.replace(at, 1, "\n  ");
  out_ << "[" << caption << "] " << shown << '\n';
  if ((type & 0x0F) != MB_YESNO) return IDOK;
  int answer = IDNO;
  if (!answers_.empty()) {
    answer = answers_.front();
    answers_.pop_front();
  }
  out_ << "  -> " << (answer == IDYES ? "Yes" : "No") << '\n';
  out_.flush();
  return answer;
}

void CommandLineFrontEnd::Beep(UINT) {
  out_ << '.';
  out_.flush();
  beeping_ = true;
}

void CommandLineFrontEnd::DialogEnded(INT_PTR) {
  if (beeping_) out_ << '\n';
  beeping_ = false;
}
