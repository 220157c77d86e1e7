#include "utils/Tovimar/xrit_input.h"

#include <algorithm>

namespace xrit {

std::optional<std::span<const uint8_t>> XritInput::fetch(uint64_t offset, size_t size) {
  // The walk starts over at the primary header, which was read first: its
  // 16 bytes are kept for that, and a record that begins inside them takes
  // its first bytes from there. Every other fetch begins where the one
  // before it ended, or further on.
  size_t head = 0;
  if (position_ >= primary_.size() && offset < primary_.size()) {
    head = std::min<size_t>(size, primary_.size() - offset);
    if (head == size) return std::span<const uint8_t>(primary_).subspan(offset, size);
    if (position_ != primary_.size()) return std::nullopt;
    window_.assign(primary_.begin() + offset, primary_.end());
    offset = primary_.size();
  }
  if (!skipTo(offset)) return std::nullopt;
  window_.resize(size);
  std::optional<size_t> n =
      readUpTo(file_, window_.data() + head, size - head, nullptr, &readError_);
  if (!n) {
    readFailed_ = true;
    return std::nullopt;
  }
  position_ += *n;
  if (*n < size - head) return std::nullopt;
  // The primary header, read first: kept for the walk that starts over.
  if (offset == 0 && size == primary_.size() && head == 0) {
    std::copy(window_.begin(), window_.end(), primary_.begin());
  }
  return std::span<const uint8_t>(window_);
}

bool XritInput::skipTo(uint64_t offset) {
  if (offset < position_) return false;
  if (offset == position_) return true;
  if (fileSize_) {
    // A regular file: move there without reading what lies between.
    if (!seekTo(file_, offset, &readError_)) {
      readFailed_ = true;
      return false;
    }
    position_ = offset;
    return true;
  }
  uint8_t discard[64 * 1024];
  while (position_ < offset) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof discard, offset - position_));
    std::optional<size_t> n = readUpTo(file_, discard, want, nullptr, &readError_);
    if (!n) {
      readFailed_ = true;
      return false;
    }
    position_ += *n;
    if (*n < want) return false;
  }
  return true;
}

XritInput::Outcome XritInput::readHeaders(XritFields& fields, XritStatus& status) {
  std::optional<FileKind> kind = fileKind(file_, &readError_);
  if (!kind) return Outcome::readFailed;
  if (kind->regular) {
    fileSize_ = kind->size;
  } else {
    interrupt_.arm();  // a pipe or a device can keep a read waiting
  }
  // A regular file's headers, checked against its size first, are read in
  // one piece where they are small (as real ones are); a stream's are
  // walked record by record, never read past the key header.
  if (keepHeaders_ || fileSize_) {
    std::optional<Outcome> whole = readWholeHeaders(fields, status);
    if (whole) return *whole;
  }

  auto invalid = [&](XritStatus why) {
    if (readFailed_) return Outcome::readFailed;
    status = why;
    return Outcome::invalid;
  };
  XritParse parse = readXritHeaders(
      [this](size_t offset, size_t size) { return fetch(offset, size); }, fileSize_);
  if (parse.status != XritStatus::ok) return invalid(parse.status);
  fields = parse.fields;
  // The rest of the headers. For a stream that ends inside them, the headers
  // reach past the end of the file.
  if (!skipTo(fields.totalHeaderLength)) return invalid(XritStatus::damagedHeader);
  window_.clear();
  window_.shrink_to_fit();
  return Outcome::ok;
}

std::optional<XritInput::Outcome> XritInput::readWholeHeaders(XritFields& fields,
                                                              XritStatus& status) {
  auto invalid = [&](XritStatus why) {
    if (readFailed_) return Outcome::readFailed;
    status = why;
    return Outcome::invalid;
  };
  auto first16 = fetch(0, kPrimaryHeaderSize);
  if (!first16) return invalid(XritStatus::damagedHeader);
  PrimaryHeader primary = checkPrimaryHeader(primary_, fileSize_);
  if (primary.status != XritStatus::ok) return invalid(primary.status);
  if (!keepHeaders_ && primary.totalHeaderLength > kWholeHeaderBytes) {
    return std::nullopt;  // walked record by record instead
  }
  if (primary.totalHeaderLength > kMaxKeptHeaderBytes) return invalid(XritStatus::damagedHeader);
  // All of the headers in memory, then the one walk over them.
  kept_.assign(primary_.begin(), primary_.end());
  kept_.resize(primary.totalHeaderLength);
  size_t rest = kept_.size() - kPrimaryHeaderSize;
  std::optional<size_t> n =
      readUpTo(file_, kept_.data() + kPrimaryHeaderSize, rest, nullptr, &readError_);
  if (!n) {
    readFailed_ = true;
    return invalid(XritStatus::damagedHeader);
  }
  position_ += *n;
  if (*n < rest) return invalid(XritStatus::damagedHeader);
  std::span<const uint8_t> headers(kept_);
  XritParse parse = readXritHeaders(
      [headers](size_t offset, size_t size) -> std::optional<std::span<const uint8_t>> {
        if (offset > headers.size() || headers.size() - offset < size) return std::nullopt;
        return headers.subspan(offset, size);
      },
      fileSize_);
  if (parse.status != XritStatus::ok) return invalid(parse.status);
  fields = parse.fields;
  window_.clear();
  window_.shrink_to_fit();
  if (!keepHeaders_) {
    kept_.clear();
    kept_.shrink_to_fit();
  }
  return Outcome::ok;
}

std::optional<size_t> XritInput::read(uint8_t* data, size_t size) {
  // Only a pipe or a device can keep a read waiting.
  std::optional<size_t> n =
      readUpTo(file_, data, size, fileSize_ ? nullptr : &interrupt_, &readError_);
  if (n) position_ += *n;
  return n;
}

}  // namespace xrit
