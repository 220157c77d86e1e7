#include "utils/common/os/files.h"

namespace xrit {

RegularFileOpen regularFileVerdict(FileHandle file, RegularFileOpen seen, bool regular,
                                   const std::optional<FileIdentity>& expected) {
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
  return {opened.identity, true, opened.size, opened.modified, opened.changed};
}

std::string walkedFileVerdict(const std::string& path, const FileIdentity& expected,
                              FileState& state) {
  SystemError error;
  std::optional<PathFacts> facts = factsOfPath(path, &error);
  if (!facts) return error.text;
  if (facts->kind == PathFacts::Kind::link) return "a symbolic link stands there now";
  if (facts->kind != PathFacts::Kind::file) return "no regular file stands there now";
  if (facts->identity != expected) return "another file stands there now";
  state = {facts->identity, true, facts->size, facts->modified, facts->changed};
  return "";
}

}  // namespace xrit
