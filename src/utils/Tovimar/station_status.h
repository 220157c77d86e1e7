// What a watching station is doing, for its operators and their monitoring:
// the counts of the files by their last state, the last picture of each
// product and channel, the files waiting for a key, the last failures, the
// key indexes of the tables in use (never a key). Rendered as one JSON
// object (json()) and as the Prometheus text exposition format
// (prometheus()), each written whole over the file before.
//
// Product and channel come from the file's headers, where their annotation
// has one of the shapes of product names that tell them (image_segment.h:
// GK-2A's IMG_FD_047_IR105_20190722_075006_01.lrit, product FD and channel
// IR105; HimawariCast's IMG_DK01VIS_201907220810_003, DK01 and VIS); else
// from the file's name, by those shapes first, then as the station names
// its files: the base name cut at '_', the second field the product and the
// fourth the channel. A name of fewer fields counts under product and
// channel "other".
//
// Times show as ISO 8601 UTC in the JSON, as seconds since 1970 in the
// Prometheus text.
//
// Memory stays bounded: at most kStatusProducts products and channels (the
// ones beyond count under "other"), kStatusWaiting files waiting for a key
// (the ones beyond are counted, not listed) and the last kStatusFailures
// failures of each status.
#ifndef XRIT_TOVIMAR_STATION_STATUS_H
#define XRIT_TOVIMAR_STATION_STATUS_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "utils/Tovimar/batch/batch.h"
#include "utils/common/format/image_segment.h"

namespace xrit {

inline constexpr size_t kStatusProducts = 64;
inline constexpr size_t kStatusWaiting = 100;
inline constexpr size_t kStatusFailures = 5;

struct ProductChannel {
  std::string product = "other";
  std::string channel = "other";
  auto operator<=>(const ProductChannel&) const = default;
};

// The product and channel of the file at `path`, by its name.
ProductChannel productOfName(const std::string& path);
// The product and channel of the file at `path` whose headers tell
// `headers` (nothing where they are not known), as said above.
ProductChannel productOf(const std::string& path, const ImageSegmentInfo* headers);

class PromText;

class StationStatus {
 public:
  // Times are milliseconds since 1970 (UTC).
  explicit StationStatus(int64_t startedAt) : started_(startedAt), lastChange_(startedAt) {}

  // A file's result, at `at`, with what its headers tell where they are known.
  void add(const FileResult& result, int64_t at, const ImageSegmentInfo* headers = nullptr);
  // The counts, each file once in its last state; whether they differ from
  // those told before.
  bool setCounts(const BatchResult& counts);
  // The key indexes of the tables in use.
  void setKeyIndexes(std::vector<int> indexes) { keyIndexes_ = std::move(indexes); }
  // The last change: a result, or the counts or keys told since.
  void changed(int64_t at) { lastChange_ = at; }

  std::string json() const;
  std::string prometheus() const;

 private:
  std::string productsJson() const;
  std::string waitingJson() const;
  std::string failuresJson() const;
  void promFailures(PromText& out) const;
  void promProducts(PromText& out) const;
  size_t failedFiles(int code) const;

  struct Success {
    int64_t at = 0;
    std::string input;
    size_t count = 0;
  };
  struct Waiting {
    int64_t since = 0;
    int keyIndex = -1;  // -1: not known
  };
  struct Failure {
    int64_t at = 0;
    std::string input, reason;
  };

  int64_t started_, lastChange_;
  BatchResult counts_;
  std::vector<int> keyIndexes_;
  std::map<ProductChannel, Success> products_;
  std::map<std::string, Waiting> waiting_;  // by input path
  size_t waitingUnlisted_ = 0;
  std::map<int, std::deque<Failure>> failures_;  // by status code
};

}  // namespace xrit

#endif  // XRIT_TOVIMAR_STATION_STATUS_H
