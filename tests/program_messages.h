// The lines both programs print on standard output in their two-argument
// form, byte for byte as users and their scripts know them, for the tests
// that run the built programs. Each text here is one and the same message
// wherever a test expects it; a test that expects a line of its own (a
// batch's result line, a hint on standard error) spells it where it is used.
#ifndef XRIT_TESTS_PROGRAM_MESSAGES_H
#define XRIT_TESTS_PROGRAM_MESSAGES_H

#include <string>

namespace xrit::e2e {

// Tovimar.
inline const std::string kTovimarUsage =
    "Usage:\n      Tovimar servicedata(filePath) decryptKeyTable(filePath)\n";
// A key of the table with the file's key index that did not fit; the search
// goes on with the next one.
inline const std::string kDecryptionFailed = "Decryption Failed!\n";
// No key of the table fits the file.
inline const std::string kNoKey = "Can not found the coincident KEY INDEX\n";
// The key fitted, but the output could not be put in place.
inline const std::string kWritingFailed = "Decryption Successful!\nWriting File Error!\n";
inline const std::string kNoXritFile = "Can not found XRIT data input file path\n";
inline const std::string kNoKeyTable = "Can not found decryption input file path\n";
inline const std::string kDamagedHeader = "Invalid XRIT file: damaged header\n";
inline const std::string kFieldExceedsFile = "Invalid XRIT file: data field exceeds the file\n";

// What a decrypting run of Tovimar prints once `output` is in place.
inline std::string tovimarDone(const std::string& output) {
  return "Decryption Successful!\nDecrypted Data File Name: " + output + "\r\nDone.\n";
}

// Ledrane: no line end after its usage and its failures.
inline const std::string kLedraneUsage =
    "Ledrane.exe INPUT_FILE_PATH DECYRPT_KEY \r\n"
    "     ex: Ledrane.exe c:/EncyptionKeyMessage_7E3A61B8D0C2.bin 7E3A61B8D0C2";

inline const std::string kLedraneNoInput = "Can not found input file path.";
inline const std::string kLedraneWrongSize = "Input data size must be 550 byte.";
inline const std::string kLedraneWrongKey = "Decryption key is not correct.";
inline const std::string kLedraneCannotWrite = "Can not write output file.";
inline const std::string kLedraneExists = "Output file exists already.";

// What Ledrane prints once the key table `output` is in place.
inline std::string ledraneDone(const std::string& output) {
  return "Output File Path: " + output + "\r\nDone.\r\n";
}

}  // namespace xrit::e2e

#endif  // XRIT_TESTS_PROGRAM_MESSAGES_H
