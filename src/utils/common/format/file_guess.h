// What a file looks like from its size and its first bytes, and the hints
// for an operator who gave one kind of file where another belongs (a key
// message where the key table goes, an XRIT file for a key message, ...).
//
//  - A key message is 550 bytes long.
//  - A key table is 302 bytes long, and its entry count (its first 2 bytes)
//    is 30; a 302-byte file with another count is still taken for a key
//    table, one whose entry count is not 30.
//  - An XRIT file starts with a primary header: type 0, record length 16 and
//    a total header length of 16 or more.
// A file of 302 or 550 bytes that starts with a primary header is taken for
// an XRIT file only where that header's two lengths add up to its size: the
// total header length and the data field length (in whole bytes, a partial
// last byte counted or not) fill the file exactly, as they do in every
// whole XRIT file. Otherwise it is the key file of its size. A key table
// whose entry count is 0 and whose first key index is 0x1000 to 0x10FF
// starts like a primary header, its first key's bytes where the lengths lie;
// that those bytes add up to 302 is about as likely as guessing the key, so
// such a table is not read as an XRIT file, and its keys are never shown as
// header fields.
#ifndef XRIT_COMMON_FORMAT_FILE_GUESS_H
#define XRIT_COMMON_FORMAT_FILE_GUESS_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace xrit {

enum class FileLooks { keyMessage, keyTable, xritFile, other };

struct Guess {
  FileLooks looks = FileLooks::other;
  uint16_t entryCount = 0;  // a key table's entry count, as stored
};

// The bytes guessFile() looks at: a primary header's length.
inline constexpr size_t kGuessBytes = 16;

// Decides from a file's first bytes (up to kGuessBytes of them; fewer when
// the file is shorter) and its size. Without a size (a pipe, a device), only
// an XRIT file is recognised, unless the caller read the stream to its end
// and passes the byte count it got as the size.
Guess guessFile(std::span<const uint8_t> firstBytes, std::optional<uint64_t> size);

// Whether a file that starts like a primary header may have its bytes shown
// as header fields: its lengths add up exactly to its size (a whole XRIT
// file), or its headers at least fit in it (a damaged one). A key table read
// takes a file of any size, and a key table whose entry count is 0 and whose
// first key index is 0x10xx starts like a primary header: its first key
// stands where the total header length does, and only a key whose first
// bytes are zeros would fit. Without a size, true.
bool headerFieldsMayBeShown(std::span<const uint8_t> firstBytes, std::optional<uint64_t> size);

// guessFile() on the file at `path`, reading its first bytes. Only a regular
// file is looked at (a pipe would lose what is read here); nothing when the
// file cannot be opened or read or is no regular file.
std::optional<Guess> guessFileAt(const std::string& path);

// The argument a file was given as.
enum class GivenAs { keyMessage, keyTable, xritFile };

// The hint for a file given as `givenAs` that looks like another kind, or a
// key table whose entry count is not 30; nothing when the file looks like
// what it was given as, or like nothing known. One line naming the file, no
// line end:
//   <path> looks like a key message, not a key table: run Ledrane on it with the station key first
//   <path> looks like a key table already: pass it to Tovimar as the key table
//   <path> looks like an XRIT file, not a key message   (or: not a key table)
//   <path> looks like a key message, not an XRIT file: run Ledrane on it with the station key
//   <path> looks like a key table, not an XRIT file: pass it to Tovimar as the key table
//   <path> has the size of a key table but an entry count of N, not 30: it may be damaged
std::optional<std::string> mixUpHint(const std::string& path, const Guess& guess, GivenAs givenAs);

// The hint for an XRIT file whose key index is 0, nothing for any other:
//   <path>: key index 0 marks a data field that is not encrypted: there is nothing to decrypt
std::optional<std::string> notEncryptedHint(const std::string& path, uint32_t keyIndex);

}  // namespace xrit

#endif  // XRIT_COMMON_FORMAT_FILE_GUESS_H
