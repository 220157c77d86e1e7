// The header report as JSON, for a script: one object on one line per file.
//
// Members appear in this order, those in brackets only where they apply:
//   file                 the path, as given
//   kind                 "xrit", "key_table", "key_message", "other" (read as
//                        an XRIT file, as Tovimar would), "unknown" (unreadable)
//   status               "ok", "cannot_read", "damaged_header",
//                        "no_key_header", "data_field_exceeds_file",
//                        "cipher_failed" (with a key table: the cipher
//                        library refuses DES)
//   [error]              Tovimar's message for that status
//   [reason]             the system's reason for cannot_read, where known,
//                        or the cipher library's for cipher_failed
//   [size]               the size of a regular file, in bytes
// An XRIT file (kind "xrit" or "other"), as far as it could be read:
//   [file_type_code]     number; [file_type] its name, where it has one
//   [total_header_length], [data_field_bits], [data_field_bytes]  numbers
//   [key_index]          number; [encrypted] false for key index 0
//   [annotation]         the first annotation record's text
//   [time_stamp]         the first time stamp, "2019-07-22T08:10:06.948Z"
//   [key_table]          with a key table: {"entries": [1-based entry
//                        numbers holding the key index], "picture": the kind
//                        the first accepted key gives, "none", or "unknown"
//                        when the cipher cannot be set up,
//                        ["picture_entry": that entry's number]}
//   [clear_picture]      key index 0: the kind the field is as it stands
//   headers_truncated    true when the headers exceed 16 MiB
//   records_not_shown    number of records walked but not listed
//   records              [{"offset", "type", "length", ["name"], "decoded",
//                        the decoded fields, ["problem"]}]; the fields:
//                        file_type_code, file_type, total_header_length,
//                        data_field_bits (type 0); bits_per_pixel, columns,
//                        lines, compression_flag, compression (1);
//                        projection_name, column_scaling_factor,
//                        line_scaling_factor, column_offset, line_offset (2);
//                        text, [text_truncated] (3, 4, 6); p_field, days,
//                        milliseconds, time (5); key_index (7); bytes_hex,
//                        [bytes_truncated], [segment_number, segment_count,
//                        segment_first_line] (128 and up). "problem" tells
//                        why a record was not decoded or why the walk
//                        stopped there.
//   [walk_problem]       why the walk stopped between records
// A key table: entry_count, key_indexes [the indexes of the entries Tovimar
// walks]. A key message: leading_bytes (16 hex digits), [application_time]
// ("2011-02-09T07:30:00", where the leading bytes are a valid BCD date),
// key_indexes [the 30 records' key indexes].
#ifndef XRIT_TOVIMAR_REPORT_JSON_FORM_H
#define XRIT_TOVIMAR_REPORT_JSON_FORM_H

#include <string>

#include "utils/Tovimar/report/model.h"

namespace xrit {

// The report as one JSON object on one line, ending in "\n" (fields above).
std::string renderReportJson(const FileReport& report);

}  // namespace xrit

#endif  // XRIT_TOVIMAR_REPORT_JSON_FORM_H
