#include "utils/Tovimar/input.h"

#include <gtest/gtest.h>

#include <random>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "fixtures.h"
#include "run_program.h"

namespace {

using xrit::fixtures::Bytes;

constexpr uint64_t kRight = 0x0123456789ABCDEFull;

// The XRIT files of the agreement test below: the standard layout and
// others, cut at every length, with odd record lengths, and with random
// bytes changed in their headers.
std::vector<Bytes> xritSamples() {
  using xrit::fixtures::makeXritFile;
  using xrit::fixtures::standardRecords;
  Bytes field = xrit::fixtures::encrypt(xrit::fixtures::jpegLikeData(300), kRight);
  std::vector<Bytes> samples;
  Bytes standard = makeXritFile({standardRecords(5), field, {}, {}});
  for (size_t size = 0; size <= standard.size(); size += size < 200 ? 1 : 37) {
    samples.emplace_back(standard.begin(), standard.begin() + static_cast<long>(size));
  }
  // A primary header whose own record length is not 16: the next record
  // begins inside it, or past it.
  for (uint8_t length = 0; length <= 24; ++length) {
    Bytes file = standard;
    file[1] = 0;
    file[2] = length;
    samples.push_back(file);
  }
  // A key header that begins inside the primary header and ends past it:
  // the primary header says it is 14 bytes long, and its data field length
  // (1,792 bits) ends in the key header's type 7 and the high byte of its
  // length 7, whose low byte is byte 16.
  Bytes straddling = {0, 0, 14, 0, 0, 0,    0,    24,   0,    0, 0, 0,
                      0, 0, 7,  0, 7, 0x12, 0x34, 0x56, 0x78, 0, 0, 0};
  Bytes straddlingField = xrit::fixtures::encrypt(xrit::fixtures::jpegLikeData(224), kRight);
  straddling.insert(straddling.end(), straddlingField.begin(), straddlingField.end());
  samples.push_back(straddling);
  samples.push_back(makeXritFile({{xrit::fixtures::keyHeader(9)}, field, {}, {}}));
  samples.push_back(makeXritFile({{xrit::fixtures::headerRecord(1, 6)}, field, {}, {}}));
  samples.push_back(makeXritFile({standardRecords(5), field, 0xFFFFFFFF, {}}));
  samples.push_back(makeXritFile({standardRecords(5), field, {}, 0xFFFFFFFFFFFFFFF8ull}));
  std::mt19937 random(12);
  for (int i = 0; i < 400; ++i) {
    Bytes file = standard;
    for (int changes = 1 + i % 3; changes > 0; --changes) {
      file[random() % 178] = static_cast<uint8_t>(random());
    }
    samples.push_back(file);
  }
  return samples;
}

struct ReadOutcome {
  xrit::XritInput::Outcome outcome;
  xrit::XritStatus status = xrit::XritStatus::ok;
  xrit::XritFields fields;
  Bytes start;  // the first chunk of the data field
};

ReadOutcome readThrough(xrit::FileHandle file, size_t fieldLimit) {
  xrit::XritInput input(std::move(file));
  ReadOutcome result;
  result.outcome = input.readHeaders(result.fields, result.status);
  if (result.outcome == xrit::XritInput::Outcome::ok) {
    xrit::StreamOptions options;
    auto chunk = xrit::readFirstChunk(
        input, std::min(fieldLimit, static_cast<size_t>(result.fields.dataFieldBytes)), options);
    if (chunk) result.start.assign(chunk->span().begin(), chunk->span().end());
  }
  return result;
}

TEST(XritInput, ReadsWhatTheWholeFileInMemoryGives) {
  // The straddling sample is accepted in memory, with key index 0x12345678.
  size_t accepted = 0;
  xrit::testing::TempDir dir;
  const std::string path = dir.file("x.lrit");
  for (const Bytes& file : xritSamples()) {
    SCOPED_TRACE(testing::PrintToString(
        Bytes(file.begin(), file.begin() + std::min<long>(32, static_cast<long>(file.size())))));
    xrit::XritParse expected = xrit::parseXritFile(file);
    Bytes field;
    if (expected.status == xrit::XritStatus::ok) {
      accepted += expected.fields.keyIndex == 0x12345678u;
      auto begin = file.begin() + expected.fields.totalHeaderLength;
      field.assign(begin, begin + expected.fields.dataFieldBytes);
    }
    ASSERT_TRUE(xrit::fixtures::writeFile(path, file));
    // A regular file: the same outcome, message for message.
    ReadOutcome regular = readThrough(xrit::openForReading(path), SIZE_MAX);
    if (expected.status == xrit::XritStatus::ok) {
      ASSERT_EQ(regular.outcome, xrit::XritInput::Outcome::ok);
      EXPECT_EQ(regular.fields.totalHeaderLength, expected.fields.totalHeaderLength);
      EXPECT_EQ(regular.fields.keyIndex, expected.fields.keyIndex);
      EXPECT_EQ(regular.fields.dataFieldBytes, expected.fields.dataFieldBytes);
      EXPECT_EQ(regular.start, field);
    } else {
      ASSERT_EQ(regular.outcome, xrit::XritInput::Outcome::invalid);
      EXPECT_EQ(regular.status, expected.status);
    }
#ifndef _WIN32
    // A pipe holding the same bytes: refused or accepted alike, with the
    // same fields (the order of two faults may differ: see readHeaders).
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], file.data(), file.size()), static_cast<ssize_t>(file.size()));
    close(fds[1]);
    ReadOutcome streamed = readThrough(xrit::FileHandle(fds[0]), SIZE_MAX);
    bool accepted = streamed.outcome == xrit::XritInput::Outcome::ok &&
                    streamed.start.size() == static_cast<size_t>(streamed.fields.dataFieldBytes);
    ASSERT_EQ(accepted, expected.status == xrit::XritStatus::ok);
    if (accepted) {
      EXPECT_EQ(streamed.fields.keyIndex, expected.fields.keyIndex);
      EXPECT_EQ(streamed.start, field);
    }
#endif
  }
  EXPECT_EQ(accepted, 1u);
}

}  // namespace
