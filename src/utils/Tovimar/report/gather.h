// The header report's gathering: an input read front to back into a
// FileReport (model.h), as Tovimar would read it.
//
// Bounds. The headers are read in pieces of 64 KiB and every record is
// forgotten once formatted, so a report holds a piece and one record's bytes
// at a time whatever the total header length. Of headers longer than kMaxReportedHeaderBytes
// (16 MiB) only that much is walked: the report says so
// (`headers_truncated`), and when no key header lay in it the key index is
// left out. At most kMaxReportedRecords records are listed (the others are
// walked and counted in `records_not_shown`), a text field shows its first
// kMaxReportedTextBytes bytes, a mission-specific record its first
// kMaxReportedHexBytes bytes.
//
// A stream (a pipe, a device) is read only as far as the report needs. One
// whose first 16 bytes are no primary header is read up to 551 bytes, to
// tell a key message or a key table by where it ends; one whose first bytes
// are is read as far as its headers go, up to 551 bytes, for the same
// reason.
//
// The records are read as xrit_records.h lays them out, walked by the same
// walk as decryption's (xrit_header.h), which here goes on past the key
// header. A record whose length does not fit its type is shown by type and
// length only, and the walk goes on. Types 8 to 127 are shown by type and
// length.
#ifndef XRIT_TOVIMAR_REPORT_GATHER_H
#define XRIT_TOVIMAR_REPORT_GATHER_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "utils/Tovimar/report/model.h"

namespace xrit {

// Reads up to `size` bytes into `data`, stopping early only at the end of
// the input; the byte count, or nothing after a read error (readUpTo()'s
// contract).
using ReportRead = std::function<std::optional<size_t>(uint8_t* data, size_t size)>;

// The report of the input that `read` delivers front to back, named `path`;
// `size` is its size when known (a regular file). `table` may be null.
FileReport reportInput(const std::string& path, std::optional<uint64_t> size,
                       const ReportRead& read, const KeyTableView* table);

// The report of the file at `path`, opened and read through the operating-system layer (files.h).
FileReport reportFile(const std::string& path, const KeyTableView* table);

}  // namespace xrit

#endif  // XRIT_TOVIMAR_REPORT_GATHER_H
