// The batch's third step, one item: a planned file decrypted into its
// pending output (on a worker thread), and its result line once that output
// is in place. For the batch's own files and its unit tests; the rest
// include batch.h.
#ifndef XRIT_TOVIMAR_BATCH_ITEM_H
#define XRIT_TOVIMAR_BATCH_ITEM_H

#include <memory>
#include <optional>
#include <set>
#include <string_view>

#include "utils/Tovimar/batch/batch.h"
#include "utils/Tovimar/batch/plan.h"
#include "utils/Tovimar/decryption.h"
#include "utils/Tovimar/key_ring.h"
#include "utils/Tovimar/stream.h"
#include "utils/common/os/files.h"
#include "utils/common/os/output_file.h"

namespace xrit {

// An output folder opened once for the outputs of a group that go there,
// and what tells it from a folder put at its path since.
struct OpenOutputFolder {
  std::shared_ptr<const Folder> folder;
  std::optional<FileIdentity> identity;
};

// One file of the batch, from its plan to its result.
struct Item {
  PlannedFile planned;
  DecryptResult decrypted;
  bool waiting = false;       // in progress or changed while read: nothing put in place
  bool notEncrypted = false;  // a clear file: copied whole, or left alone
  bool folderMade = false;    // its output folder was made while planning
  bool committed = false;     // its output put in place, or its commit failed
  bool reported = false;      // counted, and its line handed on
  // The folder its output goes into, opened once for the outputs that go there.
  std::shared_ptr<const OpenOutputFolder> folder;
  std::optional<FileIdentity> outputIdentity;  // the file its output is, once written
  // Its input as its run read it, where the read saw every write of that
  // state's change time (item.cc); its output, if any, is stamped with it.
  std::optional<FileState> readAs;
  std::optional<std::string_view> takenBy;  // its input, as the plan keeps it
};

// How the field of `input` streams, with `jobs` files side by side on
// `cpus`: the CPUs the other files leave go to a large field. Nothing where
// the field's size is not known and one file runs at a time: the
// decryption decides from the field.
std::optional<StreamOptions> streamFor(const BatchInput& input, unsigned jobs, unsigned cpus);

// Runs one item: its output pending, or the reason it has none.
void runItem(const BatchRequest& batch, Item& item, const KeyRing& ring,
             const std::set<FileIdentity>& protectedFiles, std::optional<StreamOptions> stream);

// The line of one item, once its output (if any) is in place.
FileResult resultOf(const Item& item);

}  // namespace xrit

#endif  // XRIT_TOVIMAR_BATCH_ITEM_H
