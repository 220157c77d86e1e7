// The STATUS= line the watch gives its service manager: the counts, the
// files waiting for a key told apart from the other failures.
#include "utils/Tovimar/cli/service_state.h"

#include <gtest/gtest.h>

namespace {

using xrit::BatchResult;
using xrit::tovimar::serviceStatusLine;

TEST(ServiceStatusLine, TellsTheCountsWithTheFilesWaitingForAKeyApart) {
  struct Case {
    size_t decrypted, failed;
    std::map<int, size_t> failures;
    size_t notEncrypted;
    const char* line;
  };
  const Case cases[] = {
      {0, 0, {}, 0, "0 decrypted, 0 failed, 0 waiting for a key"},
      {1234, 7, {{-3, 2}, {-7, 5}}, 0, "1234 decrypted, 2 failed, 5 waiting for a key"},
      {3, 4, {{-7, 4}}, 0, "3 decrypted, 0 failed, 4 waiting for a key"},
      {3, 1, {{-5, 1}}, 12, "3 decrypted, 1 failed, 0 waiting for a key, 12 not encrypted"},
  };
  for (const Case& one : cases) {
    BatchResult counts;
    counts.decrypted = one.decrypted;
    counts.failed = one.failed;
    counts.failures = one.failures;
    counts.notEncrypted = one.notEncrypted;
    counts.waiting = 9;  // files still being written are no state yet
    EXPECT_EQ(serviceStatusLine(counts), one.line);
  }
}

}  // namespace
