#include "utils/common/output_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "fixtures.h"
#include "run_program.h"

namespace {

using xrit::fixtures::Bytes;
using xrit::fixtures::readFile;
using xrit::fixtures::writeFile;
using xrit::testing::exists;
using xrit::testing::permissionBits;
using xrit::testing::TempDir;

ino_t inodeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(OutputFile, PathIsTheInputPathWithDecAppended) {
  const std::pair<std::string, std::string> cases[] = {
      {"key.bin", "key.bin.dec"},           {"key", "key.dec"},
      {"table.dec", "table.dec.dec"},       {"/abs/dir/x", "/abs/dir/x.dec"},
      {"../rel/./x.y", "../rel/./x.y.dec"},
  };
  for (const auto& [input, output] : cases) EXPECT_EQ(xrit::outputPathFor(input), output);
}

TEST(OutputFile, NewFileGetsTheCreateMode) {
  TempDir dir;
  mode_t old = umask(022);
  xrit::OutputFile secret = xrit::openOutputFile(dir.file("k"), xrit::kSecretFileMode);
  xrit::OutputFile data = xrit::openOutputFile(dir.file("d"), xrit::kDataFileMode);
  umask(old);
  ASSERT_TRUE(secret.file.isOpen());
  ASSERT_TRUE(data.file.isOpen());
  EXPECT_EQ(secret.path, dir.file("k.dec"));
  EXPECT_EQ(permissionBits(dir.file("k.dec")), 0600);
  EXPECT_EQ(permissionBits(dir.file("d.dec")), 0644);
}

TEST(OutputFile, ExistingWritableFileIsTruncatedInPlaceAndKeepsItsMode) {
  TempDir dir;
  ASSERT_TRUE(writeFile(dir.file("k.dec"), Bytes(1000, 0xEE)));
  ASSERT_EQ(chmod(dir.file("k.dec").c_str(), 0640), 0);
  ino_t before = inodeOf(dir.file("k.dec"));
  xrit::OutputFile out = xrit::openOutputFile(dir.file("k"), xrit::kSecretFileMode);
  ASSERT_TRUE(out.file.isOpen());
  EXPECT_TRUE(xrit::writeAndClose(out, Bytes{1, 2, 3}));
  EXPECT_EQ(readFile(dir.file("k.dec")), (Bytes{1, 2, 3}));
  EXPECT_EQ(inodeOf(dir.file("k.dec")), before);  // no removal took place
  EXPECT_EQ(permissionBits(dir.file("k.dec")), 0640);
}

TEST(OutputFile, WhatStandsInTheWayIsRemovedAndTheOpenTriedOnceMore) {
  TempDir dir;
  // A link into a folder that does not exist: the first open fails, the
  // removal takes the link away, the second open creates a plain file.
  ASSERT_EQ(symlink(dir.file("nowhere/x").c_str(), dir.file("k.dec").c_str()), 0);
  xrit::OutputFile out = xrit::openOutputFile(dir.file("k"), xrit::kSecretFileMode);
  ASSERT_TRUE(out.file.isOpen());
  EXPECT_TRUE(xrit::writeAndClose(out, Bytes{9}));
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(dir.file("k.dec"))));
  EXPECT_EQ(readFile(dir.file("k.dec")), Bytes{9});
}

TEST(OutputFile, ReadOnlyFileIsReplaced) {
  if (xrit::testing::runningAsRoot()) GTEST_SKIP() << "root may write a read-only file";
  TempDir dir;
  ASSERT_TRUE(writeFile(dir.file("k.dec"), Bytes(50, 1)));
  ASSERT_EQ(chmod(dir.file("k.dec").c_str(), 0444), 0);
  xrit::OutputFile out = xrit::openOutputFile(dir.file("k"), xrit::kSecretFileMode);
  ASSERT_TRUE(out.file.isOpen());
  EXPECT_TRUE(xrit::writeAndClose(out, Bytes{7}));
  EXPECT_EQ(readFile(dir.file("k.dec")), Bytes{7});
  EXPECT_EQ(permissionBits(dir.file("k.dec")), 0600);
}

TEST(OutputFile, FailsWhenNeitherAttemptCanOpen) {
  TempDir dir;
  ASSERT_TRUE(std::filesystem::create_directories(dir.file("busy.dec/inside")));
  EXPECT_FALSE(xrit::openOutputFile(dir.file("busy"), xrit::kSecretFileMode).file.isOpen());
  EXPECT_TRUE(exists(dir.file("busy.dec/inside")));
  EXPECT_FALSE(xrit::openOutputFile(dir.file("missing/k"), xrit::kSecretFileMode).file.isOpen());
  EXPECT_FALSE(exists(dir.file("missing")));
}

TEST(OutputFile, LongPathsAreAllowed) {
  TempDir dir;
  std::string folder = dir.file(std::string(200, 'd'));
  ASSERT_TRUE(std::filesystem::create_directory(folder));
  std::string input = folder + "/" + std::string(200, 'f');
  ASSERT_GT(input.size() + 4, 255u);
  xrit::OutputFile out = xrit::openOutputFile(input, xrit::kDataFileMode);
  ASSERT_TRUE(out.file.isOpen());
  EXPECT_EQ(out.path, input + ".dec");
  EXPECT_TRUE(xrit::writeAndClose(out, Bytes{1}));
  EXPECT_TRUE(exists(input + ".dec"));
}

TEST(OutputFile, FailedWriteRemovesTheIncompleteFile) {
  TempDir dir;
  ASSERT_EQ(symlink("/dev/full", dir.file("k.dec").c_str()), 0);
  xrit::OutputFile out = xrit::openOutputFile(dir.file("k"), xrit::kSecretFileMode);
  ASSERT_TRUE(out.file.isOpen());
  EXPECT_FALSE(xrit::writeAndClose(out, Bytes(302, 1)));
  EXPECT_FALSE(exists(dir.file("k.dec")));
  EXPECT_FALSE(out.file.isOpen());
}

}  // namespace
