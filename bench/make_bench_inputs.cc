// make_bench_inputs FOLDER: writes the inputs of script/bench, made with the
// fixture builders:
//   field_<S>.lrit      XRIT files whose data fields hold S bytes: 100k, 1m,
//                       8m, 64m and 256m, and 64k to 2m for the thread
//                       threshold (probe_<S>.lrit)
//   field_2g.lrit       a 2 GiB data field, sparse: only its first block and
//                       its headers take room on the disk
//   field_64m.bin       the encrypted data field of field_64m.lrit alone
//   folder_30k/, folder_300k/   2,000 XRIT files each of 30 KiB and 300 KiB
//   folder_3072k/       200 XRIT files of 3 MiB
//   right.dec           a key table holding only the right key
//   crowded.dec         29 entries with the file's key index and wrong keys, then the right one
// and prints the DES key in hexadecimal. Large fields repeat one encrypted
// pattern, so that making them costs little.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <string>

#include "fixtures.h"

using xrit::fixtures::Bytes;
using xrit::fixtures::KeyTableEntry;

namespace {

const uint64_t kKey = 0x0123456789ABCDEFull;
const uint16_t kKeyIndex = 7;

// A data field of `size` bytes: a JPEG-like pattern of 1 MiB, encrypted,
// repeated, its last whole block ending as a JPEG ends, so that a fresh file
// is not taken for one still being written (a watch would wait for its
// settle time).
Bytes field(size_t size) {
  static const Bytes pattern =
      xrit::fixtures::encrypt(xrit::fixtures::jpegLikeData(size_t{1} << 20, 3), kKey);
  static const Bytes tail = xrit::fixtures::encrypt(xrit::fixtures::jpegLikeData(8, 2), kKey);
  Bytes bytes(size);
  for (size_t i = 0; i < size; i += pattern.size()) {
    std::copy_n(pattern.begin(), std::min(pattern.size(), size - i), bytes.begin() + i);
  }
  if (size >= 16) {
    std::copy(tail.begin(), tail.end(), bytes.begin() + static_cast<ptrdiff_t>(size / 8 * 8 - 8));
  }
  return bytes;
}

Bytes xritFile(const Bytes& dataField) {
  return xrit::fixtures::makeXritFile(
      {xrit::fixtures::standardRecords(kKeyIndex), dataField, {}, {}});
}

bool writeSparse(const std::string& path, uint64_t fieldBytes) {
  // The headers as for a field of `fieldBytes`: rewrite the bit count.
  Bytes full = xrit::fixtures::makeXritFile(
      {xrit::fixtures::standardRecords(kKeyIndex), field(8), {}, fieldBytes * 8});
  if (!xrit::fixtures::writeFile(path, full)) return false;
  std::error_code error;
  std::filesystem::resize_file(path, full.size() - 8 + fieldBytes, error);
  return !error;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_bench_inputs FOLDER\n");
    return 2;
  }
  const std::string folder = argv[1];
  bool ok = true;
  auto write = [&](const std::string& name, const Bytes& bytes) {
    ok &= xrit::fixtures::writeFile(folder + "/" + name, bytes);
  };

  const std::pair<const char*, size_t> fields[] = {{"100k", 100 << 10},
                                                   {"1m", 1 << 20},
                                                   {"8m", 8 << 20},
                                                   {"64m", 64 << 20},
                                                   {"256m", 256 << 20}};
  for (const auto& [name, size] : fields) {
    Bytes dataField = field(size);
    write(std::string("field_") + name + ".lrit", xritFile(dataField));
    if (size == (64 << 20)) write("field_64m.bin", dataField);
  }
  for (size_t kib : {64, 128, 192, 256, 384, 512, 768, 1024, 1536, 2048}) {
    write("probe_" + std::to_string(kib) + "k.lrit", xritFile(field(kib << 10)));
  }
  ok &= writeSparse(folder + "/field_2g.lrit", uint64_t{2047} << 20);
  for (size_t kib : {30, 300, 3072}) {
    std::string sub = folder + "/folder_" + std::to_string(kib) + "k";
    std::filesystem::create_directories(sub);
    Bytes file = xritFile(field(kib << 10));
    // HRIT-sized segments: 200 of them, as one batch of a few channels.
    const int count = kib == 3072 ? 200 : 2000;
    for (int i = 0; i < count; ++i) {
      ok &= xrit::fixtures::writeFile(sub + "/f" + std::to_string(i) + ".lrit", file);
    }
  }

  write("right.dec", xrit::fixtures::makeKeyTable(std::vector<KeyTableEntry>{{kKeyIndex, kKey}}));
  std::vector<KeyTableEntry> crowded;
  for (uint64_t i = 0; i < 29; ++i) crowded.push_back({kKeyIndex, 0x1111111111111111ull * (i + 1)});
  crowded.push_back({kKeyIndex, kKey});
  write("crowded.dec", xrit::fixtures::makeKeyTable(crowded));

  if (!ok) {
    std::fprintf(stderr, "make_bench_inputs: cannot write into %s\n", folder.c_str());
    return 1;
  }
  std::printf("%016" PRIX64 "\n", kKey);
  return 0;
}
