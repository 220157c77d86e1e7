// Ledrane: decrypts a key message under the station key and writes the clear
// keys as a key table next to it.
#include <cstdio>
#include <string>

#include "utils/Ledrane/ledrane.h"
#include "utils/common/file_io.h"
#include "utils/common/output_file.h"

namespace {

// Prints the message of a status code, with no line end, and returns the code.
int printStatus(int code) {
  const char* message = nullptr;
  switch (code) {
    case -1:
      message =
          "Ledrane.exe INPUT_FILE_PATH DECYRPT_KEY \r\n"
          "     ex: Ledrane.exe c:/EncyptionKeyMessage_7E3A61B8D0C2.bin 7E3A61B8D0C2";
      break;
    case -2:
      message = "Can not found input file path.";
      break;
    case -3:
      message = "Input data size must be 550 byte.";
      break;
    case -4:
      message = "Invalid input key.";
      break;
    case -5:
      message = "Can not write output file.";
      break;
    case -6:
      message = "Output file exists already.";
      break;
    case -8:
      message = "Can not set up the DES cipher.";
      break;
    case 1:
      message = "Decryption key is not correct.";
      break;
  }
  if (message != nullptr) xrit::printOut(message);
  return code;
}

// Standard output that cannot be written turns success into a failure of its own.
int finish(int code) {
  if (!xrit::finishStandardOutput() && code == 0) {
    xrit::printErr("Ledrane: standard output could not be written\n");
    return -9;
  }
  return code;
}

int run(int argc, char** argv);

}  // namespace

int main(int argc, char** argv) {
  xrit::prepareStandardOutput();
  xrit::prepareSignals();
  return finish(run(argc, argv));
}

namespace {

int run(int argc, char** argv) {
  if (argc != 3) return printStatus(-1);

  uint8_t message[xrit::kKeyMessageSize];
  {
    xrit::FileHandle input = xrit::openForReading(argv[1]);
    if (!input.isOpen()) return printStatus(-2);
    std::optional<size_t> n = xrit::readUpTo(input, message, sizeof message);
    if (n != sizeof message) return printStatus(-3);
  }

  std::optional<uint64_t> stationKey = xrit::stationKeyValue(argv[2]);
  if (!stationKey) return printStatus(-4);

  // Every record is decrypted and tested before the output is touched, so a
  // wrong station key never truncates a good key table from an earlier run.
  xrit::KeyTableResult keys = xrit::buildKeyTable(xrit::KeyMessage(message), *stationKey);
  xrit::wipe(message, sizeof message);
  if (keys.cipherFailed) {
    xrit::printErr(std::string("Ledrane: libgcrypt: ") + keys.cipherError + "\n");
    return printStatus(-8);
  }
  if (keys.badRecord) return printStatus(1);

  // The table is written into a new private file beside the output and
  // renamed over it once complete: the output path never holds a partial
  // table, and a table that stood there is replaced, never written through.
  xrit::OutputFile output(xrit::outputPathFor(argv[1]), xrit::OutputKind::secret);
  if (!output.isOpen()) {
    xrit::wipe(keys.table.data(), keys.table.size());
    return printStatus(-6);
  }
  bool stored = output.write(keys.table) && output.commit();
  xrit::wipe(keys.table.data(), keys.table.size());
  if (!stored) return printStatus(-5);

  xrit::printOut("Output File Path: " + output.path() + "\r\n");
  xrit::printOut("Done.\r\n");
  return 0;
}

}  // namespace
