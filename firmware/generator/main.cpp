// preload-gen: an Intel HEX image in, a C++ source holding its PreloadTable out.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "firmware/generator/preload_gen.h"

namespace {

int Usage() {
  std::cerr << "usage: preload-gen --name TABLE [--limit ADDRESS] --output FILE.cpp IMAGE.ihx\n"
               "  --limit   first address the table may not load (default 0x1B40)\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string name;
  std::string output;
  std::string input;
  // Stays in force unless --limit is given; a repeated option simply overwrites the earlier value.
  std::uint32_t limit = kDefaultLoadLimit;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // An option given last, without a value, fails this test and, since it starts with '-', ends
    // in the usage text. A second image name does the same.
    if ((arg == "--name" || arg == "--output" || arg == "--limit") && i + 1 < argc) {
      std::string value = argv[++i];
      if (arg == "--name") name = value;
      if (arg == "--output") output = value;
      if (arg == "--limit") {
        char* end = nullptr;
        // Base 0 accepts 0x1000 as well as 4096, and reads a leading 0 as octal.
        unsigned long parsed = std::strtoul(value.c_str(), &end, 0);
        // 0x10000 itself is allowed because the limit is exclusive: it leaves 0xFFFF as the last
        // loadable address.
        if (end == value.c_str() || *end != '\0' || parsed == 0 || parsed > 0x10000) {
          std::cerr << "preload-gen: --limit " << value << " is not an address from 1 to 0x10000\n";
          return 2;
        }
        limit = static_cast<std::uint32_t>(parsed);
      }
    } else if (!arg.empty() && arg[0] != '-' && input.empty()) {
      input = arg;
    } else {
      return Usage();
    }
  }
  if (name.empty() || output.empty() || input.empty()) return Usage();

  std::ifstream in(input, std::ios::binary);
  if (!in) {
    std::cerr << input << ": cannot be opened\n";
    return 1;
  }
  std::stringstream text;
  text << in.rdbuf();
  try {
    std::vector<PreloadRecord> records = ReadPreloadImage(text.str(), input, limit);
    // Without a '/', npos + 1 is 0 and the whole name is kept. The source is complete before the
    // output is opened, so a rejected image leaves an existing output file untouched.
    std::string source = WritePreloadSource(records, name, input.substr(input.find_last_of('/') + 1));
    std::ofstream out(output, std::ios::binary | std::ios::trunc);
    out << source;
    // Closing flushes the buffer, so a late write error shows in the test below.
    out.close();
    if (!out) {
      std::cerr << output << ": cannot be written\n";
      std::remove(output.c_str());
      return 1;
    }
  } catch (const PreloadImageError& error) {
    std::cerr << error.what() << "\n";
    return 1;
  }
  return 0;
}
