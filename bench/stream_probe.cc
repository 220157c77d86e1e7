// stream_probe WORKERS XRIT_FILE KEY_TABLE: what Tovimar does, but with the
// number of decrypting threads given instead of chosen by the field size
// ("auto" chooses as Tovimar does).
// script/bench runs it in fresh processes to find the field size from which
// threads pay. Prints nothing; the exit status is 0 after a written output.
#include <cstdlib>
#include <string>

#include "utils/Tovimar/decryption.h"
#include "utils/common/format/key_table.h"
#include "utils/common/os/output_file.h"
#include "utils/common/os/system_facts.h"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  xrit::StreamOptions options;
  const bool automatic = std::string(argv[1]) == "auto";
  if (!automatic) options.workers = static_cast<unsigned>(std::atoi(argv[1]));
  xrit::XritInput input(xrit::openForReading(argv[2]));
  xrit::XritFields fields;
  xrit::XritStatus status;
  if (input.readHeaders(fields, status) != xrit::XritInput::Outcome::ok) return 1;
  size_t bytes = static_cast<size_t>(fields.dataFieldBytes);
  if (automatic) options.workers = xrit::decryptWorkersFor(bytes, xrit::usableCpuCount());
  options.overlap = xrit::usableCpuCount() > 1;
  std::optional<xrit::Chunk> first = xrit::readFirstChunk(input, bytes, options);
  if (!first) return 1;
  uint8_t table[xrit::kKeyTableSize];
  xrit::FileHandle tableFile = xrit::openForReading(argv[3]);
  std::optional<size_t> tableSize = xrit::readUpTo(tableFile, table, sizeof table);
  if (!tableSize) return 1;
  xrit::KeySearchResult search =
      xrit::findDecryptionKey({table, *tableSize}, fields.keyIndex, first->span());
  if (!search.key) return 1;
  return xrit::writeDecryptedFile(xrit::outputPathFor(argv[2]), std::move(*first), bytes, input,
                                  *search.key, options) == xrit::TovimarStatus::ok
             ? 0
             : 1;
}
