// How a run of Tovimar ends: one row per status, with the number a script
// sees (the exit status of a single run, the first field of a batch result
// line) and the message (the last line of a single run's standard output,
// the MESSAGE field of a batch result line). The messages are the ones
// scripts have matched for years: they stay byte for byte.
#ifndef XRIT_TOVIMAR_STATUS_H
#define XRIT_TOVIMAR_STATUS_H

#include "utils/common/text/status_table.h"

namespace xrit {

enum class TovimarStatus {
  ok,
  outputIsAnInput,       // the output would replace one of the run's inputs
  outputTaken,           // batch: an earlier input of the run has the output path
  cannotReadXrit,        // the XRIT file could not be opened or read, or no memory could be had
  cannotReadKeyTable,    // the key table could not be opened or read
  damagedHeader,         // the XRIT file's headers are damaged or cut short
  noKeyHeader,           // the headers hold no key header
  dataFieldExceedsFile,  // the XRIT file ends inside its data field
  writeFailed,           // the output could not be created, written, flushed or renamed
  noKey,                 // no entry of the table holds a key that decrypts the field
  cipherFailed,          // the cipher library refused DES
  standardOutputFailed,  // standard output could not be written
  someFilesFailed,       // batch: some file failed; its result line says which
  // --assemble: a segment left out of its picture (it does not decode, it
  // is a second copy, it disagrees with the picture): its file's content
  // is at fault, as with -3 above; not a failure of the run.
  segmentLeftOut,
};

using TovimarStatusRow = StatusRow<TovimarStatus>;

inline constexpr TovimarStatusRow kTovimarStatuses[] = {
    {TovimarStatus::ok, 0, ""},
    {TovimarStatus::outputIsAnInput, -1, "Output path is one of the inputs"},
    {TovimarStatus::outputTaken, -1, "Output path refused"},
    {TovimarStatus::cannotReadXrit, -2, "Can not found XRIT data input file path"},
    {TovimarStatus::cannotReadKeyTable, -2, "Can not found decryption input file path"},
    {TovimarStatus::damagedHeader, -3, "Invalid XRIT file: damaged header"},
    {TovimarStatus::noKeyHeader, -3, "Invalid XRIT file: no key header"},
    {TovimarStatus::dataFieldExceedsFile, -3, "Invalid XRIT file: data field exceeds the file"},
    {TovimarStatus::writeFailed, -6, "Writing File Error!"},
    {TovimarStatus::noKey, -7, "Can not found the coincident KEY INDEX"},
    {TovimarStatus::cipherFailed, -8, "Can not set up the DES cipher"},
    {TovimarStatus::standardOutputFailed, -9, ""},
    {TovimarStatus::someFilesFailed, -10, ""},
    {TovimarStatus::segmentLeftOut, -3, "Image segment left out"},
};

static_assert(rowsInEnumOrder(kTovimarStatuses, TovimarStatus::segmentLeftOut));

constexpr const TovimarStatusRow& rowOf(TovimarStatus status) {
  return statusRow(kTovimarStatuses, status);
}
constexpr int statusCode(TovimarStatus status) { return rowOf(status).code; }
constexpr const char* statusMessage(TovimarStatus status) { return rowOf(status).message; }

}  // namespace xrit

#endif  // XRIT_TOVIMAR_STATUS_H
