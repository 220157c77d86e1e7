/*
 * Keeps the running state of a watch and renders it on request as JSON or Prometheus text. add()
 * files each result under waiting files, products or failures, while setCounts() replaces the
 * totals whole; the two meet only in rendering, where failedFiles() looks up a total for a code.
 * The maps are ordered, so entries come out in a stable order. There is no lock inside: callers on
 * several threads must take turns.
 */
#include "utils/Tovimar/station_status.h"

#include <algorithm>
#include <set>
#include <string_view>
#include <tuple>

#include "utils/common/text/json.h"
#include "utils/common/text/times.h"

namespace xrit {
namespace {

constexpr int64_t kMillisecondsPerDay = 86'400'000;

std::string isoOf(int64_t ms) {
  // Division rounds toward zero, so times before 1970 are shifted first to round down. For -1 ms
  // this gives day -1 and 86399999 ms into it, keeping the second argument within 0 to 86399999.
  const int64_t days = (ms >= 0 ? ms : ms - (kMillisecondsPerDay - 1)) / kMillisecondsPerDay;
  return isoTime(days, static_cast<uint32_t>(ms - days * kMillisecondsPerDay));
}

// Seconds since 1970, to the millisecond, as Prometheus takes a float.
std::string secondsOf(int64_t ms) {
  // Adding 1000 and dropping the leading 1 pads the milliseconds to three digits: 5042 gives "5"
  // and "1042", hence "5.042".
  std::string text = std::to_string(ms / 1000) + "." + std::to_string(1000 + ms % 1000).substr(1);
  // The padding holds only for times from 1970 on; earlier ones are told as "0".
  return ms < 0 ? "0" : text;
}

std::string baseName(const std::string& path) {
  // Either separator ends a folder, whatever the system, and a path without one is returned whole.
  size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A label's value as the text format wants it: backslash, quote and line
// end escaped; bytes that are no UTF-8 made U+FFFD as in the JSON.
std::string labelValue(std::string_view value) {
  std::string out;
  for (size_t at = 0; at < value.size();) {
    // An invalid step becomes one replacement character, and the loop moves on by the step's
    // length, so a multibyte character is never split.
    Utf8Step step = nextUtf8(value, at);
    if (!step.valid) {
      out += "\xEF\xBF\xBD";
    } else if (value[at] == '\\' || value[at] == '"') {
      out += '\\';
      out += value[at];
    } else if (value[at] == '\n') {
      out += "\\n";
    } else {
      out.append(value.substr(at, step.length));
    }
    at += step.length;
  }
  return out;
}

}  // namespace

// The Prometheus text exposition format: families with their help and type,
// then their samples.
class PromText {
 public:
  // The format wants a family's samples right after these two lines, so callers write one family
  // to its end before they open the next. Name and help go in unescaped and must hold no line end.
  void family(const std::string& name, const std::string& help, const char* type = "gauge") {
    text_ += "# HELP " + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
  }
  // No labels means no braces: `tovimar_files 3`, against `tovimar_files{state="failed"} 3`. Only
  // label values are escaped, so metric and label names must be valid already.
  void sample(const std::string& name,
              const std::vector<std::pair<std::string, std::string>>& labels,
              const std::string& value) {
    text_ += name;
    if (!labels.empty()) {
      text_ += "{";
      for (size_t i = 0; i < labels.size(); ++i) {
        text_ += (i ? "," : "") + labels[i].first + "=\"" + labelValue(labels[i].second) + "\"";
      }
      text_ += "}";
    }
    text_ += " " + value + "\n";
  }
  std::string str() const { return text_; }

 private:
  std::string text_;
};

ProductChannel productOfName(const std::string& path) {
  std::string name = baseName(path);
  std::vector<std::string> fields;
  size_t from = 0;
  // Collects what stands before each '_'; the tail has none after it and is added once the loop
  // ends. IMG_FD_047_IR105_20190722_075006_01.lrit gives FD as the second field and IR105 as the
  // fourth.
  for (size_t cut; (cut = name.find('_', from)) != std::string::npos; from = cut + 1) {
    fields.push_back(name.substr(from, cut - from));
  }
  fields.push_back(name.substr(from));
  // The empty braces give "other" for both, also when one of the two fields is empty, so that no
  // blank label comes out.
  if (fields.size() < 4 || fields[1].empty() || fields[3].empty()) return {};
  return {fields[1], fields[3]};
}

ProductChannel productOf(const std::string& path, const ImageSegmentInfo* headers) {
  const NamingFields fields =
      namingFieldsOf(headers ? *headers : ImageSegmentInfo{}, baseName(path), PictureKind::none, 0);
  // A known satellite is the sign that one of the known shapes matched. This must come before the
  // plain cut at '_', which would make IMG_DK01VIS_201907220810_003 product DK01VIS and channel
  // 003.
  if (fields.satellite != "unknown") return {fields.product, fields.channel};
  return productOfName(path);
}

bool StationStatus::setCounts(const BatchResult& counts) {
  auto fields = [](const BatchResult& c) {
    // Ties references, so nothing is copied to compare. A count added to the rendering belongs
    // here too, or a change in it alone goes unreported.
    return std::tie(c.decrypted, c.failed, c.failures, c.waiting, c.notEncrypted, c.copied,
                    c.upToDate, c.failedEarlier, c.walked.notXrit, c.walked.earlierOutputs,
                    c.walked.links, c.walked.temporaryNames);
  };
  // Must be worked out before the assignment below, after which both sides would be equal.
  // lastChange_ is left alone; the caller tells it through changed().
  const bool changed = fields(counts) != fields(counts_);
  counts_ = counts;
  return changed;
}

void StationStatus::add(const FileResult& result, int64_t at, const ImageSegmentInfo* headers) {
  lastChange_ = at;
  const bool wantsKey = result.status == TovimarStatus::noKey && !result.notEncrypted;
  if (!wantsKey) {
    // Whatever else became of the file, it no longer waits for a key; erasing a path that is not
    // listed does nothing.
    waiting_.erase(result.input);
  } else if (!waiting_.contains(result.input)) {
    if (waiting_.size() < kStatusWaiting) {
      waiting_[result.input] = {at, result.keyIndex ? static_cast<int>(*result.keyIndex) : -1};
    } else {
      ++waitingUnlisted_;
    }
  }
  // These are neither successes nor failures. A missing key that is not marked as waiting goes on
  // and is recorded as a failure too.
  if (result.waiting || result.notEncrypted) return;
  if (result.status == TovimarStatus::ok) {
    ProductChannel product = productOf(result.input, headers);
    // Once 64 pairs are held, a new one is counted under "other", while pairs already known keep
    // their own entry.
    if (!products_.contains(product) && products_.size() >= kStatusProducts) product = {};
    // Creates the entry with a count of 0 on first sight; time and input are then overwritten, and
    // the count adds up.
    Success& success = products_[product];
    success.at = at;
    success.input = result.input;
    ++success.count;
    return;
  }
  // Keyed by number, which several statuses share: damagedHeader and noKeyHeader are both -3 and
  // so share one list.
  std::deque<Failure>& last = failures_[result.code()];
  last.push_back({at, result.input, result.reason});
  // Newest last: the sixth failure of a code pushes out its oldest.
  if (last.size() > kStatusFailures) last.pop_front();
}

namespace {

// Each state the counts tell, by its name in both forms.
std::vector<std::pair<const char*, size_t>> stateCounts(const BatchResult& counts) {
  // These names are JSON keys and Prometheus label values at once, so renaming one breaks readers
  // of both.
  return {
      {"decrypted", counts.decrypted},
      {"failed", counts.failed},
      {"waiting", counts.waiting},
      {"not_encrypted", counts.notEncrypted},
      {"copied", counts.copied},
      {"up_to_date", counts.upToDate},
      {"failed_earlier", counts.failedEarlier},
      {"not_xrit", counts.walked.notXrit},
      {"earlier_outputs", counts.walked.earlierOutputs},
      {"links", counts.walked.links},
      {"temporary_names", counts.walked.temporaryNames},
  };
}

}  // namespace

size_t StationStatus::failedFiles(int code) const {
  auto counted = counts_.failures.find(code);
  // A code may have recent failures and no count, as when its files have since reached another
  // state; that is 0.
  return counted == counts_.failures.end() ? 0 : counted->second;
}

std::string StationStatus::productsJson() const {
  JsonArray products;
  for (const auto& [product, success] : products_) {
    // raw() takes text that is already JSON; passing it as text would quote the whole object.
    products.raw(JsonObject()
                     .text("product", product.product)
                     .text("channel", product.channel)
                     .text("last", isoOf(success.at))
                     .fileName("input", success.input)
                     .number("decrypted", success.count)
                     .str());
  }
  return products.str();
}

std::string StationStatus::waitingJson() const {
  JsonArray waiting;
  for (const auto& [input, wait] : waiting_) {
    JsonObject one;
    one.fileName("input", input);
    if (wait.keyIndex >= 0) {
      one.number("key_index", wait.keyIndex);
    } else {
      // Null keeps an unknown index apart from index 0, which is a number like the others.
      one.null("key_index");
    }
    waiting.raw(one.text("since", isoOf(wait.since)).str());
  }
  return waiting.str();
}

std::string StationStatus::failuresJson() const {
  JsonArray failures;
  // Goes by the failures add() recorded; a code known from the counts alone is not listed here.
  for (const auto& [code, last] : failures_) {
    JsonArray recent;
    for (const Failure& failure : last) {
      recent.raw(JsonObject()
                     .text("at", isoOf(failure.at))
                     .fileName("input", failure.input)
                     .text("reason", failure.reason)
                     .str());
    }
    failures.raw(JsonObject()
                     .number("status", code)
                     .number("files", failedFiles(code))
                     .raw("last", recent.str())
                     .str());
  }
  return failures.str();
}

std::string StationStatus::json() const {
  JsonObject counts;
  for (const auto& [state, count] : stateCounts(counts_)) counts.number(state, count);
  JsonArray keys;
  for (int index : keyIndexes_) keys.number(index);
  return JsonObject()
             .text("started", isoOf(started_))
             .text("last_change", isoOf(lastChange_))
             .raw("counts", counts.str())
             .raw("products", productsJson())
             .raw("waiting_for_key", waitingJson())
             .number("waiting_for_key_unlisted", waitingUnlisted_)
             .raw("failures", failuresJson())
             .raw("key_indexes", keys.str())
             .str() +
         "\n";
}

void StationStatus::promFailures(PromText& out) const {
  out.family("tovimar_failed_files", "Files whose last state is a failure, by status.");
  // A code can stand in both maps, and a series may appear only once in the text, so the set
  // merges them. A code that is no longer counted stays, with the value 0.
  std::set<int> codes;
  for (const auto& [code, count] : counts_.failures) codes.insert(code);
  for (const auto& [code, last] : failures_) codes.insert(code);
  for (int code : codes) {
    out.sample("tovimar_failed_files", {{"status", std::to_string(code)}},
               std::to_string(failedFiles(code)));
  }
}

void StationStatus::promProducts(PromText& out) const {
  out.family("tovimar_last_success_time_seconds",
             "When the last file of a product and channel was decrypted.");
  for (const auto& [product, success] : products_) {
    out.sample("tovimar_last_success_time_seconds",
               {{"product", product.product}, {"channel", product.channel}}, secondsOf(success.at));
  }
  out.family("tovimar_decrypted_files_total",
             "Files of a product and channel decrypted since the watch started.", "counter");
  // A second pass over the same products, because the format wants each family's samples together.
  // The count only grows while this object lives, as a counter must.
  for (const auto& [product, success] : products_) {
    out.sample("tovimar_decrypted_files_total",
               {{"product", product.product}, {"channel", product.channel}},
               std::to_string(success.count));
  }
}

std::string StationStatus::prometheus() const {
  PromText out;
  out.family("tovimar_start_time_seconds", "When the watch started, in seconds since 1970.");
  out.sample("tovimar_start_time_seconds", {}, secondsOf(started_));
  out.family("tovimar_last_change_time_seconds", "When the status last changed.");
  out.sample("tovimar_last_change_time_seconds", {}, secondsOf(lastChange_));
  out.family("tovimar_files", "Files seen by the watch, each once in its last state.");
  for (const auto& [state, count] : stateCounts(counts_)) {
    out.sample("tovimar_files", {{"state", state}}, std::to_string(count));
  }
  promFailures(out);
  promProducts(out);
  out.family("tovimar_waiting_for_key_files", "Files that no key table in use decrypts.");
  out.sample("tovimar_waiting_for_key_files", {},
             std::to_string(waiting_.size() + waitingUnlisted_));
  out.family("tovimar_key_indexes", "Key indexes held by the tables in use.");
  // Only how many indexes there are; the JSON lists them.
  out.sample("tovimar_key_indexes", {}, std::to_string(keyIndexes_.size()));
  return out.str();
}

}  // namespace xrit
