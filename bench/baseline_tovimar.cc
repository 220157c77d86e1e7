// baseline_tovimar [--durable] XRIT_FILE KEY_TABLE: the previous way of
// decrypting, the baseline of script/bench. It reads the whole XRIT file into
// one buffer, decrypts the data field in place on one thread and writes it to
// XRIT_FILE.dec in one write, truncating what stands there and without
// flushing it to the disk. With --durable it writes the output as Tovimar
// does (temporary file, flush, rename), so that the cost of streaming and
// threads shows apart from the cost of a durable output. Prints nothing;
// exit status 0 after a write.
#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "cipher/des.h"
#include "utils/Tovimar/decryption.h"
#include "utils/common/format/key_table.h"
#include "utils/common/os/output_file.h"

int main(int argc, char** argv) {
  bool durable = argc == 4 && std::string(argv[1]) == "--durable";
  if (durable) ++argv, --argc;
  if (argc != 3) return 2;
  xrit::FileHandle input = xrit::openForReading(argv[1]);
  std::optional<xrit::FileKind> kind = xrit::fileKind(input);
  if (!kind || !kind->regular) return 1;
  std::unique_ptr<uint8_t[]> file(new uint8_t[kind->size + 1]);
  std::optional<size_t> size = xrit::readUpTo(input, file.get(), kind->size);
  if (!size) return 1;
  xrit::XritParse parse = xrit::parseXritFile({file.get(), *size});
  if (parse.status != xrit::XritStatus::ok) return 1;
  std::span<uint8_t> field(file.get() + parse.fields.totalHeaderLength,
                           static_cast<size_t>(parse.fields.dataFieldBytes));

  uint8_t table[xrit::kKeyTableSize];
  xrit::FileHandle tableFile = xrit::openForReading(argv[2]);
  std::optional<size_t> tableSize = xrit::readUpTo(tableFile, table, sizeof table);
  if (!tableSize) return 1;
  xrit::KeySearchResult search =
      xrit::findDecryptionKey({table, *tableSize}, parse.fields.keyIndex, field);
  if (!search.key) return 1;
  DES des;
  des.setKey(*search.key);
  des.decrypt(field.data(), static_cast<int>(field.size()));
  if (!des.ok()) return 1;

  std::string output = std::string(argv[1]) + ".dec";
  if (durable) {
    xrit::OutputFile durableOutput(output, xrit::OutputKind::data);
    return durableOutput.isOpen() && durableOutput.write(field) && durableOutput.commit() ? 0 : 1;
  }
  int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (fd < 0) return 1;
  xrit::FileHandle out(fd);
  return xrit::writeAll(out, field) && xrit::closeFile(out) ? 0 : 1;
}
