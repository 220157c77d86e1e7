#include "utils/common/files.h"

namespace xrit {

RegularFileOpen regularFileVerdict(FileHandle file, RegularFileOpen seen, bool regular,
                                   const std::optional<FileIdentity>& expected) {
  // On a refusal `file` is not moved on, so its destructor closes the handle, while `seen` still
  // carries the identity found.
  if (!regular) {
    seen.error = "no regular file stands there now";
  } else if (expected && *expected != seen.identity) {
    seen.error = "another file stands there now";
  } else {
    seen.file = std::move(file);
  }
  return seen;
}

FileState stateOf(const RegularFileOpen& opened) {
  // `regular` is fixed at true, so pass only an open that succeeded.
  return {opened.identity, true, opened.size, opened.modified, opened.changed};
}

}  // namespace xrit
