// The header report of `Tovimar --info`: what an XRIT file, a key table or a
// key message holds, read without writing anything and without ever showing
// a key byte or a decrypted byte.
//
// An XRIT file is read as Tovimar reads it, and gets the same verdict: its
// headers (up to the total header length, and no further than
// kMaxReportedHeaderBytes) and, when a key table is given or its key index
// is 0, the first 16 bytes of its data field. A key table (302 bytes, see
// key_table.h) and a key message (550 bytes, see key_message.h) are
// recognised by their size and described; see file_guess.h for the rule,
// which also keeps a key file whose first bytes happen to look like a
// primary header from being shown as header fields.
//
// Its parts: model.h holds what a report found, gather.h reads it from a
// file or a stream, text_form.h and json_form.h show it. This header is the
// one the rest of Tovimar includes.
#ifndef XRIT_TOVIMAR_REPORT_REPORT_H
#define XRIT_TOVIMAR_REPORT_REPORT_H

#include "utils/Tovimar/report/gather.h"
#include "utils/Tovimar/report/json_form.h"
#include "utils/Tovimar/report/model.h"
#include "utils/Tovimar/report/text_form.h"

#endif  // XRIT_TOVIMAR_REPORT_REPORT_H
