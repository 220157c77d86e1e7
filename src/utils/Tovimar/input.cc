#include "utils/Tovimar/input.h"

#include <algorithm>

namespace xrit {

bool HeaderReader::readMore(size_t atLeast) {
  uint64_t left = end_ > position_ ? end_ - position_ : 0;
  size_t want = static_cast<size_t>(std::min<uint64_t>(std::max(atLeast, kHeaderPieceBytes), left));
  if (want == 0) return false;
  if (readAheadEnd_ > end_ && readAheadEnd_ > position_) {
    // The piece as a whole, past the limit if the file goes on.
    want = static_cast<size_t>(
        std::min<uint64_t>(std::max(atLeast, kHeaderPieceBytes), readAheadEnd_ - position_));
  }
  size_t had = buffer_.size();
  buffer_.resize(had + want);
  ++reads_;
  std::optional<size_t> n = read_(buffer_.data() + had, want);
  buffer_.resize(had + n.value_or(0));
  if (!n) failed_ = true;
  position_ += n.value_or(0);
  return n && *n == want;
}

std::span<const uint8_t> HeaderReader::fetch(uint64_t offset, size_t size) {
  if (offset < bufferStart_ || failed_) return {};
  // Far ahead: skipped (a regular file) or read over, not kept.
  if (offset > position_ + kHeaderPieceBytes && !skipTo(offset)) return {};
  if (offset + size > position_ && position_ < end_) {
    // What lies before the offset is forgotten before the next piece comes.
    size_t drop = static_cast<size_t>(std::min<uint64_t>(offset, position_) - bufferStart_);
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<ptrdiff_t>(drop));
    bufferStart_ += drop;
    readMore(static_cast<size_t>(offset + size - position_));
  }
  // Nothing past the limit, though more may have been read ahead.
  const uint64_t visible = std::min(position_, end_);
  if (offset >= visible) return {};
  size_t from = static_cast<size_t>(offset - bufferStart_);
  return std::span<const uint8_t>(buffer_).subspan(from).first(
      static_cast<size_t>(std::min<uint64_t>(size, visible - offset)));
}

void HeaderReader::prime(std::span<const uint8_t> bytes) {
  buffer_.assign(bytes.begin(), bytes.end());
  bufferStart_ = 0;
  position_ = bytes.size();
}

size_t HeaderReader::takeBuffered(uint8_t* data, size_t size) {
  size_t n = std::min(size, buffer_.size());
  std::copy_n(buffer_.begin(), n, data);
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<ptrdiff_t>(n));
  bufferStart_ += n;
  return n;
}

bool HeaderReader::skipTo(uint64_t offset) {
  if (failed_) return false;
  if (offset < position_) {
    // Read ahead already: what lies past the offset is kept.
    if (offset < bufferStart_ || readAheadEnd_ <= end_) return false;
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<ptrdiff_t>(offset - bufferStart_));
    bufferStart_ = offset;
    return true;
  }
  buffer_.clear();
  buffer_.shrink_to_fit();
  bufferStart_ = position_;
  if (offset > position_ && skip_) {
    if (!skip_(offset)) {
      failed_ = true;
      return false;
    }
    position_ = bufferStart_ = offset;
    return true;
  }
  uint8_t discard[64 * 1024];
  while (position_ < offset) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof discard, offset - position_));
    ++reads_;
    std::optional<size_t> n = read_(discard, want);
    if (!n) failed_ = true;
    position_ += n.value_or(0);
    bufferStart_ = position_;
    if (!n || *n < want) return false;
  }
  return true;
}

XritInput::XritInput(FileHandle file, bool keepHeaders)
    : file_(std::move(file)), keepHeaders_(keepHeaders), reader_({}) {}

XritInput::XritInput(FileHandle file, bool keepHeaders, uint64_t regularFileSize,
                     std::span<const uint8_t> alreadyRead)
    : XritInput(std::move(file), keepHeaders) {
  fileSize_ = regularFileSize;
  kindKnown_ = true;
  alreadyRead_.assign(alreadyRead.begin(), alreadyRead.end());
}

XritInput::Outcome XritInput::invalid(XritStatus why, XritStatus& status) const {
  if (reader_.failed()) return Outcome::readFailed;
  status = why;
  return Outcome::invalid;
}

XritInput::Outcome XritInput::readHeaders(XritFields& fields, XritStatus& status) {
  std::optional<FileKind> kind;
  if (kindKnown_) {
    kind = FileKind{true, *fileSize_};
  } else {
    kind = fileKind(file_, &readError_);
  }
  if (!kind) return Outcome::readFailed;
  HeaderReader::Skip skip;
  if (kind->regular) {
    fileSize_ = kind->size;
    // A regular file: moved on without reading what lies between.
    skip = [this](uint64_t offset) { return seekTo(file_, offset); };
  } else {
    interrupt_.arm();  // a pipe or a device can keep a read waiting
  }
  reader_ = HeaderReader(
      [this](uint8_t* data, size_t size) {
        return readUpTo(file_, data, size, nullptr, &readError_);
      },
      std::move(skip));
  reader_.prime(alreadyRead_);
  reader_.limitTo(kPrimaryHeaderSize);
  // A regular file that this input alone reads: its headers and the start of
  // its field in one read where they fit in one piece.
  if (fileSize_) reader_.readAheadTo(*fileSize_);
  PrimaryHeaderCheck primary = checkPrimaryHeader(reader_.fetch(0, kPrimaryHeaderSize), fileSize_);
  if (primary.status != XritStatus::ok) return invalid(primary.status, status);
  if (keepHeaders_ || primary.totalHeaderLength <= keepUpTo_) {
    return readKeptHeaders(primary, fields, status);
  }

  // A regular file's headers, checked against its size first, and a
  // stream's are read in pieces, never past the total header length.
  reader_.limitTo(primary.totalHeaderLength);
  XritParse parse = readXritHeaders(
      [this](uint64_t offset, size_t size) { return reader_.fetch(offset, size); }, fileSize_);
  if (parse.status != XritStatus::ok) return invalid(parse.status, status);
  fields = parse.fields;
  // The rest of the headers. For a stream that ends inside them, the headers
  // reach past the end of the file.
  if (!reader_.skipTo(fields.totalHeaderLength)) return invalid(XritStatus::damagedHeader, status);
  return Outcome::ok;
}

XritInput::Outcome XritInput::readKeptHeaders(const PrimaryHeaderCheck& primary, XritFields& fields,
                                              XritStatus& status) {
  if (primary.totalHeaderLength > kMaxKeptHeaderBytes) {
    return invalid(XritStatus::damagedHeader, status);
  }
  reader_.limitTo(primary.totalHeaderLength);
  std::span<const uint8_t> headers = reader_.fetch(0, primary.totalHeaderLength);
  kept_.assign(headers.begin(), headers.end());
  if (kept_.size() < primary.totalHeaderLength || !reader_.skipTo(primary.totalHeaderLength)) {
    return invalid(XritStatus::damagedHeader, status);
  }
  XritParse parse = parseXritHeaders(kept_, fileSize_);
  if (parse.status != XritStatus::ok) return invalid(parse.status, status);
  fields = parse.fields;
  return Outcome::ok;
}

std::optional<size_t> XritInput::read(uint8_t* data, size_t size) {
  // What the headers' read took of the field first.
  const size_t buffered = reader_.takeBuffered(data, size);
  if (buffered == size) return buffered;
  // Only a pipe or a device can keep a read waiting.
  std::optional<size_t> n = readUpTo(file_, data + buffered, size - buffered,
                                     fileSize_ ? nullptr : &interrupt_, &readError_);
  if (!n) return std::nullopt;
  return buffered + *n;
}

}  // namespace xrit
