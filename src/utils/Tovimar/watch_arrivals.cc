/*
 * Sorts the files that events name into a queue, complete_, and one deadline per file in due_.
 * take() drains the queue and the deadlines that have passed, and timeout() tells how long until
 * it next has something to return. The caller passes the time in; no clock is read here.
 */
#include "utils/Tovimar/watch_arrivals.h"

#include <algorithm>
#include <set>

#include "utils/common/os/folders.h"

namespace xrit {

FolderFile FolderFile::of(const std::string& path) {
  std::string plain = withoutTrailingSeparators(path);
  size_t offset = fileNameOffset(plain);
  std::string folder = withoutTrailingSeparators(plain.substr(0, offset));
  return {folder.empty() ? "." : folder, plain.substr(offset)};
}

std::string FolderFile::path() const { return joinPath(folder, name); }

void Arrivals::complete(const FolderFile& file) {
  due_.erase(file);
  complete_.push_back(file);
}

void Arrivals::changed(const FolderFile& file, Clock::time_point now) { due_[file] = now + quiet_; }

void Arrivals::created(const FolderFile& file, Clock::time_point now) {
  due_[file] = now + unclosed_;
}

void Arrivals::waiting(const FolderFile& file, Clock::time_point now) {
  // Unlike the assignments above, this keeps a deadline that an event has already set.
  due_.try_emplace(file, now + settle_);
}

std::vector<FolderFile> Arrivals::take(Clock::time_point now) {
  std::vector<FolderFile> files = std::move(complete_);
  // A moved-from vector has no specified content, so it is emptied explicitly.
  complete_.clear();
  for (auto it = due_.begin(); it != due_.end();) {
    if (it->second > now) {
      ++it;
      continue;
    }
    files.push_back(it->first);
    it = due_.erase(it);
  }
  std::set<FolderFile> seen;
  std::erase_if(files, [&](const FolderFile& file) { return !seen.insert(file).second; });
  return files;
}

std::optional<std::chrono::milliseconds> Arrivals::timeout(Clock::time_point now) const {
  if (!complete_.empty()) return std::chrono::milliseconds(0);
  if (due_.empty()) return std::nullopt;
  Clock::time_point first = Clock::time_point::max();
  for (const auto& entry : due_) first = std::min(first, entry.second);
  // Rounded up: with 0.4 ms left, a wait of 0 would wake the caller before anything is due.
  auto due = std::chrono::ceil<std::chrono::milliseconds>(first - now);
  return std::max(due, std::chrono::milliseconds(0));
}

}  // namespace xrit
