// The XRIT path on hostile input: header walk and field checks, then the key
// table walk with the acceptance test, then the decryption of the field.
// The same XRIT bytes are also read the way the program reads a file, from a
// regular file and from a pipe, and must give what the whole file in memory
// gives: the harness traps when they disagree.
//
// Input layout: byte 0 and byte 1 give the key table's length (most
// significant first, taken modulo 400), the key table follows, and the rest
// is the XRIT file.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "cipher/des.h"
#include "utils/Tovimar/decryption.h"
#include "utils/Tovimar/stream.h"
#include "utils/common/format/xrit_header.h"

namespace {

struct StreamedRead {
  xrit::XritInput::Outcome outcome;
  xrit::XritStatus status = xrit::XritStatus::ok;
  xrit::XritFields fields;
  std::vector<uint8_t> start;  // the first chunk of the data field
};

StreamedRead readThrough(xrit::FileHandle file, size_t fileSize) {
  xrit::XritInput input(std::move(file));
  StreamedRead result;
  result.outcome = input.readHeaders(result.fields, result.status);
  if (result.outcome == xrit::XritInput::Outcome::ok) {
    // Never more than the file holds, whatever a stream's headers declare.
    size_t field = static_cast<size_t>(
        std::min<uint64_t>(result.fields.dataFieldBytes, uint64_t{fileSize} + 1));
    auto chunk = xrit::readFirstChunk(input, field, xrit::StreamOptions{});
    if (chunk) result.start.assign(chunk->span().begin(), chunk->span().end());
  }
  return result;
}

void check(bool agrees) {
  if (!agrees) __builtin_trap();
}

// A regular file that holds each input's XRIT bytes in turn: one in memory,
// made once per process, so that the check costs no more than a few calls.
xrit::FileHandle asRegularFile(std::span<const uint8_t> bytes) {
  static const int file = memfd_create("xrit_fuzzer.lrit", 0);
  if (file < 0 || ftruncate(file, 0) != 0 ||
      pwrite(file, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size()) ||
      lseek(file, 0, SEEK_SET) != 0)
    std::abort();
  int copy = dup(file);  // shares the offset; the reader closes its copy
  if (copy < 0) std::abort();
  return xrit::FileHandle(copy);
}

void checkStreamedReads(std::span<const uint8_t> bytes, const xrit::XritParse& expected) {
  std::span<const uint8_t> field;
  if (expected.status == xrit::XritStatus::ok) {
    field = bytes.subspan(expected.fields.totalHeaderLength,
                          static_cast<size_t>(expected.fields.dataFieldBytes));
  }
  // Fuzz inputs are far smaller than a chunk: the first chunk is the field.
  auto sameField = [&](const std::vector<uint8_t>& start) {
    return std::equal(start.begin(), start.end(), field.begin(), field.end());
  };

  // A regular file: the same outcome, message for message.
  StreamedRead regular = readThrough(asRegularFile(bytes), bytes.size());
  if (expected.status == xrit::XritStatus::ok) {
    check(regular.outcome == xrit::XritInput::Outcome::ok);
    check(regular.fields.totalHeaderLength == expected.fields.totalHeaderLength);
    check(regular.fields.keyIndex == expected.fields.keyIndex);
    check(regular.fields.dataFieldBytes == expected.fields.dataFieldBytes);
    check(sameField(regular.start));
  } else {
    check(regular.outcome == xrit::XritInput::Outcome::invalid);
    check(regular.status == expected.status);
  }

  // A pipe holding the same bytes: accepted or refused alike, with the same
  // key number and field (a stream may name the other one of two faults).
  // Only what fits in the pipe at once, as nothing reads it while it fills.
  if (bytes.size() > 60000) return;
  int ends[2];
  if (pipe(ends) != 0) std::abort();
  if (!bytes.empty() &&
      write(ends[1], bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
    std::abort();
  close(ends[1]);
  StreamedRead streamed = readThrough(xrit::FileHandle(ends[0]), bytes.size());
  bool accepted = streamed.outcome == xrit::XritInput::Outcome::ok &&
                  streamed.start.size() == static_cast<size_t>(streamed.fields.dataFieldBytes);
  check(accepted == (expected.status == xrit::XritStatus::ok));
  if (accepted) {
    check(streamed.fields.keyIndex == expected.fields.keyIndex);
    check(sameField(streamed.start));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t tableSize = (size_t{data[0]} << 8 | data[1]) % 400;
  if (tableSize > size - 2) tableSize = size - 2;
  std::span<const uint8_t> table(data + 2, tableSize);

  // The XRIT file in a buffer of exactly its size, as the program holds it,
  // so that any read past its end is caught.
  size_t fileSize = size - 2 - tableSize;
  std::unique_ptr<uint8_t[]> file(new uint8_t[fileSize]);
  if (fileSize != 0) std::memcpy(file.get(), data + 2 + tableSize, fileSize);
  std::span<uint8_t> bytes(file.get(), fileSize);

  xrit::XritParse parse = xrit::parseXritFile(bytes);
  checkStreamedReads(bytes, parse);
  if (parse.status != xrit::XritStatus::ok) return 0;
  std::span<uint8_t> field = bytes.subspan(parse.fields.totalHeaderLength,
                                           static_cast<size_t>(parse.fields.dataFieldBytes));
  xrit::KeySearchResult search = xrit::findDecryptionKey(table, parse.fields.keyIndex, field);
  if (search.key) {
    DES des;
    des.setKey(*search.key);
    des.decrypt(field.data(), static_cast<int>(field.size()));
  }
  return 0;
}
