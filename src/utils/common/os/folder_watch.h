// Watching folders for files that arrive, through the system's own change
// events, so that a long-running program learns of each new file without
// looking at the folders again and again. posix/folder_watch.cc (Linux,
// inotify) and windows/folder_watch.cc (ReadDirectoryChangesW) are the two
// variants.
//
// What each system can tell:
// - Linux reports a file once it is closed after writing (`written`) or
//   renamed into the folder (`movedIn`): both mean the file is complete. A
//   name made in the folder (`created`) is a file being written, whose close
//   follows, or one that arrived whole: a hard link, a file made unnamed and
//   linked in. Nothing more comes for the latter. Where asked, it also tells
//   a file whose owner or mode changed (`attributesChanged`): what may make
//   it readable.
// - Windows has no close event. Creations, writes and renames in are all
//   `changed`, possibly many times for one file while it is written: the
//   caller takes a file as complete once it has stopped changing for a while.
// Both report subfolders that appear (so that a watch of a folder tree can
// take them in; files that arrive in one before it is added are found only
// by looking), a watched folder that goes away, and events that were lost.
// On Linux a folder's own watch notices the folder moved, not a folder
// above it: the watch of that folder, where there is one, tells.
#ifndef XRIT_COMMON_OS_FOLDER_WATCH_H
#define XRIT_COMMON_OS_FOLDER_WATCH_H

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace xrit {

enum class WatchEventKind {
  written,         // a file was closed after being written (Linux)
  movedIn,         // a file was renamed into the folder (Linux)
  changed,         // a file was created, written or renamed in (Windows)
  created,         // a name was made for a file: created, hard-linked, linked in (Linux)
  folderAppeared,  // a subfolder was created or moved in: `name` is the subfolder
  // The watched folder was removed, moved away or unmounted (on Windows:
  // noticed at its next change). It is no longer watched; a folder made
  // again at the same path is watched once it is added again.
  folderGone,
  // Events were lost (the system's queue or buffer overflowed): every file
  // of `folder` may have changed; when `folder` is empty, of every folder.
  rescan,
  // Linux, in a folder added with WatchFiles::everyChange: a file whose
  // owner, mode or link count changed.
  attributesChanged,
};

// What add() asks to be told of a folder's files: that a file is complete
// (the default), or also (Linux) each file that appears and each change of
// a file's owner or mode, for a folder whose files must be read again
// however they change.
enum class WatchFiles { complete, everyChange };

struct WatchEvent {
  WatchEventKind kind;
  std::string folder;  // the watched folder, as it was given to add()
  std::string name;    // the entry in it; empty for folderGone and rescan

  bool operator==(const WatchEvent&) const = default;
};

// The outcome of an add(): on failure, the system's words for why.
struct WatchStatus {
  bool ok = true;
  std::string reason;
  // The system's limit of watched folders was reached: adding the folder
  // again may succeed once others are let go or the limit is raised.
  bool limit = false;
};

// The kind of file system `folder` is on where changes made from elsewhere
// (another machine, a user-space file system) raise no event here: "nfs",
// "smb", "fuse" and the like; "" for a local one, or when it cannot be told.
std::string fileSystemWithoutEvents(const std::string& folder);

// Whether the file system of `folder` stamps every change made after a look
// at a file's times (a stat) with a change time of its own, later than the
// one looked at, however coarse its clock: a file read after such a look has
// been read as every write stamped with that time left it. Linux gives ext4,
// XFS, Btrfs and tmpfs such times from 6.13 on; false elsewhere, and when it
// cannot be told.
bool fileSystemStampsChangesAfterLook(const std::string& folder);

// One set of watched folders. Only one thread uses it; wake() and
// wakeFromSignal() may come from any thread, and the latter from a signal
// handler.
class FolderWatch {
 public:
  FolderWatch();
  ~FolderWatch();
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  // Whether the system gave the means to watch at all (Linux limits the
  // number of watching instances per user); on failure add() fails too.
  WatchStatus opened() const { return opened_; }

  // Starts watching `folder` (its entries, not the subfolders' own). Adding
  // a folder that is watched already changes nothing, but for asking for
  // everyChange. Linux's limit on watched folders per user is named, with
  // how to raise it.
  WatchStatus add(const std::string& folder, WatchFiles files = WatchFiles::complete);

  // Stops watching `folder`. False when it was not watched.
  bool remove(const std::string& folder);

  // Waits until something happens in a watched folder and returns all that
  // has happened by then. Returns nothing once `timeout` has passed (never,
  // without one), or early: after wake(), when a signal arrives, or after
  // news of a folder removed meanwhile. While it waits, the process does
  // nothing at all.
  std::vector<WatchEvent> wait(std::optional<std::chrono::milliseconds> timeout = std::nullopt);

  // Ends the wait() under way, or else the next one, at once.
  void wake();

  // What wakeFromSignal() needs. Stays valid as long as this watch lives.
  intptr_t wakeHandle() const;

  // wake() for the watch whose wakeHandle() is `handle`, made of
  // async-signal-safe calls only: a signal (or console control) handler
  // calls it to stop a program that waits.
  static void wakeFromSignal(intptr_t handle);

 private:
  struct State;
  std::unique_ptr<State> state_;
  WatchStatus opened_;  // why the system gave no means to watch, where it did not
};

}  // namespace xrit

#endif  // XRIT_COMMON_OS_FOLDER_WATCH_H
