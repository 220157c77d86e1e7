// --xrit: the whole XRIT file as received, with key index 0 and the data
// field decrypted, which the header report reads as before and a second run
// finds nothing to decrypt in.
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "options_e2e.h"
#include "program_messages.h"

namespace {

using namespace xrit::e2e;
using namespace xrit::e2e::options;

// Where the key header's key index lies in a file made of `records`.
size_t keyIndexOffset(const std::vector<Bytes>& records) {
  size_t offset = 16;
  for (const Bytes& record : records) {
    if (record[0] == 7) return offset + 3;
    offset += record.size();
  }
  throw std::runtime_error("no key header");
}

TEST_F(OptionsTest, XritOutputIsTheWholeFileWithKeyIndex0AndTheFieldDecrypted) {
  const Bytes input = *readFile(xritPath);
  const std::string output = dir.file("clear.lrit");
  RunResult result = runProgram(TOVIMAR_PATH, {"--xrit", "-o", output, xritPath, tablePath});
  EXPECT_EQ(result.out, kDecryptionFailed + tovimarDone(output));
  EXPECT_EQ(result.status, 0);

  // Every header byte as received but the key index; then the field, its
  // last 3 bytes (a partial block) as they stand.
  const std::vector<Bytes> headerRecords = receivedRecords(kKeyIndex);
  Bytes expected(input.begin(), input.end() - static_cast<std::ptrdiff_t>(clear.size()));
  size_t at = keyIndexOffset(headerRecords);
  for (size_t i = 0; i < 4; ++i) expected[at + i] = 0;
  expected.insert(expected.end(), clear.begin(), clear.end());
  Bytes encrypted = xrit::fixtures::encrypt(clear, kKey);
  ASSERT_TRUE(std::equal(encrypted.end() - 3, encrypted.end(), input.end() - 3));
  EXPECT_EQ(readFile(output), expected);
  EXPECT_EQ(readFile(xritPath), input);

  // The header report sees the same records, but for the key index.
  auto recordsOf = [](const std::string& json) {
    size_t from = json.find("\"records\":[");
    size_t to = json.rfind(']');
    return from == std::string::npos ? std::string() : json.substr(from, to + 1 - from);
  };
  RunResult before = runProgram(TOVIMAR_PATH, {"--info", "--json", xritPath});
  RunResult after = runProgram(TOVIMAR_PATH, {"--info", "--json", output});
  ASSERT_EQ(before.status, 0) << before.out;
  ASSERT_EQ(after.status, 0) << after.out;
  std::string records = recordsOf(before.out);
  const std::string index = "\"key_index\":" + std::to_string(kKeyIndex) + "}";
  ASSERT_TRUE(contains(records, index)) << records;
  records.replace(records.find(index), index.size(), "\"key_index\":0}");
  EXPECT_EQ(recordsOf(after.out), records);
  EXPECT_TRUE(contains(after.out, "\"key_index\":0,\"encrypted\":false")) << after.out;

  // The output is no longer encrypted: a second run finds nothing to do.
  RunResult again = runProgram(TOVIMAR_PATH, {output, tablePath});
  EXPECT_EQ(again.out, kNoKey);
  EXPECT_EQ(again.status, 249);
  if (kPosix) {
    EXPECT_TRUE(contains(again.err, output + ": key index 0 marks a data field that is not "
                                             "encrypted: there is nothing to decrypt\n"))
        << again.err;
  }
  EXPECT_FALSE(exists(output + ".dec"));
}

}  // namespace
