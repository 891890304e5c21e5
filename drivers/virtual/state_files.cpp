// The synthesizer's lasting state in the unit's folder, and the whole-file write.
#include "drivers/virtual/state_files.h"

#include "platform/durable_file.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

namespace virtualunit {

namespace {

// Moves a unit's lasting state between memory and its folder. Loading seeds a set of files from
// the model, lets the folder's files overwrite what they cover, and hands the result back only
// once every read succeeded. Saving goes through one durable whole-file write, which WriteBytes
// sets to replace an existing file. The file kept open works from held_, a copy of what it should
// contain: each change is compared with that copy, only the differing range is written, and a
// flush settles the disk or rewrites the file from the copy.
bool WriteBytes(const std::filesystem::path& path, const char* data, std::size_t size,
                std::string& error) {
  return WriteFileDurably(path.string(), data, size, ExistingFile::Replace, error);
}

// A write cycle changes a few bytes of a whole EEPROM, and a look at each byte to find them took
// a tenth of a kept unit's update: blocks are compared at once.
constexpr std::size_t kCompareBlock = 256;

// The first place in [from, to) where a and b differ; to when they do not.
std::size_t FirstDifference(const std::uint8_t* a, const std::uint8_t* b, std::size_t from,
                            std::size_t to) {
  // Whole equal blocks are skipped, then single bytes. With a difference at 300 in [0, 600), the
  // first block moves from to 256, the second compares unequal, and the byte loop walks to 300.
  // from never passes to, so the unsigned subtraction cannot wrap.
  while (to - from >= kCompareBlock && std::memcmp(a + from, b + from, kCompareBlock) == 0)
    from += kCompareBlock;
  while (from < to && a[from] == b[from]) ++from;
  return from;
}

// One past the last place in [from, to) where a and b differ; from when they do not.
std::size_t DifferenceEnd(const std::uint8_t* a, const std::uint8_t* b, std::size_t from,
                          std::size_t to) {
  // The same search from the back. With the last difference at 300 in [0, 600), one equal block
  // brings to down to 344, and the byte loop then stops at 301.
  while (to - from >= kCompareBlock &&
         std::memcmp(a + to - kCompareBlock, b + to - kCompareBlock, kCompareBlock) == 0)
    to -= kCompareBlock;
  while (to > from && a[to - 1] == b[to - 1]) --to;
  return to;
}

}  // namespace

bool ReadStateFile(const std::filesystem::path& path, std::uintmax_t limit,
                   std::vector<std::uint8_t>& bytes, bool& present, std::string& error) {
  std::error_code failure;
  const auto status = std::filesystem::status(path, failure);
  present = false;
  // Tested before the error code, which a library may also set for a missing path; the other order
  // could turn an absent file into a failure.
  if (status.type() == std::filesystem::file_type::not_found) return true;
  present = true;
  if (failure) {
    error = path.string() + ": " + failure.message();
    return false;
  }
  // status follows links, so a link to a regular file passes here, while a folder or a pipe is
  // refused before it is opened.
  if (status.type() != std::filesystem::file_type::regular) {
    error = path.string() + " is not a regular file";
    return false;
  }
  const std::uintmax_t size = std::filesystem::file_size(path, failure);
  // A file of exactly limit bytes is accepted. The error code also picks the message, because size
  // means nothing when the query failed.
  if (failure || size > limit) {
    error = failure ? path.string() + ": " + failure.message()
                    : path.string() + " holds " + std::to_string(size) + " bytes, more than the " +
                          std::to_string(limit) + " it can";
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  if (in) bytes.assign(std::istreambuf_iterator<char>(in), {});
  // A failed open sets the fail state without end of file, so it ends here, while an empty file
  // passes with no bytes.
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

bool FollowingFile::Open(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes,
                         std::string& error) {
  path_ = path;
  held_ = bytes;
  unflushed_ = false;
  // Only the length is compared. That the content equals bytes is the caller's part, and every
  // later comparison with held_ relies on it.
  if (file_.Open(path.string(), error) && file_.SizeAtOpen() == bytes.size()) return true;
  file_.Close();
  if (!WriteWhole(path, bytes, error) || !file_.Open(path.string(), error)) return false;
  // Looks at the length again because the name could have been given another file between the
  // write and the reopening.
  if (file_.SizeAtOpen() == bytes.size()) return true;
  file_.Close();
  error = path.string() + " changed while the unit opened it";
  return false;
}

bool FollowingFile::Follow(const std::vector<std::uint8_t>& bytes, std::string& error) {
  // No file is open after a failed rewrite, so only the copy moves on; Flush then writes the
  // latest bytes, not those that failed.
  if (lost_) {
    held_ = bytes;
    return true;
  }
  const std::size_t common = std::min(bytes.size(), held_.size());
  const std::size_t from = FirstDifference(bytes.data(), held_.data(), 0, common);
  if (bytes.size() < held_.size()) {
    // Only a cut keeps every byte that stays in place, erased flash above all.
    if (from < common) return Rewrite(bytes, error);
    // Reached only when the new bytes are a prefix of the old: going from {1, 2, 3} to {1, 2}
    // truncates to 2, while going to {1, 9} was rewritten above.
    if (!file_.Truncate(bytes.size(), error)) return false;
    held_.resize(bytes.size());
    unflushed_ = true;
    return true;
  }
  // When the file grows, everything from the first difference to the new end goes out in one
  // write: {1, 2, 3} becoming {1, 9, 3, 4} writes three bytes at offset 1.
  std::size_t to = bytes.size();
  if (bytes.size() == held_.size()) {
    if (from == common) return true;
    to = DifferenceEnd(bytes.data(), held_.data(), from, common);
  }
  if (!file_.WriteAt(from, bytes.data() + from, to - from, error)) return false;
  // The copy changes only after the write succeeded. It is resized first so that the range copied
  // next fits when the file grew.
  held_.resize(bytes.size());
  std::copy(bytes.begin() + static_cast<std::ptrdiff_t>(from),
            bytes.begin() + static_cast<std::ptrdiff_t>(to),
            held_.begin() + static_cast<std::ptrdiff_t>(from));
  unflushed_ = true;
  return true;
}

bool FollowingFile::Rewrite(const std::vector<std::uint8_t>& bytes, std::string& error) {
  // Flush passes held_ itself as bytes, which makes this a harmless self-assignment.
  held_ = bytes;
  // Closed first, so that no system refuses to replace a file held open.
  file_.Close();
  lost_ = !WriteWhole(path_, bytes, error) || !file_.Open(path_.string(), error);
  if (lost_) {
    file_.Close();
    return false;
  }
  // The whole-file write is already durable, so nothing is left for a flush.
  unflushed_ = false;
  return true;
}

bool FollowingFile::Flush(std::string& error) {
  if (lost_ || !file_.StillAtItsName()) return Rewrite(held_, error);
  if (!unflushed_) return true;
  // On failure unflushed_ stays set, so the next call tries again instead of reporting success.
  if (!file_.Flush(error)) return false;
  unflushed_ = false;
  return true;
}

bool ReadSynthesizerFiles(const std::filesystem::path& folder, SynthesizerFiles& files,
                          std::string& error) {
  // All reading goes into this copy, so an error in a later module or in the jumpers cannot leave
  // files half updated.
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
    // Only trailing blanks and line ends are dropped: "normal\r\n" is read as normal, but a
    // leading space or an empty file is refused below.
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
  // Starting from the model's own state is what makes a missing file mean no change.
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
  // A folder that already exists is no error here, so each save can repeat this step.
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
  // Stops at the first failure; modules written before it keep their new content.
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
