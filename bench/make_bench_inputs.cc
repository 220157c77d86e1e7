// make_bench_inputs FOLDER: writes the inputs of script/bench, made with the
// fixture builders:
//   field_<N>.lrit      XRIT files whose data fields hold N MiB (1, 4, 16, 64)
//   field_64.bin        the encrypted data field of field_64.lrit alone
//   right.dec           a key table holding only the right key
//   crowded.dec         29 entries with the file's key index and wrong keys, then the right one
// and prints the DES key in hexadecimal.
#include <cinttypes>
#include <cstdio>
#include <string>

#include "fixtures.h"

using xrit::fixtures::Bytes;
using xrit::fixtures::KeyRecord;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_bench_inputs FOLDER\n");
    return 2;
  }
  const std::string folder = argv[1];
  const uint64_t key = 0x0123456789ABCDEFull;
  const uint16_t keyIndex = 7;
  bool ok = true;

  for (size_t mib : {1, 4, 16, 64}) {
    Bytes field = xrit::fixtures::encrypt(xrit::fixtures::jpegLikeData(mib << 20, 3), key);
    Bytes file =
        xrit::fixtures::makeXritFile({xrit::fixtures::standardRecords(keyIndex), field, {}, {}});
    ok &= xrit::fixtures::writeFile(folder + "/field_" + std::to_string(mib) + ".lrit", file);
    if (mib == 64) ok &= xrit::fixtures::writeFile(folder + "/field_64.bin", field);
  }

  std::vector<KeyRecord> right = {{keyIndex, key}};
  ok &= xrit::fixtures::writeFile(folder + "/right.dec", xrit::fixtures::makeKeyTable(right));
  std::vector<KeyRecord> crowded;
  for (uint64_t i = 0; i < 29; ++i) crowded.push_back({keyIndex, 0x1111111111111111ull * (i + 1)});
  crowded.push_back({keyIndex, key});
  ok &= xrit::fixtures::writeFile(folder + "/crowded.dec", xrit::fixtures::makeKeyTable(crowded));

  if (!ok) {
    std::fprintf(stderr, "make_bench_inputs: cannot write into %s\n", folder.c_str());
    return 1;
  }
  std::printf("%016" PRIX64 "\n", key);
  return 0;
}
