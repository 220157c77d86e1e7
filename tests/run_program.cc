/*
 * Gives tests their temporary folders, program paths, folder listings and line handling on each
 * platform. A TempDir makes its folder when constructed, builds paths in it through file() and
 * removes it when destroyed, so it must outlive the program runs that use those paths. Expected
 * text goes through ownLines() and captured text through linesOf(), which take care of the
 * platform's line ends.
 */
#include "run_program.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>

#include "fixtures.h"

namespace xrit::testing {

const char* programBeside(const std::string& name) {
  // One folder above the test binary, as in the build tree and in a copy of it.
  static std::mutex mutex;
  // Keeps the returned pointers valid: a map does not move its entries when others are added, and
  // a path is set once and not changed again. The mutex covers both the lookup and that first
  // setting.
  static std::map<std::string, std::string> paths;
  std::lock_guard lock(mutex);
  auto [it, added] = paths.try_emplace(name);
  if (added) {
    std::filesystem::path self(selfPath());
    it->second = (self.parent_path().parent_path() / name).string();
  }
  return it->second.c_str();
}

TempDir::TempDir() {
  static std::random_device random;
  std::filesystem::path base = std::filesystem::temp_directory_path();
  // A taken name or a failed creation leads to another random name; after 100 tries the
  // constructor throws.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = "xrit-test-" + std::to_string(random()) + std::to_string(random());
    std::error_code error;
    // create_directory makes a folder of mode 0777 less the umask, and fails
    // on a name that is taken.
    if (std::filesystem::create_directory(base / name, error)) {
      std::filesystem::permissions(base / name, std::filesystem::perms::owner_all, error);
      path_ = (base / name).string();
      return;
    }
  }
  throw std::runtime_error("cannot make a temporary folder");
}

TempDir::~TempDir() {
  // A destructor must not throw, so every call here takes an error code that is then ignored.
  std::error_code ignored;
  // Make read-only folders that a test left behind removable again.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    // Links are passed over because permissions() follows them and would change a folder outside
    // this one. The mode is widened before increment() enters the folder, which needs that access.
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ignored);
    }
  }
  std::filesystem::remove_all(path_, ignored);
}

std::vector<std::string> namesIn(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry :
       std::filesystem::directory_iterator(xrit::fixtures::pathFromUtf8(folder))) {
    names.push_back(xrit::fixtures::utf8Of(entry.path().filename()));
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool exists(const std::string& path) {
  std::error_code error;
  // The link itself is examined, not its target, so a dangling link counts as existing.
  return std::filesystem::symlink_status(xrit::fixtures::pathFromUtf8(path), error).type() !=
             std::filesystem::file_type::not_found &&
         !error;
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // Turns "a\r\nb" into "a" and "b"; a last line without a line end is kept, and empty text
    // gives no lines.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

std::string TempDir::file(const std::string& name) const {
  return path_ + kSeparator + nativePath(name);
}

std::string nativePath(std::string path) {
  std::replace(path.begin(), path.end(), '/', kSeparator);
  return path;
}

std::string ownLines(const std::string& text) {
  if (kPosix) return text;
  std::string out;
  for (char c : text) {
    // On Windows "a\nb\n" becomes "a\r\nb\r\n"; text that already holds "\r\n" would get a second
    // "\r".
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

}  // namespace xrit::testing
