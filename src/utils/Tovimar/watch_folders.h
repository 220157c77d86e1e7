// The folders a watch watches, and what their events ask for: the folders
// named (its roots) and, with recursive, the folders below them as the walk
// goes into them; a root gone is watched for in its parent, and so is a root
// named through a link, which may be switched to another folder. A folder
// that appears is watched and walked, events lost are made good by walks. A
// folder the system's limit of watches keeps from being watched is walked
// at each retry() until it can be watched.
#ifndef XRIT_TOVIMAR_WATCH_FOLDERS_H
#define XRIT_TOVIMAR_WATCH_FOLDERS_H

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "utils/Tovimar/watch.h"
#include "utils/Tovimar/watch_arrivals.h"
#include "utils/common/os/folder_watch.h"

namespace xrit {

// What the events gathered at once ask for, beside the files they name.
struct WatchBurst {
  std::vector<std::string> walks;  // folders to walk again
  bool keys = false;               // a key table replaced, or events of its folder lost
  std::string keyPath;             // the table replaced, where an event named it
};

class WatchedFolders {
 public:
  using Notify =
      std::function<void(WatchNotice::Kind, const std::string& path, const std::string& reason)>;

  // The folders of `request.paths` (without the separators they end in),
  // with `request.recursive` and `request.outputFolder`, in `watch`.
  // `isTableFolder` tells a folder watched for key tables, which stays
  // watched and whose lost events ask for the ring to be read again.
  WatchedFolders(FolderWatch& watch, const BatchRequest& request,
                 std::function<bool(const std::string&)> isTableFolder, Notify notify)
      : watch_(watch),
        request_(request),
        isTableFolder_(std::move(isTableFolder)),
        notify_(std::move(notify)) {}

  // Watches the roots; on failure, the root that cannot be watched and why.
  struct Failure {
    std::string path;
    std::string reason;
  };
  std::optional<Failure> start();

  // Whether the files of `folder` (a path events name) are watched.
  bool watches(const std::string& folder) const { return folders_.count(folder) != 0; }

  // Where the outputs of the files of `folder` go ("" for beside them);
  // nothing when the folder is not watched for its files.
  std::optional<std::string> outputFolderOf(const std::string& folder) const;

  // The roots that are there, not gone.
  std::vector<std::string> roots() const;

  // The events of folders: `folder` appeared (in its parent), a name was
  // made or renamed in a folder (a link among them), the watched `folder` is
  // gone, the events of `folder` (of all, when "") were lost.
  void appeared(const FolderFile& folder, WatchBurst& burst);
  void entry(const FolderFile& file, WatchBurst& burst);
  void gone(const std::string& folder, WatchBurst& burst);
  void lost(const std::string& folder, WatchBurst& burst);

  // Whether some folders wait for the system's limit of watches.
  bool waitingForWatches() const { return !unwatched_.empty(); }
  // Tries to watch them again; each is walked, watched or not.
  void retry(WatchBurst& burst);

 private:
  // A folder named to be watched.
  struct Root {
    std::string path;
    FolderFile place;     // its name in its parent, watched for while it is gone
    bool beside = false;  // the output folder itself: outputs go beside the inputs
    bool gone = false;    // removed: watched for in its parent
    bool link = false;    // named through a link: its parent is watched for a switch
    std::optional<FileIdentity> identity = std::nullopt;  // the folder it leads to, watched
  };

  // A folder watched for its files: its root, and its path below the root.
  struct Watched {
    size_t root = 0;
    std::string relative;  // "" for the root, else "sub" and a separator
  };

  WatchStatus addTree(const std::string& folder, size_t root, const std::string& relative);
  bool isOutputFolder(const std::string& folder) const;
  void release(const std::string& folder);
  void dropTree(const std::string& folder);
  bool watchParent(size_t root);
  void rootWatched(size_t root);
  void rootBack(size_t root, WatchBurst& burst);
  void switched(size_t root, WatchBurst& burst);

  FolderWatch& watch_;
  const BatchRequest& request_;
  std::function<bool(const std::string&)> isTableFolder_;
  Notify notify_;
  std::vector<Root> roots_;
  std::map<std::string, Watched> folders_;  // by the path it is watched under
  std::set<std::string> parents_;           // watched for a root's return or switch
  std::set<std::string> unwatched_;         // of folders_: kept out by the limit of watches
};

}  // namespace xrit

#endif  // XRIT_TOVIMAR_WATCH_FOLDERS_H
