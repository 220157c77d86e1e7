// The watch: folders of a receive station kept decrypted as files arrive,
// until the program is stopped.
//
// It first does what a batch run with onlyNew does over the folders, then
// decrypts each file once it is complete, as the system tells: on Linux a
// file closed after writing or renamed in, or a name made for a file (a hard
// link, a file linked in from an unnamed one) that no close has followed for
// a second; on Windows, where no close is told, a file that has not changed
// for a second (or the settle time, when that is shorter). A file that is still waiting then (cut
// short and changed within the settle time, or changed while it was read) is taken again at its
// next event, or once the settle time has passed. Between arrivals the process waits on the
// system's events and does nothing else. Where events may have been lost (the system's queue
// overflowed, a folder was replaced), the folder is walked again as a batch with onlyNew walks it,
// so that no file is missed and none is decrypted twice.
//
// With `recursive`, subfolders are watched as they appear, and the files
// that came into one before its watch began are found by a walk of it. A
// folder named that is removed (or moved away) is watched for in its parent
// and taken again once it is back; one named through a link is watched at
// the link's new target once the link is switched. A folder that the
// system's limit of watches keeps from being watched is tried again, with a
// growing pause, and walked at each try.
//
// On file systems whose changes made elsewhere raise no event (network and
// user-space ones), the folders named are walked every so often; any
// folder, with `rescanSeconds`.
//
// The key ring is read again however one of its tables arrives or changes:
// renamed in or over the old one, linked in whole (a file made unnamed, as
// Ledrane makes a table under a new name), written, or its owner or mode
// changed (it may be readable now); a ring that cannot be read then leaves
// the one read before in use. After the ring is read again, the files that
// found no key before, and only they, are tried with the new keys.
//
// With a folder of key messages, each key message in it when the watch
// begins, and each that arrives (is closed after writing or renamed in), is
// decrypted under the station key (watch_key_messages.h); its keys join the
// ring as a table held in memory, and the files that found no key are tried
// again as after a table's change. A message that cannot be decrypted is
// told, and the ring stays as it was.
//
// The files that arrive together are decrypted in one pass of the batch's
// steps, sharing its flush; each result is reported once its output is on
// the disk, as in a batch. A file that fails for a cause outside it (a full
// disk, a read error, a key that is not there yet) keeps no output and is
// taken again on its own after a back-off (watch_retries.h), or at its next
// event; a failure as the one before is not reported again. One that fails
// for a cause inside it waits for its next event.
//
// The summary counts each file once, in its last state. Memory stays
// bounded: nothing is kept of the files decrypted; of the others, the files
// held for a retry and the summary's last state of those left without an
// output, each within its bound.
//
// A stop (SIGTERM, SIGINT, SIGHUP; on Windows Ctrl+C, Ctrl+Break) ends the
// watch once the outputs being written are in place and reported; the files
// not started yet are left for the next run.
#ifndef XRIT_TOVIMAR_WATCH_H
#define XRIT_TOVIMAR_WATCH_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "utils/Tovimar/batch/batch.h"
#include "utils/common/format/key_message_status.h"

namespace xrit {

// How often folders on a file system without events of changes made
// elsewhere are walked, unless the request says otherwise.
inline constexpr int64_t kDefaultRescanSeconds = 60;

struct WatchRequest {
  BatchRequest batch;  // paths: the folders to watch; onlyNew is implied
  // Every folder named is walked this often (0: never); without it, those
  // on a file system without events, every kDefaultRescanSeconds.
  std::optional<int64_t> rescanSeconds;
  // A folder of key messages to apply ("" for none), and the file of the
  // station key they are encrypted under.
  std::string keyMessageFolder;
  std::string stationKeyFile;
  // Called before each wait for events, with the counts so far (each file
  // once, in its last state) and the key ring in use: how long the watch
  // may wait before it is called again (none: until an event). Empty for
  // none.
  std::function<std::optional<std::chrono::milliseconds>(const BatchResult&, const KeyRing&)>
      onIdle;
  // Each file a pass skips as up to date, its output on the disk
  // (BatchCallbacks::onUpToDate). Empty for none.
  std::function<void(const FileResult&)> onUpToDate = {};
};

// What the watch tells along the way, for standard error.
struct WatchNotice {
  enum class Kind {
    firstPassDone,    // the first walk is done: `summary` holds its counts
    keyTableLeftOut,  // a file of a folder of key tables is no key table: `reason`
    keyTableRead,     // a key table was replaced: the ring was read again
    keyTableKept,     // it cannot be read: the ring read before stays
    cannotWatch,      // a folder that appeared cannot be watched: `reason`
    folderGone,       // a folder named went away: watched for in its parent
    folderBack,       // and is back
    folderSwitched,   // a folder named leads to another folder now: watched there
    eventsLost,       // the system lost events (of `path`, or of all): walked again
    watchLimit,       // the system's limit of watches keeps `path` unwatched: `reason`
    watchedNow,       // and it is watched now
    // `path` is walked every `seconds`: its file system (`reason`, when it
    // is why) raises no event of changes made elsewhere.
    rescanning,
    keyMessageApplied,  // a key message's keys joined the ring
    // a key message could not be decrypted: `status`, with `reason` (and
    // `hint`, a mix-up's) where there is one
    keyMessageRefused,
  } kind;
  std::string path;
  std::string reason;
  BatchResult summary;
  int64_t seconds = 0;
  // keyTableLeftOut, keyTableKept: the table could not be read for want of
  // permission.
  bool denied = false;
  // keyMessageRefused: how the decryption ended, and a mix-up's hint.
  KeyMessageStatus status = KeyMessageStatus::ok;
  std::string hint = {};
};

struct WatchResult {
  enum class End { stopped, keyTableUnread, cannotWatch, stationKeyRefused } end = End::stopped;
  std::string path;    // keyTableUnread, cannotWatch, stationKeyRefused: what failed
  std::string reason;  // and why, in the system's words
  BatchResult total;   // the files of every pass
};

// Runs the watch until a stop arrives. `onResult` receives each file's
// result, once its output is durable; `onNotice` what else there is to say;
// `onReported` is called after the results of each group of files committed
// together, so that their lines can go out in one write.
WatchResult runWatch(const WatchRequest& request,
                     const std::function<void(const FileResult&)>& onResult,
                     const std::function<void(const WatchNotice&)>& onNotice,
                     const std::function<void()>& onReported = {});

}  // namespace xrit

#endif  // XRIT_TOVIMAR_WATCH_H
