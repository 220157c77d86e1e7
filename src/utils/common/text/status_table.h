// A program's status table: one row for each way a run of it ends, with the
// number a script sees and the message the program prints for it. The rows
// stand in the order of the status enum, which each table checks at compile
// time, so that a status is its row's place and a lookup is an index.
#ifndef XRIT_COMMON_TEXT_STATUS_TABLE_H
#define XRIT_COMMON_TEXT_STATUS_TABLE_H

#include <cstddef>

namespace xrit {

template <typename Status>
struct StatusRow {
  Status status;
  int code;             // the exit status, or the number a result line shows
  const char* message;  // "" for none
};

// Whether `rows` hold one row for every status from the first to `last`, in
// the order of the enum.
template <typename Status, size_t N>
constexpr bool rowsInEnumOrder(const StatusRow<Status> (&rows)[N], Status last) {
  for (size_t i = 0; i < N; ++i) {
    if (static_cast<size_t>(rows[i].status) != i) return false;
  }
  return N == static_cast<size_t>(last) + 1;
}

// The row of `status`, in a table that rowsInEnumOrder() has checked.
template <typename Status, size_t N>
constexpr const StatusRow<Status>& statusRow(const StatusRow<Status> (&rows)[N], Status status) {
  return rows[static_cast<size_t>(status)];
}

}  // namespace xrit

#endif  // XRIT_COMMON_TEXT_STATUS_TABLE_H
