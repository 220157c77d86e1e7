/*
 * Builds XRIT files from lists of records and checks how their headers are walked to find the key
 * header, how its key index is overwritten in place, and which length fields are accepted or
 * refused. Many expected numbers rest on one standard layout: a 16-byte primary header, then
 * records of 9, 51, 32, 53, 10 and 7 bytes, which puts the key header at offset 171 and the end of
 * the headers at 178. The findKeyIndex and walkHeaders tests take the headers alone, while the
 * parseXritFile tests also weigh them against the size of the file. The reader tests count reads
 * and check that none goes past the headers.
 */
#include "utils/common/format/xrit_header.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

#include "fixtures.h"
#include "run_program.h"
#include "utils/Tovimar/input.h"
#include "utils/common/format/xrit_records.h"

namespace {

using xrit::XritStatus;
using xrit::fixtures::Bytes;
using xrit::fixtures::headerRecord;
using xrit::fixtures::keyHeader;
using xrit::fixtures::makeXritFile;
using xrit::fixtures::standardRecords;
using xrit::fixtures::XritLayout;

// The header bytes of a file, primary header included.
Bytes headersOf(const XritLayout& layout) {
  Bytes file = makeXritFile(layout);
  // Cutting the data field's size off the end leaves the headers because the data field is the
  // last thing in the file.
  file.resize(file.size() - layout.dataField.size());
  return file;
}

std::vector<Bytes> concat(std::vector<Bytes> a, const std::vector<Bytes>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<Bytes> withoutKeyHeader(std::vector<Bytes> records) {
  // Relies on the key header being the last of the standard records; the list must not be empty.
  records.pop_back();
  return records;
}

TEST(FindKeyIndex, StandardLayoutGivesTheBytesAfterTheKeyHeadersLength) {
  Bytes headers = headersOf({standardRecords(0x00008001, 32, 53), {}, {}, {}});
  // Image data function record of 32 bytes, annotation of 53: offsets 174 to 177.
  ASSERT_EQ(headers.size(), 178u);
  // The record type sits three bytes before the index: type at 171, two length bytes, then the
  // four index bytes.
  EXPECT_EQ(headers[171], 7);
  xrit::KeyIndexResult result = xrit::findKeyIndex(headers);
  EXPECT_EQ(result.status, XritStatus::ok);
  EXPECT_EQ(result.keyIndex, 32769u);  // not narrowed, not negative
}

TEST(FindKeyIndex, FindsTheKeyHeaderByItsTypeInOtherLayouts) {
  struct Case {
    const char* name;
    std::vector<Bytes> records;
  };
  // Each index has its top bit set, so sign or width mistakes show up along with a wrong offset.
  // In the case further on, the standard records without their key header end at 171, and records
  // of 103 and 4003 bytes move the key header to 4277. The longer one shows that the index is
  // still the four bytes after the length and that the trailing 9s are ignored.
  const Case cases[] = {
      {"standard, other record lengths", standardRecords(0xFFFF8001, 3, 500)},
      {"no annotation record",
       {headerRecord(1, 6), headerRecord(2, 48), headerRecord(3, 29), headerRecord(5, 7),
        keyHeader(0xFFFF8001)}},
      {"ancillary text before the key header",
       {headerRecord(1, 6), headerRecord(6, 40, 7), keyHeader(0xFFFF8001)}},
      {"key header right after the primary header", {keyHeader(0xFFFF8001), headerRecord(1, 6)}},
      {"key header further on",
       concat(withoutKeyHeader(standardRecords(0, 32, 53)),
              {headerRecord(128, 100), headerRecord(130, 4000), keyHeader(0xFFFF8001)})},
      {"first key header wins", {keyHeader(0xFFFF8001), keyHeader(5)}},
      {"longer key header", {Bytes{7, 0, 12, 0xFF, 0xFF, 0x80, 0x01, 9, 9, 9, 9, 9}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    xrit::KeyIndexResult result = xrit::findKeyIndex(headersOf({c.records, {}, {}, {}}));
    EXPECT_EQ(result.status, XritStatus::ok);
    EXPECT_EQ(result.keyIndex, 0xFFFF8001u);
  }
}

TEST(FindKeyIndex, DamagedAndMissingHeaders) {
  struct Case {
    const char* name;
    std::vector<Bytes> records;
    XritStatus status;
  };
  // A record's length counts its own type and length bytes, so anything below 3 could not move the
  // walk past them. Where a good key header follows a bad record, the result must still be
  // damagedHeader: the walk may not skip ahead to it. A key header needs 3 + 4 = 7 bytes, so one
  // of 6 is refused although it fits the headers.
  const Case cases[] = {
      {"record length 0", {Bytes{3, 0, 0}, keyHeader(1)}, XritStatus::damagedHeader},
      {"record length 1", {Bytes{3, 0, 1}, keyHeader(1)}, XritStatus::damagedHeader},
      {"record length 2", {Bytes{3, 0, 2}, keyHeader(1)}, XritStatus::damagedHeader},
      {"record runs past the headers", {Bytes{3, 0, 20, 1, 2}}, XritStatus::damagedHeader},
      {"length 0xFFF0 runs past the headers",
       {Bytes{3, 0xFF, 0xF0}, keyHeader(1)},
       XritStatus::damagedHeader},
      {"key header shorter than 7", {Bytes{7, 0, 6, 0, 0, 1}}, XritStatus::damagedHeader},
      {"headers end inside a record's type and length",
       {headerRecord(1, 6), Bytes{7, 0}},
       XritStatus::damagedHeader},
      {"no key header", {headerRecord(1, 6), headerRecord(2, 48)}, XritStatus::noKeyHeader},
      {"primary header only", {}, XritStatus::noKeyHeader},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(xrit::findKeyIndex(headersOf({c.records, {}, {}, {}})).status, c.status);
  }
}

TEST(FindKeyIndex, HeadersCutAtEveryLength) {
  Bytes headers = headersOf({standardRecords(42, 32, 53), {}, {}, {}});
  // The bound is inclusive, so the last round passes the uncut headers and must succeed.
  for (size_t n = 0; n <= headers.size(); ++n) {
    SCOPED_TRACE(n);
    xrit::KeyIndexResult result = xrit::findKeyIndex(std::span(headers).first(n));
    if (n == headers.size()) {
      EXPECT_EQ(result.status, XritStatus::ok);
      EXPECT_EQ(result.keyIndex, 42u);
    } else {
      // A cut between two records leaves no key header; a cut inside one damages it.
      bool atRecordBoundary =
          n == 0 || n == 16 || n == 25 || n == 76 || n == 108 || n == 161 || n == 171;
      // For example, 108 bytes end exactly after the third record and the walk just runs out,
      // while 109 bytes leave one byte of the next record. At 177 the key header is there but its
      // index lacks a byte, which is damage too.
      EXPECT_EQ(result.status,
                atRecordBoundary ? XritStatus::noKeyHeader : XritStatus::damagedHeader);
    }
  }
}

// Records as a visitor sees them, and the furthest byte the walk asked for.
struct Recorder : xrit::HeaderVisitor {
  bool whole = false;
  std::vector<std::pair<uint64_t, xrit::RecordFault>> seen;
  // Starts at a value that neither round expects, so the test passes only if stopped() is called.
  xrit::WalkStop stop = xrit::WalkStop::headersEnd;
  bool everyRecord() const override { return whole; }
  void visit(const xrit::WalkedRecord& record) override {
    seen.emplace_back(record.offset, record.fault);
  }
  void stopped(xrit::WalkStop why, uint64_t) override { stop = why; }
};

TEST(WalkHeaders, DecryptionStopsAtTheKeyHeaderTheReportGoesOn) {
  // Offsets are 0, 16, 25 for the key header, 32 and 75; the last record claims a length of 2.
  Bytes headers = headersOf(
      {{headerRecord(1, 6), keyHeader(77), headerRecord(6, 40), Bytes{3, 0, 2}}, {}, {}, {}});
  for (bool whole : {false, true}) {
    SCOPED_TRACE(whole);
    Recorder recorder;
    recorder.whole = whole;
    uint64_t furthest = 0;
    xrit::HeaderWalk walk = xrit::walkHeaders(
        headers.size(),
        [&](uint64_t offset, size_t size) {
          // Tracks the end of each request, not its start, so that a read reaching beyond the key
          // index is noticed.
          furthest = std::max<uint64_t>(furthest, offset + size);
          // subspan does not check its range, so this callback depends on the walk staying within
          // the size it was given.
          return std::span<const uint8_t>(headers).subspan(offset, size);
        },
        recorder);
    // The fault after the key header changes nothing.
    EXPECT_EQ(walk.status, XritStatus::ok);
    EXPECT_EQ(walk.keyIndex, 77u);
    EXPECT_EQ(walk.keyHeaderOffset, 25u);
    using F = xrit::RecordFault;
    if (whole) {
      // The faulty record is itself reported, with its fault, before the walk stops there.
      EXPECT_EQ(recorder.seen,
                (std::vector<std::pair<uint64_t, F>>{
                    {0, F::none}, {16, F::none}, {25, F::none}, {32, F::none}, {75, F::tooShort}}));
      EXPECT_EQ(recorder.stop, xrit::WalkStop::atRecord);
    } else {
      // Types, lengths and the key index only: nothing past the key index.
      EXPECT_EQ(recorder.seen.size(), 3u);
      EXPECT_EQ(recorder.stop, xrit::WalkStop::keyHeader);
      // The key header at 25 is 7 bytes long, so 32 is the end of the index; asking even for the
      // next record's type would go beyond it.
      EXPECT_EQ(furthest, 25u + 7);
    }
  }
}

// A reader over bytes in memory that counts its reads.
struct CountingInput {
  Bytes bytes;
  size_t position = 0;
  size_t reads = 0;
  xrit::HeaderReader::Read reader() {
    // The lambda holds a pointer to this object, which must therefore outlive the reader and stay
    // where it is.
    return [this](uint8_t* data, size_t size) -> std::optional<size_t> {
      ++reads;
      // At the end of the bytes this gives 0, an ordinary result and not an empty optional.
      size_t n = std::min(size, bytes.size() - position);
      std::copy_n(bytes.begin() + static_cast<ptrdiff_t>(position), n, data);
      position += n;
      return n;
    };
  }
};

// A file whose headers are `records` 3-byte records, then the key header.
Bytes manySmallRecords(size_t records) {
  // A length of 3 is the smallest a record can have: type and length with no body. A million of
  // them give headers of 16 + 3,000,000 + 7 bytes. The 8 data bytes behind them are there to show
  // a read that goes too far.
  return makeXritFile({concat(std::vector<Bytes>(records, Bytes{6, 0, 3}), {keyHeader(0xABCD)}),
                       Bytes(8, 1),
                       {},
                       {}});
}

TEST(HeaderReader, BigHeadersOfTinyRecordsTakeAReadPerPiece) {
  CountingInput input{manySmallRecords(1'000'000)};  // 3 MB of headers
  const size_t size = input.bytes.size();
  xrit::HeaderReader reader(input.reader());
  // The length of the headers is known only once the primary header is read, so the limit begins
  // at 16 and is raised after the check.
  reader.limitTo(16);
  xrit::PrimaryHeaderCheck primary = xrit::checkPrimaryHeader(reader.fetch(0, 16), std::nullopt);
  ASSERT_EQ(primary.status, XritStatus::ok);
  reader.limitTo(primary.totalHeaderLength);
  xrit::XritParse parse = xrit::readXritHeaders(
      [&](uint64_t offset, size_t n) { return reader.fetch(offset, n); }, std::nullopt);
  ASSERT_EQ(parse.status, XritStatus::ok);
  EXPECT_EQ(parse.fields.keyIndex, 0xABCDu);
  // The division rounds down; the 3 leaves room for the separate first read and a partly filled
  // last piece. One read per record would be about a million.
  EXPECT_LE(input.reads, size / xrit::kHeaderPieceBytes + 3);
  // Never past the headers, though more was there.
  EXPECT_EQ(input.position, primary.totalHeaderLength);
}

TEST(XritInput, BigHeadersOfARegularFileAreReadInPieces) {
  xrit::testing::TempDir dir;
  Bytes file = manySmallRecords(300'000);
  ASSERT_TRUE(xrit::fixtures::writeFile(dir.file("x.lrit"), file));
  xrit::XritInput input(xrit::openForReading(dir.file("x.lrit")));
  xrit::XritFields fields;
  XritStatus status = XritStatus::ok;
  ASSERT_EQ(input.readHeaders(fields, status), xrit::XritInput::Outcome::ok);
  EXPECT_EQ(fields.keyIndex, 0xABCDu);
  // The same bound through a real file: 300,000 records make about 900 KB of headers.
  EXPECT_LE(input.headerReads(), file.size() / xrit::kHeaderPieceBytes + 3);
}

TEST(WriteKeyIndex, WritesTheKeyHeadersKeyIndexOnly) {
  Bytes headers = headersOf({standardRecords(0x01020304), {}, {}, {}});
  xrit::KeyIndexResult found = xrit::findKeyIndex(headers);
  ASSERT_EQ(found.status, XritStatus::ok);
  Bytes expected = headers;
  // Clears bytes 174 to 177 by hand, so the comparison catches any other byte that writeKeyIndex
  // touches.
  std::fill_n(expected.begin() + static_cast<ptrdiff_t>(found.keyHeaderOffset) + 3, 4, 0);
  EXPECT_TRUE(xrit::writeKeyIndex(headers, found.keyHeaderOffset, 0));
  EXPECT_EQ(headers, expected);
  EXPECT_EQ(xrit::findKeyIndex(headers).keyIndex, 0u);
  // A key header that would reach past the headers is left alone.
  EXPECT_FALSE(xrit::writeKeyIndex(headers, headers.size() - 6, 0xFFFFFFFF));
  // An offset beyond the end must be refused too: here the size minus the offset would wrap round
  // to a huge unsigned number.
  EXPECT_FALSE(xrit::writeKeyIndex(headers, headers.size() + 1, 0xFFFFFFFF));
  EXPECT_EQ(headers, expected);
}

XritLayout standardFile(Bytes data) { return {standardRecords(9), std::move(data), {}, {}}; }

TEST(ParseXritFile, TakesTheHeaderFields) {
  Bytes file = makeXritFile(standardFile(Bytes(200, 1)));
  xrit::XritParse parse = xrit::parseXritFile(file);
  ASSERT_EQ(parse.status, XritStatus::ok);
  EXPECT_EQ(parse.fields.totalHeaderLength, 178u);
  EXPECT_EQ(parse.fields.dataFieldBits, 1600);
  EXPECT_EQ(parse.fields.dataFieldBytes, 200);
  EXPECT_EQ(parse.fields.keyIndex, 9u);
}

TEST(ParseXritFile, ByteCountDropsTheLastPartialByte) {
  // 1007 bits are 125 bytes and 7 bits, so 125; one bit more makes 126, which is all the data
  // there is. Fewer than 8 bits give 0 bytes and are still accepted.
  const std::pair<uint64_t, int32_t> cases[] = {{1001, 125}, {1000, 125}, {1007, 125},
                                                {1008, 126}, {7, 0},      {0, 0}};
  for (const auto& [bits, bytes] : cases) {
    XritLayout layout = standardFile(Bytes(126, 1));
    layout.dataFieldBits = bits;
    xrit::XritParse parse = xrit::parseXritFile(makeXritFile(layout));
    ASSERT_EQ(parse.status, XritStatus::ok) << bits;
    EXPECT_EQ(parse.fields.dataFieldBytes, bytes) << bits;
  }
}

TEST(ParseXritFile, RefusesFieldsThatLeaveTheFile) {
  struct Case {
    const char* name;
    // Left empty, this and the bit count keep the true values of the built file.
    std::optional<uint32_t> headerLength;
    std::optional<uint64_t> bits;
    XritStatus status;
  };
  // The file is 178 + 100 = 278 bytes. Headers reaching to 278 are accepted because the key header
  // comes before the data bytes that would then be read as records. In the 32-bit case, 0xFFFFFF50
  // + 178 would wrap to 2 and seem to fit. 8 * 99 + 3 bits round down to 99 bytes.
  const Case cases[] = {
      {"header length below 16", 15, {}, XritStatus::damagedHeader},
      {"header length 0", 0, {}, XritStatus::damagedHeader},
      {"header length beyond the file", 178 + 101, {}, XritStatus::damagedHeader},
      {"header length wraps at 32 bits", 0xFFFFFFFF, {}, XritStatus::damagedHeader},
      {"header length up to the end of the file", 178 + 100, 0, XritStatus::ok},
      {"negative data field length", {}, 0x8000000000000000ull, XritStatus::dataFieldExceedsFile},
      {"data field length -8", {}, static_cast<uint64_t>(-8), XritStatus::dataFieldExceedsFile},
      {"one byte past the end", {}, 8 * 101, XritStatus::dataFieldExceedsFile},
      {"byte count wraps at 32 bits", {}, 8 * 0xFFFFFF50ull, XritStatus::dataFieldExceedsFile},
      {"byte count wraps at 64 bits", {}, 0x7FFFFFFFFFFFFFFFull, XritStatus::dataFieldExceedsFile},
      {"exactly to the end", {}, 8 * 100, XritStatus::ok},
      {"short of the end", {}, 8 * 99 + 3, XritStatus::ok},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    XritLayout layout = standardFile(Bytes(100, 1));
    layout.totalHeaderLength = c.headerLength;
    layout.dataFieldBits = c.bits;
    EXPECT_EQ(xrit::parseXritFile(makeXritFile(layout)).status, c.status);
  }
}

TEST(ParseXritFile, FileCutAtEveryLength) {
  Bytes file = makeXritFile(standardFile(Bytes(20, 1)));
  for (size_t n = 0; n <= file.size(); ++n) {
    SCOPED_TRACE(n);
    XritStatus status = xrit::parseXritFile(std::span(file).first(n)).status;
    // Unlike findKeyIndex, a cut between two records is damage here, since the primary header
    // still promises 178 bytes. From 178 to 197 the headers are whole but the 20 data bytes are
    // not.
    if (n < 178) {
      EXPECT_EQ(status, XritStatus::damagedHeader);
    } else if (n < file.size()) {
      EXPECT_EQ(status, XritStatus::dataFieldExceedsFile);
    } else {
      EXPECT_EQ(status, XritStatus::ok);
    }
  }
}

#ifndef _WIN32
TEST(ParseXritFile, ByteCountMustFitTheCiphersInt) {
  // A sparse file larger than 2 GiB, mapped, with only its headers written.
  xrit::testing::TempDir dir;
  const size_t size = size_t{3} << 30;
  int fd = open(dir.file("big").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
  // The largest signed 32-bit value, the first above it, and one well above. All three fit into
  // the 3 GiB file along with the headers, so a refusal can come only from the limit on the byte
  // count.
  for (uint64_t bytes : {uint64_t{0x7FFFFFFF}, uint64_t{0x80000000}, uint64_t{0xA0000000}}) {
    SCOPED_TRACE(bytes);
    // With no data given, the built bytes are the headers alone, and the false bit count stands in
    // for the data field.
    XritLayout layout = standardFile({});
    layout.dataFieldBits = bytes * 8;
    Bytes headers = makeXritFile(layout);
    ASSERT_EQ(pwrite(fd, headers.data(), headers.size(), 0), static_cast<ssize_t>(headers.size()));
    // Mapped anew in each round, after the write, because a private mapping need not show later
    // changes to the file.
    void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    ASSERT_NE(map, MAP_FAILED);
    xrit::XritParse parse = xrit::parseXritFile(std::span(static_cast<const uint8_t*>(map), size));
    munmap(map, size);
    if (bytes <= 0x7FFFFFFF) {
      EXPECT_EQ(parse.status, XritStatus::ok);
      EXPECT_EQ(parse.fields.dataFieldBytes, 0x7FFFFFFF);
    } else {
      EXPECT_EQ(parse.status, XritStatus::dataFieldExceedsFile);
    }
  }
  close(fd);
}

#endif

}  // namespace
