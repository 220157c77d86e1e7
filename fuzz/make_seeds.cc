// make_seeds: writes the seed corpora of the fuzz harnesses, made with the
// same fixture builders as the tests.
#include <algorithm>
#include <cstdio>
#include <iterator>
#include <string>

#include "fixtures.h"

namespace {

using xrit::fixtures::Bytes;

// Runs on across the folders instead of restarting: the XRIT seeds take 1 to 9, the key messages
// 10 to 18 and the report seeds 19 to 38.
int count = 0;

bool seed(const std::string& folder, const Bytes& bytes) {
  return xrit::fixtures::writeFile(folder + "/seed-" + std::to_string(++count), bytes);
}

// A fuzz input for the XRIT harness: table length, key table, XRIT file.
Bytes xritInput(const Bytes& table, const Bytes& file) {
  // Most significant byte first, as the harness reads it: a 52-byte table gives 0x00 0x34. The
  // harness takes the length modulo 400, so a table of 400 bytes or more would be split in the
  // wrong place.
  Bytes input{static_cast<uint8_t>(table.size() >> 8), static_cast<uint8_t>(table.size())};
  input.insert(input.end(), table.begin(), table.end());
  input.insert(input.end(), file.begin(), file.end());
  return input;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: make_seeds XRIT_FOLDER KEY_MESSAGE_FOLDER [REPORT_FOLDER]\n");
    return 2;
  }
  const std::string xritFolder = argv[1], messageFolder = argv[2];
  bool ok = true;

  xrit::fixtures::KeyTableEntries records = xrit::fixtures::sampleEntries(9);
  // The key and the key index both come from records[3], so the table holds the entry that matches
  // the files built from it.
  const uint64_t key = records[3].key;
  Bytes table = xrit::fixtures::makeKeyTable(records);
  Bytes clear = xrit::fixtures::jpegLikeData(64);
  std::vector<std::vector<Bytes>> layouts = {
      xrit::fixtures::standardRecords(records[3].keyIndex),
      xrit::fixtures::standardRecords(records[3].keyIndex, 3, 300),
      {xrit::fixtures::headerRecord(6, 20), xrit::fixtures::keyHeader(records[3].keyIndex)},
      {xrit::fixtures::keyHeader(0xFFFF8001)},
  };
  // Each layout gives two seeds, one with the whole table and one with its first 52 bytes, where
  // the search meets a table that ends early. The last layout carries a fixed key index, though
  // its field is encrypted with the same key.
  for (const auto& layout : layouts) {
    Bytes file =
        xrit::fixtures::makeXritFile({layout, xrit::fixtures::encrypt(clear, key), {}, {}});
    ok &= seed(xritFolder, xritInput(table, file));
    ok &= seed(xritFolder, xritInput(Bytes(table.begin(), table.begin() + 52), file));
  }
  // Declares 483 bits, which is 60 whole bytes and 3 bits over, for data of 64 bytes, so the bit
  // count is no multiple of 8.
  Bytes odd = xrit::fixtures::makeXritFile(
      {layouts[0], xrit::fixtures::encrypt(clear, key), {}, uint64_t{8 * 60 + 3}});
  ok &= seed(xritFolder, xritInput(table, odd));

  const uint64_t station = xrit::fixtures::stationKeyValue(xrit::fixtures::kSampleStationKey);
  // -1 stands for a message built without a bad record; 0 and 29 are the first and last index of
  // the 30 records.
  for (int bad : {-1, 0, 29}) {
    Bytes message = bad < 0 ? xrit::fixtures::makeKeyMessage(station, records)
                            : xrit::fixtures::makeKeyMessage(station, records, bad);
    // The harness falls back to the sample station key when it refuses an argument, so the records
    // are decrypted for each of these.
    for (const char* argument : {"7E3A61B8D0C2", "7e3a61b8d0c2 and more", "7E3A61"}) {
      Bytes input = message;
      // Appended without the terminating null, since the harness takes all bytes after the message
      // as the argument.
      input.insert(input.end(), argument, argument + std::char_traits<char>::length(argument));
      ok &= seed(messageFolder, input);
    }
  }
  if (argc == 4) {
    // The header report harness: flags (bit 0 size known, bit 1 with the
    // table), table length, table, file. Files shaped as received ones.
    const std::string reportFolder = argv[3];
    // Without bit 1 the table is empty: the length bytes are 0 and the file starts at byte 3.
    auto reportInput = [&](uint8_t flags, const Bytes& file) {
      Bytes input{flags};
      Bytes rest = xritInput(flags & 2 ? table : Bytes{}, file);
      input.insert(input.end(), rest.begin(), rest.end());
      return input;
    };
    using namespace xrit::fixtures;
    std::vector<Bytes> received = {
        imageStructureRecord(8, 2200, 220, 2),
        imageNavigationRecord("GEOS(128.2)", 40932549, -40932549, 1375, -1375),
        textRecord(3, "$HALFTONE:=8\r\n0:=330.05254\r\n"),
        textRecord(4, "IMG_DK01VIS_201907220810_003"),
        timeStampRecord(0x57D2, 0x01C0B6E4),
        keyHeader(records[3].keyIndex),
        segmentRecord(3, 10, 441)};
    Bytes stamped = makeKeyMessage(station, records);
    const uint8_t bcd[] = {0x20, 0x11, 0x02, 0x09, 0x07, 0x30, 0x00, 0x00};
    // Overwrites the first eight bytes in place, so the message keeps its length.
    std::copy(std::begin(bcd), std::end(bcd), stamped.begin());
    // The second file holds its data unencrypted under key index 0. The last two are no XRIT files
    // but a key table and a key message, given to the report as if they were.
    const Bytes files[] = {
        makeXritFile({received, encrypt(clear, key), {}, {}}),
        makeXritFile(
            {{headerRecord(5, 9), keyHeader(0), headerRecord(200, 80, 0xAB)}, clear, {}, {}}),
        makeXritFile({layouts[0], encrypt(clear, key), {}, {}}),
        table,
        stamped,
    };
    for (const Bytes& file : files) {
      // Flags 0 to 3 cover each mix of known or unknown size, with or without the table: 20 seeds
      // from the five files.
      for (uint8_t flags = 0; flags < 4; ++flags)
        ok &= seed(reportFolder, reportInput(flags, file));
    }
  }
  // A failed write does not stop the later ones, because &= still calls seed; it only shows here,
  // as exit status 1.
  if (!ok) {
    std::fprintf(stderr, "make_seeds: cannot write the seeds\n");
    return 1;
  }
  return 0;
}
