/*
 * Keeps failed files in a map, each with the time it may be tried again. result() records a
 * failure and its next due time, take() hands out what is due and marks it taken, and a later
 * result() or forgetTaken() settles that mark. Failures beyond the bound share one due time for a
 * walk, which walked() clears.
 */
#include "utils/Tovimar/watch_retries.h"

#include <algorithm>

namespace xrit {

bool failsFromOutside(TovimarStatus status) {
  switch (status) {
    case TovimarStatus::cannotReadXrit:
    case TovimarStatus::writeFailed:
    case TovimarStatus::noKey:
    case TovimarStatus::cipherFailed:
      return true;
    default:
      return false;
  }
}

// The first failure waits first_, each later one twice as long: by default 2 s, 4 s, up to 256 s
// for the eighth, then 300 s. Stopping at longest_ keeps a long run of failures from overflowing.
std::chrono::milliseconds Retries::backOff(unsigned failures) const {
  std::chrono::milliseconds wait = first_;
  for (unsigned i = 1; i < failures && wait < longest_; ++i) wait *= 2;
  return std::min(wait, longest_);
}

bool Retries::result(const FolderFile& file, TovimarStatus status, bool waiting,
                     Clock::time_point now) {
  auto found = held_.find(file);
  bool again = found != held_.end() && found->second.status == status;
  if (waiting || !failsFromOutside(status)) {
    if (found != held_.end()) held_.erase(found);
    return true;
  }
  if (found == held_.end()) {
    if (held_.size() >= bound_) {
      // A walk already due keeps its time, so further files that do not fit cannot put it off.
      if (!walkDue_) walkDue_ = now + backOff(++walks_);
      if (status == TovimarStatus::noKey) droppedWantingKeys_ = true;
      return true;
    }
    found = held_.emplace(file, Held{status, 0, now, false}).first;
  }
  Held& held = found->second;
  held.failures = again ? held.failures + 1 : 1;
  held.status = status;
  held.due = now + backOff(held.failures);
  held.taken = false;
  return !again;
}

std::vector<FolderFile> Retries::take(Clock::time_point now) {
  std::vector<FolderFile> due;
  for (auto& [file, held] : held_) {
    if (held.taken || held.due > now) continue;
    held.taken = true;
    due.push_back(file);
  }
  return due;
}

std::vector<FolderFile> Retries::takeWantingKeys() {
  std::vector<FolderFile> wanting;
  for (auto& [file, held] : held_) {
    if (held.taken || held.status != TovimarStatus::noKey) continue;
    held.taken = true;
    wanting.push_back(file);
  }
  return wanting;
}

void Retries::forgetTaken() {
  std::erase_if(held_, [](const auto& entry) { return entry.second.taken; });
}

void Retries::walked() {
  walkDue_.reset();
  droppedWantingKeys_ = false;
}

std::optional<std::chrono::milliseconds> Retries::timeout(Clock::time_point now) const {
  std::optional<Clock::time_point> first = walkDue_;
  for (const auto& [file, held] : held_) {
    if (!held.taken && (!first || held.due < *first)) first = held.due;
  }
  if (!first) return std::nullopt;
  // Rounded up: with 0.4 ms left, 0 would wake the caller before anything is due.
  auto due = std::chrono::ceil<std::chrono::milliseconds>(*first - now);
  return std::max(due, std::chrono::milliseconds(0));
}

}  // namespace xrit
