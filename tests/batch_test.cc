// The batch run's steps reached directly: the walk, the plan and the run.
#include "utils/Tovimar/batch/batch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.h"
#include "run_program.h"
#include "utils/Tovimar/batch/plan.h"
#include "utils/Tovimar/key_ring.h"
#include "utils/Tovimar/segment_headers.h"
#include "utils/common/format/key_table.h"
#include "utils/common/os/files.h"
#include "utils/common/os/folder_watch.h"

namespace {

using xrit::fixtures::Bytes;
using Plan = xrit::PlannedFile::Plan;
using xrit::testing::nativePath;

constexpr uint64_t kKey = 0x0123456789ABCDEFull;

struct Folder {
  xrit::testing::TempDir dir;
  std::string rx = dir.file("rx");
  std::string table = dir.file("keys.dec");

  Folder() {
    std::filesystem::create_directories(xrit::fixtures::pathFromUtf8(rx + "/sub"));
    KeyTableEntry entry{9, kKey};
    xrit::fixtures::writeFile(table, xrit::fixtures::makeKeyTable({&entry, 1}));
    for (const char* name : {"a.lrit", "b.lrit", "sub/c.lrit"}) add(name);
  }
  using KeyTableEntry = xrit::fixtures::KeyTableEntry;
  std::string add(const std::string& name) {
    std::string path = rx + "/" + name;
    xrit::fixtures::writeFile(path,
                              xrit::fixtures::makeXritFile(
                                  {xrit::fixtures::standardRecords(9),
                                   xrit::fixtures::encrypt(xrit::fixtures::jpegLikeData(600), kKey),
                                   {},
                                   {}}));
    return path;
  }
  xrit::BatchRequest request() const {
    xrit::BatchRequest request;
    request.keyTablePaths = {table};
    request.paths = {rx};
    request.recursive = true;
    request.jobs = 2;
    return request;
  }
};

// Where the walk puts each input's output: in the output folder under the
// walk's subfolders, or beside the input when the output folder is the
// folder walked.
TEST(FindInputs, OutputFoldersFollowTheWalk) {
  Folder f;
  const std::string out = f.dir.file("out");
  const struct {
    std::string outputFolder;
    std::vector<std::string> folders;  // of a.lrit, b.lrit, sub/c.lrit
  } cases[] = {
      {"", {"", "", ""}},
      {out, {nativePath(out + "/"), nativePath(out + "/"), nativePath(out + "/sub/")}},
      {f.rx, {"", "", ""}},
      {f.rx + "/", {"", "", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.outputFolder);
    xrit::BatchRequest request = f.request();
    request.outputFolder = c.outputFolder;
    xrit::WalkResult found = xrit::findInputs(request);
    ASSERT_EQ(found.inputs.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(found.inputs[i].outputFolder, c.folders[i]) << found.inputs[i].path;
      ASSERT_TRUE(found.inputs[i].walked.has_value());
      EXPECT_TRUE(found.inputs[i].walked->identity().has_value());
    }
  }
}

// With --new, only a regular file newer than its input is up to date.
TEST(Planner, OnlyARegularFileNewerThanItsInputIsUpToDate) {
  Folder f;
  auto setAge = [](const std::string& path, int seconds) {
    std::filesystem::last_write_time(
        xrit::fixtures::pathFromUtf8(path),
        std::filesystem::file_time_type::clock::now() - std::chrono::seconds(seconds));
  };
  for (const char* name : {"a.lrit", "b.lrit", "sub/c.lrit"}) setAge(f.rx + "/" + name, 100);
  // Setting a time is a change the clock stamps, in ticks as coarse as the
  // system's: the outputs are made a few ticks later.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  xrit::fixtures::writeFile(f.rx + "/a.lrit.dec", Bytes(3, 1));      // newer: up to date
  xrit::fixtures::writeFile(f.rx + "/sub/c.lrit.dec", Bytes(3, 1));  // older: decrypted
  setAge(f.rx + "/sub/c.lrit.dec", 200);
  std::filesystem::create_directory(
      xrit::fixtures::pathFromUtf8(f.rx + "/b.lrit.dec"));  // a folder
  xrit::BatchRequest request = f.request();
  request.onlyNew = true;
  xrit::WalkResult found = xrit::findInputs(request);
  xrit::Planner planner(request, found.inputs);
  std::vector<xrit::PlannedFile> plan;
  for (const xrit::BatchInput& input : found.inputs) plan.push_back(planner.plan(input));
  ASSERT_EQ(plan.size(), 3u);
  EXPECT_EQ(plan[0].plan, Plan::upToDate);
  EXPECT_EQ(plan[1].plan, Plan::decrypt);
  EXPECT_EQ(plan[2].plan, Plan::decrypt);
}

// The run ends each file with its status in input order, and a key table
// that cannot be read stops it before any file, with the reason.
TEST(RunBatch, ResultsInInputOrderAndAKeyTableThatCannotBeRead) {
  Folder f;
  const std::string damaged = f.rx + "/b.lrit";
  xrit::fixtures::writeFile(damaged, Bytes(40, 0));  // a primary header of type 0, length 0
  std::vector<xrit::FileResult> results;
  xrit::KeyRingResult read = xrit::loadKeyRing(f.request().keyTablePaths);
  ASSERT_TRUE(read.ring.has_value());
  xrit::BatchResult summary =
      xrit::runBatch(f.request(), *read.ring,
                     {.onResult = [&](const xrit::FileResult& r) { results.push_back(r); },
                      .onProgress = {},
                      .onReported = {}});
  ASSERT_EQ(results.size(), 2u);  // b.lrit no longer looks like an XRIT file
  EXPECT_EQ(results[0].input, nativePath(f.rx + "/a.lrit"));
  EXPECT_EQ(results[0].status, xrit::TovimarStatus::ok);
  EXPECT_EQ(results[1].output, nativePath(f.rx + "/sub/c.lrit.dec"));
  EXPECT_EQ(summary.decrypted, 2u);
  EXPECT_EQ(summary.walked.notXrit, 1u);

  std::filesystem::remove(f.table);
  std::filesystem::create_directory(f.table);
  // The key tables are read once, before any file: the run is not begun.
  read = xrit::loadKeyRing(f.request().keyTablePaths);
  EXPECT_FALSE(read.ring.has_value());
  // A folder names the key tables in it: this one holds none.
  EXPECT_EQ(read.failedPath, f.table);
  EXPECT_EQ(read.reason, "holds no key table");
}

// With the segment headers asked for, a result carries those of the bytes
// its run decrypted: the file's path may hold another segment by the time
// the result is given (the next image's, under the same name), and the
// output holds the field alone all the same.
TEST(RunBatch, SegmentHeadersAreThoseOfTheBytesDecrypted) {
  namespace f = xrit::fixtures;
  Folder folder;
  const std::string name = "IMG_FD_047_IR105_20190722_075006_02.lrit";
  const Bytes field = f::jpegLikeData(600);
  auto segment = [&](uint32_t millisecondsOfDay, uint8_t number) {
    std::vector<Bytes> records = {f::imageStructureRecord(8, 64, 8, 0), f::textRecord(4, name),
                                  f::timeStampRecord(22482, millisecondsOfDay), f::keyHeader(9),
                                  f::segmentRecord(number, 2, 1 + (number - 1) * 8)};
    return f::makeXritFile({records, f::encrypt(field, kKey), {}, {}});
  };
  const std::string path = folder.rx + "/only/" + name;
  std::filesystem::create_directories(f::pathFromUtf8(folder.rx + "/only"));
  ASSERT_TRUE(f::writeFile(path, segment(28206000, 2)));
  xrit::BatchRequest request = folder.request();
  request.paths = {folder.rx + "/only"};
  request.segmentHeaders = true;
  xrit::KeyRingResult read = xrit::loadKeyRing(request.keyTablePaths);
  ASSERT_TRUE(read.ring.has_value());
  std::vector<xrit::FileResult> results;
  xrit::runBatch(
      request, *read.ring,
      {.onResult = [&](const xrit::FileResult& r) { results.push_back(r); },
       // Decrypted, not given yet: another image's segment takes its name.
       .onProgress = [&](size_t, size_t,
                         size_t) { ASSERT_TRUE(f::writeFile(path, segment(28806000, 1))); },
       .onReported = {}});
  ASSERT_EQ(results.size(), 1u);
  ASSERT_EQ(results[0].status, xrit::TovimarStatus::ok) << results[0].reason;
  ASSERT_TRUE(results[0].segmentHeaders);
  const xrit::SegmentHeaders& headers = *results[0].segmentHeaders;
  ASSERT_TRUE(headers.read) << headers.problem;
  EXPECT_EQ(headers.info.segmentNumber, 2);
  EXPECT_EQ(headers.info.timeMilliseconds,
            xrit::readSegmentHeaders(path).info.timeMilliseconds.value_or(0) - 600000);
  EXPECT_EQ(headers.dataFieldBytes, field.size());
  EXPECT_EQ(f::readFile(results[0].output), field);
  EXPECT_EQ(xrit::readSegmentHeaders(path).info.segmentNumber, 1);  // the path's file now

  request.segmentHeaders = false;  // not asked for: none kept
  results.clear();
  xrit::runBatch(request, *read.ring,
                 {.onResult = [&](const xrit::FileResult& r) { results.push_back(r); },
                  .onProgress = {},
                  .onReported = {}});
  ASSERT_EQ(results.size(), 1u);
  EXPECT_FALSE(results[0].segmentHeaders);
}

// With --new, an input found up to date carries its segment headers while
// it still is the file found up to date; one replaced before its result is
// given (the next image's segment under its name) carries none, so that no
// picture takes the earlier output for the later segment.
TEST(RunBatch, AnUpToDateInputReplacedSinceCarriesNoSegmentHeaders) {
  namespace f = xrit::fixtures;
  for (const bool replaced : {false, true}) {
    SCOPED_TRACE(replaced ? "replaced" : "unchanged");
#ifdef _WIN32
    // The walk holds the file open, and Windows renames nothing over an
    // open file: a receiver cannot replace it meanwhile.
    if (replaced) continue;
#endif
    Folder folder;
    const std::string only = folder.rx + "/only";
    std::filesystem::create_directories(f::pathFromUtf8(only));
    auto segment = [&](uint32_t millisecondsOfDay) {
      std::vector<Bytes> records = {f::imageStructureRecord(8, 64, 8, 0),
                                    f::textRecord(4, "IMG_FD_047_IR105_20190722_075006_02.lrit"),
                                    f::timeStampRecord(22482, millisecondsOfDay), f::keyHeader(9),
                                    f::segmentRecord(2, 2, 9)};
      return f::makeXritFile({records, f::encrypt(f::jpegLikeData(600), kKey), {}, {}});
    };
    const std::string later = only + "/b.lrit";
    ASSERT_TRUE(f::writeFile(later, segment(28206000)));
    xrit::BatchRequest request = folder.request();
    request.paths = {nativePath(only)};
    request.onlyNew = true;
    request.segmentHeaders = true;
    xrit::KeyRingResult read = xrit::loadKeyRing(request.keyTablePaths);
    ASSERT_TRUE(read.ring.has_value());
    ASSERT_EQ(xrit::runBatch(request, *read.ring, {}).decrypted, 1u);
    folder.add("only/a.lrit");  // a new file ahead of it in the walk
    std::vector<xrit::FileResult> upToDate;
    xrit::runBatch(request, *read.ring,
                   {.onResult = {},
                    .onProgress =
                        [&](size_t, size_t, size_t) {
                          if (!replaced) return;
                          const std::string staged = folder.dir.file("staged.lrit");
                          ASSERT_TRUE(f::writeFile(staged, segment(28806000)));
                          std::filesystem::rename(f::pathFromUtf8(staged), f::pathFromUtf8(later));
                        },
                    .onReported = {},
                    .onUpToDate = [&](const xrit::FileResult& r) { upToDate.push_back(r); }});
    ASSERT_EQ(upToDate.size(), 1u);
    EXPECT_EQ(upToDate[0].input, nativePath(later));
    if (replaced) {
      EXPECT_FALSE(upToDate[0].segmentHeaders);
    } else {
      ASSERT_TRUE(upToDate[0].segmentHeaders);
      EXPECT_EQ(upToDate[0].segmentHeaders->info.segmentNumber, 2);
    }
  }
}

// An engine keeps its pool from one pass to the next: a second pass over
// given inputs plans its outputs afresh, decrypts and reports them, and a
// file given twice in one pass is refused the second time.
TEST(BatchEngine, PassesOverGivenInputsReuseOneEngine) {
  Folder f;
  xrit::KeyRingResult read = xrit::loadKeyRing({f.table});
  ASSERT_TRUE(read.ring.has_value());
  const xrit::BatchRequest request = f.request();
  xrit::BatchEngine engine(request, *read.ring);
  std::vector<std::string> lines;
  auto onResult = [&](const xrit::FileResult& r) {
    lines.push_back(std::to_string(r.code()) + " " + r.input + " " + r.output);
  };
  xrit::BatchResult first =
      engine.runPass(xrit::findInputs(request, &engine.pool()),
                     {.onResult = onResult, .onProgress = {}, .onReported = {}});
  EXPECT_EQ(first.decrypted, 3u);
  const std::string d = f.add("d.lrit");
  xrit::WalkResult arrived;
  arrived.inputs = {xrit::BatchInput::named(d, ""), xrit::BatchInput::named(d, "")};
  xrit::BatchResult second = engine.runPass(
      std::move(arrived), {.onResult = onResult, .onProgress = {}, .onReported = {}});
  EXPECT_EQ(second.decrypted, 1u);
  EXPECT_EQ(second.failed, 1u);
  const std::vector<std::string> expected = {
      "0 " + nativePath(f.rx + "/a.lrit ") + nativePath(f.rx + "/a.lrit.dec"),
      "0 " + nativePath(f.rx + "/b.lrit ") + nativePath(f.rx + "/b.lrit.dec"),
      "0 " + nativePath(f.rx + "/sub/c.lrit ") + nativePath(f.rx + "/sub/c.lrit.dec"),
      "0 " + d + " " + d + ".dec",
      "-1 " + d + " ",
  };
  EXPECT_EQ(lines, expected);
  EXPECT_TRUE(std::filesystem::exists(xrit::fixtures::pathFromUtf8(d + ".dec")));
}

// A file read at once after its look (a watch's file told complete, on a
// file system that stamps each change after a look): its output takes the
// input's change time, so that a later pass finds it up to date, and a
// change right after the read, in the same step of a coarse clock, is
// taken again all the same.
TEST(BatchEngine, AFileReadAtOnceIsStampedAndAChangeRightAfterIsTakenAgain) {
  Folder f;
  if (!xrit::fileSystemStampsChangesAfterLook(f.rx)) {
    GTEST_SKIP() << "this file system stamps changes with its coarse clock";
  }
  xrit::KeyRingResult read = xrit::loadKeyRing({f.table});
  ASSERT_TRUE(read.ring.has_value());
  xrit::BatchRequest request = f.request();
  request.onlyNew = true;
  xrit::BatchEngine engine(request, *read.ring);
  const std::string e = f.add("e.lrit");
  auto pass = [&] {
    xrit::WalkResult found;
    xrit::takeFolderEntry(f.rx, "e.lrit", "", {}, found);
    EXPECT_EQ(found.inputs.size(), 1u);
    for (xrit::BatchInput& input : found.inputs) input.readAtOnce = true;
    return engine.runPass(std::move(found), {});
  };
  EXPECT_EQ(pass().decrypted, 1u);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const Bytes clear = xrit::fixtures::jpegLikeData(600, 10 + round);
    // Rewritten at once: the same size, other bytes.
    ASSERT_TRUE(xrit::fixtures::writeFile(
        e,
        xrit::fixtures::makeXritFile(
            {xrit::fixtures::standardRecords(9), xrit::fixtures::encrypt(clear, kKey), {}, {}})));
    xrit::BatchResult again = pass();
    EXPECT_EQ(again.upToDate, 0u);
    EXPECT_EQ(again.decrypted, 1u);
    std::optional<Bytes> written = xrit::fixtures::readFile(e + ".dec");
    ASSERT_TRUE(written.has_value());
    EXPECT_EQ(*written, clear);
    std::optional<xrit::FileState> input = xrit::fileState(e);
    std::optional<xrit::PathFacts> output = xrit::factsOfPath(e + ".dec");
    ASSERT_TRUE(input && output);
    EXPECT_EQ(output->modified, input->changed);
    EXPECT_EQ(pass().upToDate, 1u);
  }
}

}  // namespace
