// The batch's walk: what it takes and passes over, and how it hands its
// inputs on to a run that takes them as they come.
#include <gtest/gtest.h>

#include <deque>
#include <exception>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.h"
#include "run_program.h"
#include "utils/Tovimar/batch/walk.h"
#include "utils/Tovimar/worker_pool.h"

namespace {

using xrit::testing::nativePath;

std::string addXrit(const std::string& path) {
  xrit::fixtures::writeFile(
      path, xrit::fixtures::makeXritFile(
                {xrit::fixtures::standardRecords(9), xrit::fixtures::jpegLikeData(64), {}, {}}));
  return nativePath(path);
}

std::vector<std::string> pathsOf(const std::deque<xrit::BatchInput>& inputs) {
  std::vector<std::string> paths;
  for (const xrit::BatchInput& input : inputs) paths.push_back(input.path);
  return paths;
}

// A folder is walked once however many names lead to it, and a link found
// in a walk is counted, never followed: a loop cannot make the walk go on.
TEST(FindInputs, WalksAFolderOnceAndFollowsNoLinkItFinds) {
  xrit::testing::TempDir dir;
  const std::string rx = dir.file("rx");
  std::filesystem::create_directories(xrit::fixtures::pathFromUtf8(rx + "/sub"));
  const std::string a = addXrit(rx + "/a.lrit"), c = addXrit(rx + "/sub/c.lrit");
  size_t links = 0;
  if (xrit::testing::kPosix) {
    std::filesystem::create_directory_symlink(rx, rx + "/sub/loop");
    links = 1;
  }
  xrit::BatchRequest request;
  request.paths = {rx, rx + "/", rx + "/sub/..", rx + "/sub"};
  request.recursive = true;
  request.jobs = 2;
  xrit::WalkResult found = xrit::findInputs(request);
  EXPECT_EQ(pathsOf(found.inputs), (std::vector<std::string>{a, c}));
  EXPECT_EQ(found.counts.links, links);
}

// Among the files named, the outputs of earlier runs are passed over and
// counted: ".dec" files, and pictures named by their kind beside an input
// of the same name, whatever the case of their extension; a picture with no
// such input is taken, as every other file named is.
TEST(FindInputs, PassesOverTheEarlierOutputsNamed) {
  xrit::testing::TempDir dir;
  std::vector<std::string> named;
  for (const char* name :
       {"IMG.lrit", "IMG.jpg", "IMG.J2K", "IMG.lrit.dec", "other.png", "notes"}) {
    named.push_back(nativePath(dir.file(name)));
    xrit::fixtures::writeFile(named.back(), xrit::fixtures::Bytes(4, 1));
  }
  xrit::BatchRequest request;
  request.paths = named;
  request.jobs = 1;
  xrit::WalkResult found = xrit::findInputs(request);
  EXPECT_EQ(pathsOf(found.inputs), (std::vector<std::string>{named[0], named[4], named[5]}));
  EXPECT_EQ(found.counts.earlierOutputs, 3u);
  for (const xrit::BatchInput& input : found.inputs) EXPECT_FALSE(input.walked.has_value());
}

// The stream hands on what the walk puts, in order, to a run that takes it
// block by block while the walk goes on, and tells it when the walk is over.
TEST(InputStream, HandsOnInOrderUntilTheWalkEnds) {
  xrit::InputStream stream;
  std::thread walk([&] {
    for (int block = 0; block < 3; ++block) {
      std::deque<xrit::BatchInput> found;
      for (int i = 0; i < 100; ++i) {
        found.push_back(xrit::BatchInput::named(std::to_string(block * 100 + i), ""));
      }
      ASSERT_TRUE(stream.put(found));
      EXPECT_TRUE(found.empty());
    }
    stream.finish(nullptr);
  });
  std::deque<xrit::BatchInput> taken;
  while (stream.take(taken, false)) {
  }
  walk.join();
  ASSERT_EQ(taken.size(), 300u);
  for (size_t i = 0; i < taken.size(); ++i) EXPECT_EQ(taken[i].path, std::to_string(i));
  EXPECT_FALSE(stream.take(taken, true));
}

// Paths taken already (a watch's files named by events, walked again in the
// same burst) are left out of what the stream hands on; the rest keep
// their order, and each block left empty still counts as handed on.
TEST(InputStream, LeavesOutThePathsTakenAlready) {
  const std::set<std::string> taken{"b", "d", "e"};
  xrit::InputStream stream(&taken);
  std::deque<xrit::BatchInput> found;
  for (const char* path : {"a", "b", "c", "d"}) found.push_back(xrit::BatchInput::named(path, ""));
  ASSERT_TRUE(stream.put(found));
  found.push_back(xrit::BatchInput::named("e", ""));
  ASSERT_TRUE(stream.put(found));
  stream.finish(nullptr);
  std::deque<xrit::BatchInput> out;
  EXPECT_TRUE(stream.take(out, true));
  EXPECT_EQ(pathsOf(out), (std::vector<std::string>{"a", "c"}));
}

// What failed the walk fails the run that takes its inputs.
TEST(InputStream, ThrowsWhatFailedTheWalk) {
  xrit::InputStream stream;
  std::deque<xrit::BatchInput> found{xrit::BatchInput::named("a", "")};
  ASSERT_TRUE(stream.put(found));
  stream.finish(std::make_exception_ptr(std::runtime_error("walk failed")));
  std::deque<xrit::BatchInput> taken;
  EXPECT_THROW(stream.take(taken, false), std::runtime_error);
}

// A run that wants no more stops the walk at its next block: the folders
// and blocks after it are not walked.
TEST(WalkInto, AStoppedRunEndsTheWalkAtItsNextBlock) {
  xrit::testing::TempDir dir;
  const std::string first = dir.file("first"), second = dir.file("second");
  std::filesystem::create_directories(xrit::fixtures::pathFromUtf8(first));
  std::filesystem::create_directories(xrit::fixtures::pathFromUtf8(second));
  for (int i = 0; i < 600; ++i) addXrit(first + "/" + std::to_string(1000 + i) + ".lrit");
  addXrit(second + "/b.lrit");
  xrit::BatchRequest request;
  request.paths = {first, second};
  xrit::WorkerPool pool(1);
  xrit::InputStream stream;
  stream.cancel();
  xrit::WalkResult found;
  xrit::walkInto(request, pool, found, &stream);
  stream.finish(nullptr);
  std::deque<xrit::BatchInput> taken;
  ASSERT_TRUE(stream.take(taken, true));
  // One block of the first folder's files, as the walk hands them on.
  ASSERT_LT(taken.size(), 600u);
  ASSERT_FALSE(taken.empty());
  EXPECT_EQ(taken.front().path, nativePath(first + "/1000.lrit"));
  EXPECT_EQ(taken.back().path,
            nativePath(first + "/" + std::to_string(999 + taken.size()) + ".lrit"));
  EXPECT_TRUE(found.inputs.empty());
}

}  // namespace
