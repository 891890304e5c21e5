// The synthesizer's lasting state in the unit's folder, and the whole-file write.
#include "drivers/virtual/state_files.h"

#include "platform/durable_file.h"

#include <fstream>
#include <iterator>
#include <system_error>

namespace virtualunit {

namespace {

bool WriteBytes(const std::filesystem::path& path, const char* data, std::size_t size,
                std::string& error) {
  return WriteFileDurably(path.string(), data, size, ExistingFile::Replace, error);
}

}  // namespace

bool ReadStateFile(const std::filesystem::path& path, std::uintmax_t limit,
                   std::vector<std::uint8_t>& bytes, bool& present, std::string& error) {
  std::error_code failure;
  const auto status = std::filesystem::status(path, failure);
  present = false;
  if (status.type() == std::filesystem::file_type::not_found) return true;
  present = true;
  if (failure) {
    error = path.string() + ": " + failure.message();
    return false;
  }
  if (status.type() != std::filesystem::file_type::regular) {
    error = path.string() + " is not a regular file";
    return false;
  }
  const std::uintmax_t size = std::filesystem::file_size(path, failure);
  if (failure || size > limit) {
    error = failure ? path.string() + ": " + failure.message()
                    : path.string() + " holds " + std::to_string(size) + " bytes, more than the " +
                          std::to_string(limit) + " it can";
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  if (in) bytes.assign(std::istreambuf_iterator<char>(in), {});
  if (!in && !in.eof()) {
    error = "cannot read " + path.string();
    return false;
  }
  return true;
}

std::filesystem::path ModulePath(const std::filesystem::path& folder, int index) {
  return folder / "flash" / ("module-" + std::to_string(index) + ".bin");
}

bool WriteWhole(const std::filesystem::path& path, const std::string& bytes, std::string& error) {
  return WriteBytes(path, bytes.data(), bytes.size(), error);
}

bool WriteWhole(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes,
                std::string& error) {
  return WriteBytes(path, reinterpret_cast<const char*>(bytes.data()), bytes.size(), error);
}

bool WriteWholeUnflushed(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes,
                         std::string& error) {
  return ReplaceFileAtomically(path.string(), bytes.data(), bytes.size(), error);
}

bool FlushWhole(const std::filesystem::path& path, std::string& error) {
  return FlushFileDurably(path.string(), error);
}

bool ReadSynthesizerFiles(const std::filesystem::path& folder, SynthesizerFiles& files,
                          std::string& error) {
  SynthesizerFiles read = files;
  for (int i = 0; i < synthesizer::kModuleCount; ++i) {
    std::vector<std::uint8_t> bytes;
    bool present = false;
    if (!ReadStateFile(ModulePath(folder, i), synthesizer::kModuleCapacity, bytes, present, error))
      return false;
    if (present) read.flash[static_cast<std::size_t>(i)] = std::move(bytes);
  }
  const auto jumpersPath = folder / kJumpersFile;
  std::vector<std::uint8_t> text;
  bool present = false;
  if (!ReadStateFile(jumpersPath, 64, text, present, error)) return false;
  if (present) {
    std::string word(text.begin(), text.end());
    while (!word.empty() && (word.back() == '\n' || word.back() == '\r' || word.back() == ' '))
      word.pop_back();
    if (word == "normal") {
      read.jumpers = synthesizer::Jumpers::Normal;
    } else if (word == "bootstrap") {
      read.jumpers = synthesizer::Jumpers::Bootstrap;
    } else {
      error = jumpersPath.string() + " says \"" + word + "\", not \"normal\" or \"bootstrap\"";
      return false;
    }
  }
  files = std::move(read);
  return true;
}

bool LoadSynthesizerState(const std::filesystem::path& folder, synthesizer::Synthesizer& model,
                          std::string& error) {
  SynthesizerFiles files;
  for (int i = 0; i < synthesizer::kModuleCount; ++i)
    files.flash[static_cast<std::size_t>(i)] = model.Module(i);
  files.jumpers = model.GetJumpers();
  if (!ReadSynthesizerFiles(folder, files, error)) return false;
  for (int i = 0; i < synthesizer::kModuleCount; ++i)
    model.SetModule(i, std::move(files.flash[static_cast<std::size_t>(i)]));
  model.SetJumpers(files.jumpers);
  return true;
}

bool SaveSynthesizerModule(const std::filesystem::path& folder,
                           const synthesizer::Synthesizer& model, int index, std::string& error) {
  std::error_code failure;
  std::filesystem::create_directories(folder / "flash", failure);
  if (failure) {
    error = "cannot create " + (folder / "flash").string() + ": " + failure.message();
    return false;
  }
  return WriteWhole(ModulePath(folder, index), model.Module(index), error);
}

bool SaveSynthesizerState(const std::filesystem::path& folder,
                          const synthesizer::Synthesizer& model, std::string& error) {
  for (int i = 0; i < synthesizer::kModuleCount; ++i)
    if (!SaveSynthesizerModule(folder, model, i, error)) return false;
  return SaveSynthesizerJumpers(folder, model, error);
}

bool SaveSynthesizerJumpers(const std::filesystem::path& folder,
                            const synthesizer::Synthesizer& model, std::string& error) {
  const bool normal = model.GetJumpers() == synthesizer::Jumpers::Normal;
  return WriteWhole(folder / kJumpersFile, std::string(normal ? "normal\n" : "bootstrap\n"), error);
}

}  // namespace virtualunit
