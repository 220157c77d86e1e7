// The single run, decryptXritFile(), reached directly: how each request
// ends, and what it leaves at the output path.
#include "utils/Tovimar/decryption.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "cipher/des.h"
#include "fixtures.h"
#include "run_program.h"

namespace {

using xrit::TovimarStatus;
using xrit::fixtures::Bytes;
using xrit::fixtures::KeyTableEntry;

// kRight encrypts the data field in these tests. The two keys differ in more than the lowest bit
// of each byte, which DES ignores, so they are different keys to the cipher.
constexpr uint64_t kRight = 0x0123456789ABCDEFull;
constexpr uint64_t kWrong = 0x133457799BBCDFF1ull;

// Every status has its own row: a number a script knows and, for the
// statuses of a file, a message of its own.
TEST(TovimarStatuses, EveryFileStatusHasItsOwnMessage) {
  std::set<std::string> messages;
  for (const xrit::TovimarStatusRow& row : xrit::kTovimarStatuses) {
    EXPECT_LE(row.code, 0);
    EXPECT_GE(row.code, -10);
    std::string message = row.message;
    // Code 0 and codes -9 and -10 must have no message. For the others insert() gives false in
    // second when the text was seen before. The messages tell statuses apart where codes do not:
    // -3 stands for a damaged header below and for a data field exceeding the file in the
    // end-to-end tests.
    if (row.code == 0 || row.code <= -9) {
      EXPECT_TRUE(message.empty()) << row.code;
    } else {
      EXPECT_TRUE(messages.insert(message).second) << message;
    }
  }
  EXPECT_EQ(xrit::refusedFileStatus(xrit::XritStatus::noKeyHeader), TovimarStatus::noKeyHeader);
  EXPECT_EQ(xrit::statusCode(xrit::refusedFileStatus(xrit::XritStatus::damagedHeader)), -3);
}

// A new temporary folder with one encrypted file and its key table, the state each test starts
// from and then changes. The dir member must stay first: members are initialised in order of
// declaration, and both paths are made from it.
struct Files {
  xrit::testing::TempDir dir;
  // 3001 is one more than a multiple of 8, the DES block size, so the clear data does not end on a
  // block boundary.
  Bytes clear = xrit::fixtures::jpegLikeData(3001);
  std::string xrit = dir.file("a.lrit");
  std::string table = dir.file("keys.dec");

  Files() {
    xrit::fixtures::writeFile(xrit, xritOf(clear, 5));
    // Both entries have the index the file asks for, the wrong key first, so a run has to reject
    // one key before it succeeds. That is the one failed attempt expected below.
    KeyTableEntry entries[] = {{5, kWrong}, {5, kRight}};
    xrit::fixtures::writeFile(table, xrit::fixtures::makeKeyTable(entries));
  }
  // Static and with the index as a parameter, so that a case can make a variant: 6 has no entry in
  // the table.
  static Bytes xritOf(const Bytes& clear, uint32_t keyIndex) {
    return xrit::fixtures::makeXritFile({xrit::fixtures::standardRecords(keyIndex),
                                         xrit::fixtures::encrypt(clear, kRight),
                                         {},
                                         {}});
  }
  // The paths are copied here, so a case that moves a file afterwards must change the request too.
  // With no output set, the result goes beside the input with ".dec" added.
  xrit::DecryptRequest request() const {
    xrit::DecryptRequest request;
    request.xritPath = xrit;
    request.keyTablePath = table;
    return request;
  }
};

TEST(DecryptXritFile, EachRequestEndsAsItShould) {
  struct Case {
    const char* name;
    std::function<void(Files&, xrit::DecryptRequest&)> arrange;
    TovimarStatus status;
    int failedAttempts;
    std::string reason = "";  // the start of the system's words, where they matter
  };
  const Case cases[] = {
      {"the right key after a wrong one", [](Files&, xrit::DecryptRequest&) {}, TovimarStatus::ok,
       1},
      {"no entry for the key index",
       [](Files& f, xrit::DecryptRequest&) {
         xrit::fixtures::writeFile(f.xrit, Files::xritOf(f.clear, 6));
       },
       TovimarStatus::noKey, 0},
      {"cut inside the headers",
       [](Files& f, xrit::DecryptRequest&) {
         Bytes cut = Files::xritOf(f.clear, 5);
         cut.resize(20);
         xrit::fixtures::writeFile(f.xrit, cut);
       },
       TovimarStatus::damagedHeader, 0},
      {"cut inside the data field",
       [](Files& f, xrit::DecryptRequest&) {
         Bytes cut = Files::xritOf(f.clear, 5);
         // The headers stay whole, so the data length they state now runs 100 bytes past the end
         // of the file.
         cut.resize(cut.size() - 100);
         xrit::fixtures::writeFile(f.xrit, cut);
       },
       TovimarStatus::dataFieldExceedsFile, 0},
      {"no XRIT file", [](Files& f, xrit::DecryptRequest&) { std::filesystem::remove(f.xrit); },
       TovimarStatus::cannotReadXrit, 0},
      {"no key table", [](Files& f, xrit::DecryptRequest&) { std::filesystem::remove(f.table); },
       TovimarStatus::cannotReadKeyTable, 0},
      {"a folder as the key table",
       [](Files& f, xrit::DecryptRequest&) {
         std::filesystem::remove(f.table);
         std::filesystem::create_directory(f.table);
       },
       TovimarStatus::cannotReadKeyTable, 0, "is a folder, not a key table"},
      {"the output onto the key table",
       [](Files& f, xrit::DecryptRequest& r) { r.output = f.table; },
       TovimarStatus::outputIsAnInput, 0},
      {"named by its picture onto the input",
       [](Files& f, xrit::DecryptRequest& r) {
         // The input takes the very name its picture would get. The refusal comes after one failed
         // attempt and with the key found, since the output's name is settled only once the data
         // can be decrypted.
         std::filesystem::rename(f.xrit, f.dir.file("a.jpg"));
         r.xritPath = f.xrit = f.dir.file("a.jpg");
         r.pictureName = true;
       },
       TovimarStatus::outputIsAnInput, 1},
      // Its own test of DES got no memory: the key is no wrong key.
      {"a cipher library that ignores keys",
       [](Files&, xrit::DecryptRequest&) { DES::checkLibraryAgainForTesting(true); },
       TovimarStatus::cipherFailed, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Files files;
    xrit::DecryptRequest request = files.request();
    c.arrange(files, request);
    // Read after arrange(), since some cases remove or replace the table; the comparison below is
    // with what the run itself was given.
    const std::optional<Bytes> tableBefore = xrit::fixtures::readFile(files.table);
    xrit::DecryptResult result = xrit::decryptXritFile(request);
    // The setting belongs to DES and not to the request, so it is reset after every case, before
    // it can spoil the next.
    DES::checkLibraryAgainForTesting(false);
    EXPECT_EQ(result.status, c.status) << result.message();
    EXPECT_EQ(result.failedAttempts, c.failedAttempts);
    // The second half covers the run that found its key and was then refused because of its output
    // path.
    EXPECT_EQ(result.keyFound, c.status == TovimarStatus::ok || c.failedAttempts != 0);
    // rfind() with position 0 can match only at the start, so this is a prefix test; an empty
    // reason matches any text.
    EXPECT_EQ(result.systemError.rfind(c.reason, 0), 0u) << result.systemError;
    if (c.status == TovimarStatus::ok) {
      EXPECT_EQ(result.outputPath, files.xrit + ".dec");
      EXPECT_EQ(xrit::fixtures::readFile(result.outputPath), files.clear);
    } else {
      EXPECT_FALSE(xrit::testing::exists(files.xrit + ".dec"));
      // Matters most where the output was aimed at the key table: the refusal must come before
      // anything is written there.
      EXPECT_EQ(xrit::fixtures::readFile(files.table), tableBefore);
    }
  }
}

// A caller that opened the output folder itself (a batch, once for many
// outputs) has the decrypted file and the copied clear file put in that
// very folder, even once its path leads elsewhere.
TEST(DecryptXritFile, OutputsGoIntoTheFolderTheCallerOpened) {
  Files files;
  ASSERT_TRUE(std::filesystem::create_directory(files.dir.file("out")));
  const std::string clearPath = files.dir.file("clear.lrit");
  xrit::fixtures::writeFile(clearPath, Files::xritOf(files.clear, 0));
  std::optional<xrit::Folder> opened = xrit::openFolderOf(files.dir.file("out/a.lrit.dec"));
  ASSERT_TRUE(opened);
  xrit::DecryptRequest request = files.request();
  request.output = files.dir.file("out") + "/";
  // The open folder is moved into shared ownership, so opened must not be used after this line.
  request.batch.outputFolder = std::make_shared<const xrit::Folder>(std::move(*opened));
  if (xrit::testing::kPosix) {  // an open folder cannot be renamed on Windows
    // A new, empty folder now stands at the old path. A run that went by the path would write
    // there, and the reads from "opened" below would find nothing.
    std::filesystem::rename(files.dir.file("out"), files.dir.file("opened"));
    ASSERT_TRUE(std::filesystem::create_directory(files.dir.file("out")));
  }
  const std::string folder = files.dir.file(xrit::testing::kPosix ? "opened" : "out");
  xrit::DecryptResult result = xrit::decryptXritFile(request);
  ASSERT_EQ(result.status, TovimarStatus::ok) << result.message() << result.systemError;
  EXPECT_EQ(xrit::fixtures::readFile(folder + "/a.lrit.dec"), files.clear);
  // The rest of the request is kept, so the copy goes through the same open folder.
  request.xritPath = clearPath;
  result = xrit::copyXritFile(request);
  ASSERT_EQ(result.status, TovimarStatus::ok) << result.systemError;
  EXPECT_EQ(xrit::fixtures::readFile(folder + "/clear.lrit.dec"),
            xrit::fixtures::readFile(clearPath));
  // The full listing also shows that no temporary file is left behind.
  EXPECT_EQ(xrit::testing::namesIn(folder),
            (std::vector<std::string>{"a.lrit.dec", "clear.lrit.dec"}));
}

// Key tables read already are used as it is: the path is never opened, and
// an output left for the caller stands nowhere until it is committed.
TEST(DecryptXritFile, ATableReadAlreadyAndAnOutputLeftToCommit) {
  Files files;
  xrit::KeyRingResult read = xrit::loadKeyRing({files.table});
  ASSERT_TRUE(read.ring);
  // With the table gone, a run that opened keyTablePath would end with cannotReadKeyTable.
  std::filesystem::remove(files.table);
  xrit::DecryptRequest request = files.request();
  // A plain pointer into read, which must therefore outlive the run.
  request.batch.keyRing = &*read.ring;
  request.batch.deferCommit = true;
  xrit::DecryptResult result = xrit::decryptXritFile(request);
  ASSERT_EQ(result.status, TovimarStatus::ok) << result.message() << result.systemError;
  ASSERT_TRUE(result.pending);
  EXPECT_FALSE(xrit::testing::exists(files.xrit + ".dec"));
  EXPECT_TRUE(result.pending->commit());
  EXPECT_EQ(xrit::fixtures::readFile(files.xrit + ".dec"), files.clear);
}

#ifndef _WIN32
// A file taken from a walk is read only as the file the walk saw.
TEST(DecryptXritFile, AWalkedFileIsReadOnlyAsTheFileTheWalkSaw) {
  const struct {
    const char* name;
    std::function<void(Files&)> swap;
  } cases[] = {
      {"unchanged", [](Files&) {}},
      {"a link to another XRIT file",
       [](Files& f) {
         // The link leads to the very file that was walked, with the same contents, and is still
         // refused.
         std::string other = f.dir.file("other.lrit");
         std::filesystem::rename(f.xrit, other);
         std::filesystem::create_symlink(other, f.xrit);
       }},
      {"a FIFO",
       [](Files& f) {
         // A plain open of a FIFO for reading waits for a writer, and none comes here, so a run
         // that opened it that way would hang.
         std::filesystem::remove(f.xrit);
         ASSERT_EQ(mkfifo(f.xrit.c_str(), 0600), 0);
       }},
      {"a copy",
       [](Files& f) {
         // Same bytes but a different file, so equal contents are not enough.
         std::string copy = f.dir.file("copy.lrit");
         std::filesystem::copy_file(f.xrit, copy);
         std::filesystem::rename(copy, f.xrit);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Files files;
    // Held open through the swap, so the system cannot give the removed file's inode number to its
    // replacement.
    xrit::RegularFileOpen walked = xrit::openRegularFile(files.xrit);
    ASSERT_TRUE(walked.file.isOpen()) << walked.error;
    c.swap(files);
    xrit::DecryptRequest request = files.request();
    // The state is that of the file opened before the swap, not of what the path leads to now.
    request.batch.walked = xrit::WalkedFile{xrit::stateOf(walked), nullptr};
    xrit::DecryptResult result = xrit::decryptXritFile(request);
    const bool unchanged = std::string(c.name) == "unchanged";
    EXPECT_EQ(result.status, unchanged ? TovimarStatus::ok : TovimarStatus::cannotReadXrit);
    EXPECT_EQ(xrit::testing::exists(files.xrit + ".dec"), unchanged);
    if (!unchanged) {
      EXPECT_NE(result.systemError.find("now"), std::string::npos) << result.systemError;
    }
  }
}
#endif

}  // namespace
