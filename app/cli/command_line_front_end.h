// A front end that plays the dialog from the command line: each argument pair is one press,
// message boxes and beeps are printed as they happen.
#pragma once

#include <deque>
#include <ostream>
#include <string>

#include "platform/dialog_host.h"

class CommandLineFrontEnd : public platform::FrontEnd {
 public:
  explicit CommandLineFrontEnd(std::ostream& out) : out_(out) {}

  // Reads "[--yes|--no]... (eprom NAME | flash NAME | cancel)..."; false with a message in
  // error when the arguments do not say that.
  bool Parse(int argc, const char* const* argv, std::string& error);

  platform::UserAction NextAction(const platform::DialogSnapshot& dialog) override;
  int MessageBox(const std::string& text, const std::string& caption, UINT type) override;
  void Beep(UINT type) override;
  void DialogEnded(INT_PTR result) override;

 private:
  std::ostream& out_;
  std::deque<platform::UserAction> actions_;
  std::deque<int> answers_;
  bool beeping_ = false;  // a line of progress dots is open
};

inline constexpr const char* kCommandLineUsage =
    "usage: voxalon-update [--yes|--no]... ACTION...\n"
    "  ACTION is one of:\n"
    "    eprom NAME   type NAME, choose \"Update Eprom\" and press \"DownLoad\"\n"
    "    flash NAME   type NAME, choose \"Update Flash\" and press \"DownLoad\"\n"
    "    cancel       press \"Cancel\"\n"
    "  --yes, --no answer the Yes/No questions in order.\n"
    "  VOXALON_UNIT=virtual attaches a virtual unit instead of a real one, and\n"
    "  VOXALON_UNIT=virtual:FOLDER one whose state is kept in FOLDER between runs;\n"
    "  VOXALON_UNIT=test attaches the test unit, which only records what reaches it.\n"
    "  VOXALON_TIME=fast runs every wait in virtual time.\n";
