// What the end-to-end tests of the output path under stress and of runs that
// end badly share: the temporary files beside an output, the file a running
// program is writing, and a batch of small files whose outputs are checked
// whole and listed. POSIX only: it looks at the running program in /proc.
#ifndef XRIT_TESTS_OUTPUT_STRESS_H
#define XRIT_TESTS_OUTPUT_STRESS_H

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "e2e_fixtures.h"
#include "fixtures.h"
#include "run_program.h"

namespace xrit::e2e {

// The temporary files beside `output`.
inline std::vector<std::string> temporariesOf(const std::string& output) {
  std::filesystem::path path(output);
  std::string stem(1, '.');
  stem.append(path.filename().string()).append(1, '.');
  std::vector<std::string> found;
  for (const std::string& name : namesIn(path.parent_path().string())) {
    if (name.rfind(stem, 0) == 0) found.push_back(name);
  }
  return found;
}

// What the process `pid` is writing in the folder of `output`: the file it
// has open there for writing that holds at least one byte. Its target reads
// "... (deleted)" for a file without a name.
struct Writing {
  bool found = false;
  bool unnamed = false;
};

inline Writing waitForWriting(int pid, const std::string& output) {
  const std::string folder = std::filesystem::path(output).parent_path().string() + "/";
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(fds, error)) {
      std::string target = std::filesystem::read_symlink(entry.path(), error).string();
      if (error || target.rfind(folder, 0) != 0) continue;
      std::string fdinfo =
          "/proc/" + std::to_string(pid) + "/fdinfo/" + entry.path().filename().string();
      std::ifstream info(fdinfo);
      std::string key, flags;
      info >> key >> key >> key >> flags;  // "pos: N flags: 0NNNNN"
      if (key != "flags:" || (std::stoul(flags, nullptr, 8) & O_ACCMODE) == O_RDONLY) continue;
      struct stat st;
      if (stat(entry.path().c_str(), &st) == 0 && st.st_size > 0) {
        return {true, target.find(" (deleted)") != std::string::npos};
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return {};
}

// A batch of `count` small files in `dir`/rx, with their clear data.
struct SmallBatch {
  std::string table, rx;
  std::vector<std::string> inputs;
  std::vector<Bytes> clear;
};

inline SmallBatch smallBatch(const TempDir& dir, int count) {
  SmallBatch batch{dir.file("keys.dec"), dir.file("rx"), {}, {}};
  std::filesystem::create_directories(batch.rx);
  if (!writeFile(batch.table, keyTable())) throw std::runtime_error("cannot write the key table");
  for (int i = 0; i < count; ++i) {
    batch.clear.push_back(xrit::fixtures::jpegLikeData(2000, i + 1));
    batch.inputs.push_back(batch.rx + "/f" + std::to_string(1000 + i) + ".lrit");
    Bytes file = xrit::fixtures::makeXritFile({xrit::fixtures::standardRecords(kKeyIndex),
                                               xrit::fixtures::encrypt(batch.clear[i], kKey),
                                               {},
                                               {}});
    if (!writeFile(batch.inputs[i], file)) throw std::runtime_error("cannot write an input");
  }
  return batch;
}

inline std::vector<std::string> hiddenNamesIn(const std::string& folder) {
  std::vector<std::string> hidden;
  for (const std::string& name : namesIn(folder)) {
    if (name[0] == '.') hidden.push_back(name);
  }
  return hidden;
}

// Every output in place is whole and, where `out` is given, has its line.
inline void expectOutputsWholeAndListed(const SmallBatch& batch, const std::string* out) {
  for (size_t i = 0; i < batch.inputs.size(); ++i) {
    const std::string output = batch.inputs[i] + ".dec";
    if (!xrit::testing::exists(output)) continue;
    EXPECT_EQ(readFile(output), batch.clear[i]) << output;
    if (out != nullptr) {
      EXPECT_NE(out->find("0\t" + batch.inputs[i] + "\t" + output + "\n"), std::string::npos)
          << output << " is in place without its line";
    }
  }
}

}  // namespace xrit::e2e

#endif  // XRIT_TESTS_OUTPUT_STRESS_H
