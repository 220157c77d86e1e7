// The watch's status files, `--status FILE` and `--status-prom FILE`, as a
// station's monitoring reads them: a watch over a few files (one decrypted
// for each channel, one whose key is in no table, one damaged), then both
// files read back after it stops; never a key in either.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "e2e_fixtures.h"
#include "json_value.h"
#include "prometheus_text.h"

namespace {

using namespace xrit::e2e;
using xrit::testing::JsonValue;
namespace fs = std::filesystem;

// Runs the built program as a watch over a temporary folder and checks the JSON and Prometheus
// status files it leaves. The watch is its own process, so the tests poll the JSON file through
// statusAt until its counts show that the files written so far are handled, and only then write
// the next file or send SIGTERM. The detailed checks read the files after the process has ended,
// when they no longer change. A file that cannot be read gives empty text here.
std::string textOf(const std::string& path) {
  Bytes bytes = readFile(path).value_or(Bytes{});
  return {bytes.begin(), bytes.end()};
}

// Nothing while the file does not exist, so a poll that comes before the watch has written it
// simply tries again.
std::optional<JsonValue> statusAt(const std::string& path) {
  return exists(path) ? xrit::testing::parseJson(textOf(path)) : std::nullopt;
}

// The parameter is unsigned char because std::tolower is undefined for negative values, which a
// plain char can hold for bytes from 0x80 up.
std::string lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

TEST(WatchStatus, TheStatusFilesTellTheChannelsTheFilesWaitingForAKeyAndTheFailures) {
  TempDir dir;
  std::string table = write(dir, "keys/keys.dec", keyTable());
  // The checks below expect the second and fourth parts of these names, "FD" with "IR105" or
  // "VIS006", as product and channel.
  const std::string ir = "IMG_FD_047_IR105_20190722_075006_01.lrit";
  const std::string vis = "IMG_FD_047_VIS006_20190722_075006_01.lrit";
  write(dir, "rx/" + ir, xritFile(xrit::fixtures::jpegLikeData(3000, 1)));
  // Encrypted under key index 7, which the table is expected to lack: the file counts as failed
  // and is also listed as waiting for a key.
  write(dir, "rx/nokey.lrit", xritFile(xrit::fixtures::jpegLikeData(3000, 2), 7));
  Bytes damaged = xritFile(xrit::fixtures::jpegLikeData(3000, 3));
  // Cut to its first 100 bytes, so the file ends long before its data does; status -3 is expected
  // for it.
  damaged.resize(100);
  write(dir, "rx/damaged.lrit", damaged);
  // A folder for the two status files alone, so that the listing at the end of the test would show
  // any leftover beside them.
  fs::create_directories(dir.file("state"));
  const std::string json = dir.file("state/status.json"), prom = dir.file("state/tovimar.prom");
  const std::string rx = dir.file("rx");
  RunningProgram run(TOVIMAR_PATH, {"-k", table, "--watch", "--settle", "0", "--status", json,
                                    "--status-prom", prom, rx});
  // The first pass is in the status within a second or so.
  EXPECT_TRUE(eventually([&] {
    // Parsed anew at each try. The two failures are nokey.lrit and damaged.lrit; "counts" is
    // looked for first, as the file may not hold it yet.
    std::optional<JsonValue> status = statusAt(json);
    return status && status->has("counts") && (*status)["counts"]["decrypted"].number == 1 &&
           (*status)["counts"]["failed"].number == 2;
  }));
  // A file that arrives while it runs.
  write(dir, "rx/" + vis, xritFile(xrit::fixtures::jpegLikeData(3000, 4)));
  // Without this wait the SIGTERM could arrive before the second file is decrypted, and the final
  // counts and products would fall short.
  EXPECT_TRUE(eventually([&] {
    std::optional<JsonValue> status = statusAt(json);
    return status && (*status)["counts"]["decrypted"].number == 2;
  }));
  run.signal(SIGTERM);
  auto result = run.wait();
  EXPECT_EQ(result.status, 0) << result.err;

  std::optional<JsonValue> read = statusAt(json);
  // An assertion, not an expectation, because the next line dereferences the optional.
  ASSERT_TRUE(read) << textOf(json);
  const JsonValue& status = *read;
  EXPECT_EQ(status["counts"]["decrypted"].number, 2);
  EXPECT_EQ(status["counts"]["failed"].number, 2);
  // One entry for each channel. The size is asserted so that indexes 0 and 1 exist when they are
  // read.
  ASSERT_EQ(status["products"].items.size(), 2u);
  EXPECT_EQ(status["products"][0]["channel"].text, "IR105");
  EXPECT_EQ(status["products"][0]["input"].text, rx + "/" + ir);
  EXPECT_EQ(status["products"][1]["channel"].text, "VIS006");
  EXPECT_EQ(status["products"][1]["product"].text, "FD");
  ASSERT_EQ(status["waiting_for_key"].items.size(), 1u);
  EXPECT_EQ(status["waiting_for_key"][0]["input"].text, rx + "/nokey.lrit");
  EXPECT_EQ(status["waiting_for_key"][0]["key_index"].number, 7);
  // A time such as 2019-07-22T07:50:06.123Z has 24 characters: 10 for the date, the T, 8 for the
  // time, 4 for the fraction and the Z.
  EXPECT_EQ(status["waiting_for_key"][0]["since"].text.size(), 24u);  // ISO 8601 to the ms
  // Failures are grouped by status, each group with its latest files under "last". The two failed
  // files have different statuses, hence two groups.
  ASSERT_EQ(status["failures"].items.size(), 2u);
  // Stays false if damaged.lrit is in no group or is listed under a status other than -3; the
  // order of the groups does not matter.
  bool damagedTold = false;
  for (const JsonValue& failure : status["failures"].items) {
    for (const JsonValue& one : failure["last"].items) {
      if (one["input"].text == rx + "/damaged.lrit") damagedTold = failure["status"].number == -3;
    }
  }
  EXPECT_TRUE(damagedTold) << textOf(json);
  // Index 7, which nokey.lrit asks for, must not appear here.
  ASSERT_EQ(status["key_indexes"].items.size(), 1u);
  EXPECT_EQ(status["key_indexes"][0].number, kKeyIndex);
  // Compared as text: with a fixed width and the year first, the order of the strings is the order
  // of the times. Equal times pass.
  EXPECT_LE(status["started"].text, status["last_change"].text);

  xrit::testing::PromText metrics = xrit::testing::readPromText(textOf(prom));
  EXPECT_TRUE(metrics.problems.empty()) << ::testing::PrintToString(metrics.problems);
  // Samples are looked up by metric name and labels together, and their values are compared as
  // text, not as numbers.
  EXPECT_EQ(metrics.samples["tovimar_files{state=\"decrypted\"}"], "2");
  EXPECT_EQ(metrics.samples["tovimar_failed_files{status=\"-3\"}"], "1");
  EXPECT_EQ(metrics.samples["tovimar_waiting_for_key_files"], "1");
  EXPECT_EQ(metrics.samples["tovimar_decrypted_files_total{product=\"FD\",channel=\"VIS006\"}"],
            "1");
  // Only its presence is checked, since the time differs from run to run.
  EXPECT_TRUE(metrics.samples.contains(
      "tovimar_last_success_time_seconds{product=\"FD\",channel=\"IR105\"}"));

  // Never a key, in any form; and nothing beside the two files.
  for (const std::string& path : {json, prom}) {
    // Lowering the text lets one search find the hex digits of the key in either case.
    std::string text = lowered(textOf(path));
    EXPECT_EQ(text.find("0123456789abcdef"), std::string::npos) << path;
    EXPECT_EQ(text.find(std::to_string(kKey)), std::string::npos) << path;
    Bytes keyBytes = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
    // The raw bytes are searched in the text as it was read: lowering would turn the byte 0x45
    // into 0x65 and hide a match.
    EXPECT_EQ(textOf(path).find(std::string(keyBytes.begin(), keyBytes.end())), std::string::npos);
  }
  EXPECT_EQ(namesIn(dir.file("state")), (std::vector<std::string>{"status.json", "tovimar.prom"}));
}

TEST(WatchStatus, TheStatusOptionsGoWithTheWatchOnly) {
  TempDir dir;
  std::string table = write(dir, "keys.dec", keyTable());
  for (const char* option : {"--status", "--status-prom"}) {
    auto result = xrit::testing::runProgram(
        TOVIMAR_PATH, {"-k", table, option, dir.file("status"), dir.file("rx")});
    EXPECT_EQ(result.status, 255) << option;
    // The message names both options, whichever of the two was given.
    EXPECT_NE(result.err.find("--status and --status-prom go with --watch"), std::string::npos)
        << result.err;
    // The refusal comes before the status file is created.
    EXPECT_FALSE(exists(dir.file("status")));
  }
}

}  // namespace

// A file's product and channel come from its headers' annotation, the
// product's own name, where the file was saved under another name.
TEST(WatchStatus, TheProductOfAFileIsThatOfItsAnnotation) {
  namespace f = xrit::fixtures;
  TempDir dir;
  std::string table = write(dir, "keys/keys.dec", keyTable());
  // Built record by record so that the annotation, the text record made with 4, can carry a name
  // other than the file's.
  const std::vector<Bytes> records = {
      f::imageStructureRecord(8, 2200, 220, 2),
      f::imageNavigationRecord("GEOS(128.2)", 40932549, 40932549, 1100, 1100),
      f::textRecord(3, "$HALFTONE:=8"),
      f::textRecord(4, "IMG_FD_047_WV069_20190722_075006_01.lrit"),
      f::timeStampRecord(22482, 28206000),
      f::keyHeader(kKeyIndex),
      f::segmentRecord(1, 10, 1)};
  // This name holds neither product nor channel, so the "FD" and "WV069" expected below can come
  // only from the annotation.
  write(dir, "rx/saved-as-0001.lrit",
        f::makeXritFile({records, f::encrypt(f::jpegLikeData(3000, 1), kKey), {}, {}}));
  const std::string json = dir.file("status.json");
  RunningProgram run(TOVIMAR_PATH,
                     {"-k", table, "--watch", "--settle", "0", "--status", json, dir.file("rx")});
  EXPECT_TRUE(eventually([&] {
    std::optional<JsonValue> status = statusAt(json);
    return status && status->has("counts") && (*status)["counts"]["decrypted"].number == 1;
  }));
  run.signal(SIGTERM);
  EXPECT_EQ(run.wait().status, 0);
  std::optional<JsonValue> status = statusAt(json);
  ASSERT_TRUE(status);
  ASSERT_EQ((*status)["products"].items.size(), 1u) << textOf(json);
  EXPECT_EQ((*status)["products"][0]["product"].text, "FD");
  EXPECT_EQ((*status)["products"][0]["channel"].text, "WV069");
}
