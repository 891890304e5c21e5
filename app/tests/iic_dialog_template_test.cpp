// The POSIX host's template of the update dialog against the Windows resource script: what a
// user sees must not depend on the system the program runs on.
#include "app/iic_dialog_template.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using platform::ControlKind;

// The style names the script uses, with the values the resource compiler gives them.
const std::map<std::string, std::uint32_t>& StyleValues() {
  // One static map serves every call: Styles compares find() from one call with end() from
  // another, which is only valid on the same object.
  static const std::map<std::string, std::uint32_t> values = {
      {"WS_POPUP", 0x80000000}, {"WS_CAPTION", 0x00C00000}, {"WS_SYSMENU", 0x00080000},
      {"DS_MODALFRAME", 0x80},  {"WS_TABSTOP", 0x00010000}, {"WS_GROUP", 0x00020000},
      {"WS_BORDER", 0x00800000}, {"BS_PUSHBUTTON", 0x0},    {"BS_DEFPUSHBUTTON", 0x1},
      {"BS_AUTORADIOBUTTON", 0x9}, {"ES_AUTOHSCROLL", 0x80}, {"SS_RIGHT", 0x2},
      {"SS_CENTERIMAGE", 0x200},
  };
  return values;
}
// The resource compiler adds these bits to a CONTROL line by itself, so ReadScript must add them
// too before the styles can be compared.
constexpr std::uint32_t kControlDefault = 0x50000000;  // WS_CHILD | WS_VISIBLE
constexpr std::uint32_t kSetFont = 0x40;               // DS_SETFONT, implied by FONT

struct ScriptControl {
  std::string text;
  int id;
  std::string windowClass;
  std::uint32_t style;
  int x, y, width, height;
};

struct ScriptDialog {
  std::string name, caption, fontName;
  int x = 0, y = 0, width = 0, height = 0, fontPoints = 0;
  std::uint32_t style = 0;
  std::vector<ScriptControl> controls;
};

// The carriage return is in the set because getline on a POSIX host leaves it at the end of a line
// with Windows endings. A blank text returns early, before npos could enter the length arithmetic.
std::string Trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// A leading separator yields an empty first part, while nothing is added after a trailing one and
// an empty text gives no parts. Quotes are not respected, so ReadScript takes the label out with
// Quoted before it splits at commas.
std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::stringstream list(text);
  std::string part;
  while (std::getline(list, part, separator)) parts.push_back(Trimmed(part));
  return parts;
}

bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// The text between the first and the next double quote, and what follows it.
std::pair<std::string, std::string> Quoted(const std::string& text) {
  const auto open = text.find('"');
  // With no opening quote, close becomes npos as well, so the one test below covers both missing
  // quotes and gives two empty strings.
  const auto close = open == std::string::npos ? open : text.find('"', open + 1);
  if (close == std::string::npos) return {};
  return {text.substr(open + 1, close - open - 1), text.substr(close + 1)};
}

std::uint32_t Styles(const std::string& names) {
  std::uint32_t style = 0;
  for (const std::string& name : Split(names, '|')) {
    const auto known = StyleValues().find(name);
    if (known == StyleValues().end()) {
      // ADD_FAILURE fails the test but lets the reading go on, so one run can report several
      // unknown names.
      ADD_FAILURE() << "a style this test does not know: " << name;
      continue;
    }
    style |= known->second;
  }
  return style;
}

std::optional<ScriptDialog> ReadScript(const std::string& path) {
  std::ifstream file(path);
  if (!file) return std::nullopt;
  ScriptDialog shape;
  std::string line;
  while (std::getline(file, line)) {
    line = Trimmed(line);
    char name[64] = {};
    // Only a full match of five counts. On a CONTROL line %63s takes the first word, then the
    // literal DIALOG fails, so the numbers stay untouched. The width 63 leaves room for the
    // terminating null in name.
    if (std::sscanf(line.c_str(), "%63s DIALOG %d, %d, %d, %d", name, &shape.x, &shape.y,
                    &shape.width, &shape.height) == 5) {
      shape.name = name;
    } else if (StartsWith(line, "STYLE ")) {
      shape.style |= Styles(line.substr(6));
    } else if (StartsWith(line, "CAPTION ")) {
      shape.caption = Quoted(line).first;
    } else if (StartsWith(line, "FONT ")) {
      shape.fontPoints = std::atoi(line.c_str() + 5);
      shape.fontName = Quoted(line).first;
      shape.style |= kSetFont;
    } else if (StartsWith(line, "CONTROL ")) {
      // CONTROL "text", id, "class", styles, x, y, width, height
      const auto [text, rest] = Quoted(line);
      const std::vector<std::string> fields = Split(rest, ',');
      // The rest of the line starts with the comma after the label, so field 0 is empty and seven
      // values follow: id, class, styles, x, y, width and height, which makes 8.
      if (fields.size() != 8 || !fields[0].empty()) {
        ADD_FAILURE() << "a control line this test cannot read: " << line;
        continue;
      }
      shape.controls.push_back({text, std::stoi(fields[1]), Quoted(fields[2]).first,
                                kControlDefault | Styles(fields[3]), std::stoi(fields[4]),
                                std::stoi(fields[5]), std::stoi(fields[6]), std::stoi(fields[7])});
    }
  }
  return shape;
}

// The host's kind of a control, as the script's class and button style make it.
std::optional<ControlKind> KindOf(const ScriptControl& control) {
  if (control.windowClass == "edit") return ControlKind::Edit;
  if (control.windowClass == "static") return ControlKind::Label;
  if (control.windowClass != "button") return std::nullopt;
  // The low four bits hold the button type: 0x50010009 & 0xF is 9, an auto radio button, whatever
  // tab stop or group bits are set above them.
  switch (control.style & 0xF) {
    case 0x0: return ControlKind::PushButton;
    case 0x1: return ControlKind::DefaultPushButton;
    case 0x9: return ControlKind::AutoRadioButton;
    default: return std::nullopt;
  }
}

TEST(IicDialogTemplateTest, MatchesTheWindowsResourceControlForControl) {
  const std::optional<ScriptDialog> script = ReadScript(VOXALON_IIC_DIALOG_RC);
  ASSERT_TRUE(script) << "cannot read " << VOXALON_IIC_DIALOG_RC;
  const platform::DialogTemplate& shape = IicDialogTemplate();

  EXPECT_EQ(script->name, shape.name);
  EXPECT_EQ(script->caption, shape.caption);
  EXPECT_EQ(script->fontName, shape.fontName);
  EXPECT_EQ(script->fontPoints, shape.fontPoints);
  EXPECT_EQ((std::vector<int>{script->x, script->y, script->width, script->height}),
            (std::vector<int>{shape.x, shape.y, shape.width, shape.height}));
  EXPECT_EQ(script->style, shape.style);

  // In order: the order is the tab and group order.
  ASSERT_EQ(script->controls.size(), shape.controls.size());
  for (std::size_t i = 0; i < shape.controls.size(); ++i) {
    const ScriptControl& want = script->controls[i];
    const platform::ControlTemplate& got = shape.controls[i];
    SCOPED_TRACE("control " + std::to_string(i) + " \"" + want.text + "\"");
    EXPECT_EQ(want.id, got.id);
    EXPECT_EQ(want.text, got.text);
    // KindOf gives nullopt for a class or button type it does not map, and that never equals a
    // filled optional, so such a control fails here.
    EXPECT_EQ(KindOf(want), std::optional<ControlKind>(got.kind));
    EXPECT_EQ(want.style, got.style);
    EXPECT_EQ((std::vector<int>{want.x, want.y, want.width, want.height}),
              (std::vector<int>{got.x, got.y, got.width, got.height}));
  }
}

}  // namespace
