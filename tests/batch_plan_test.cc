// The batch's plan: the collisions it refuses before anything is
// decrypted, and the tables it keeps of the output paths and files taken.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "fixtures.h"
#include "run_program.h"
#include "utils/Tovimar/batch/plan.h"

namespace {

using Plan = xrit::PlannedFile::Plan;
using xrit::testing::nativePath;

// A receive folder of files that stand at input and output paths: the plan
// reads no file, it only looks at what stands where.
struct Station {
  xrit::testing::TempDir dir;
  std::string rx = nativePath(dir.file("rx"));
  std::string out = nativePath(dir.file("out"));

  Station() {
    std::filesystem::create_directories(xrit::fixtures::pathFromUtf8(rx + "/sub"));
    std::filesystem::create_directories(xrit::fixtures::pathFromUtf8(out));
  }
  std::string add(const std::string& name) const {
    const std::string path = nativePath(rx + "/" + name);
    xrit::fixtures::writeFile(path, xrit::fixtures::Bytes(8, 1));
    return path;
  }
};

struct Planned {
  Plan plan;
  std::string refusal;
  std::optional<std::string> taker;  // lastTaken() after it
};

std::vector<Planned> planAll(const std::vector<xrit::BatchInput>& inputs) {
  const xrit::BatchRequest request;
  const std::deque<xrit::BatchInput> all(inputs.begin(), inputs.end());
  xrit::Planner planner(request, all);
  std::vector<Planned> plans;
  for (const xrit::BatchInput& input : inputs) {
    xrit::PlannedFile file = planner.plan(input);
    std::optional<std::string> taker;
    if (auto taken = planner.lastTaken()) taker = std::string(*taken);
    plans.push_back({file.plan, file.refusal, taker});
  }
  return plans;
}

std::string takenBy(const std::string& output, const std::string& input) {
  return "the output path " + nativePath(output) + " is taken by " + input;
}

// Two inputs whose outputs are one path, however the path is written, and
// an output that would replace an input of the run: the later input is
// refused, in input order, and takes no output path itself.
TEST(Planner, RefusesTwoInputsToOneOutputAndAnOutputThatReplacesAnInput) {
  Station s;
  const std::string a = s.add("a.lrit"), b = s.add("b.lrit"), subA = s.add("sub/a.lrit");
  const std::string aDec = s.add("a.lrit.dec");
  const std::string aAgain = nativePath(s.rx + "/sub/../a.lrit");
  const struct {
    const char* name;
    std::vector<xrit::BatchInput> inputs;
    std::vector<Plan> plans;
    std::string refusal;  // of the last input
  } cases[] = {
      {"outputs apart",
       {xrit::BatchInput::named(a, ""), xrit::BatchInput::named(b, "")},
       {Plan::decrypt, Plan::decrypt},
       ""},
      {"two folders' files into one output folder",
       {xrit::BatchInput::named(a, s.out), xrit::BatchInput::named(subA, s.out)},
       {Plan::decrypt, Plan::refused},
       takenBy(s.out + "/a.lrit.dec", a)},
      {"one folder under two paths",
       {xrit::BatchInput::named(a, ""), xrit::BatchInput::named(aAgain, "")},
       {Plan::decrypt, Plan::refused},
       takenBy(aAgain + ".dec", a)},
      {"an output that is an input",
       {xrit::BatchInput::named(aDec, ""), xrit::BatchInput::named(a, "")},
       {Plan::decrypt, Plan::refused},
       "the output path " + aDec + " is one of the inputs"},
      {"a folder that could not be read",
       {xrit::BatchInput::unreadable(s.rx, "Permission denied"), xrit::BatchInput::named(a, "")},
       {Plan::unreadable, Plan::decrypt},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Planned> plans = planAll(c.inputs);
    ASSERT_EQ(plans.size(), c.plans.size());
    for (size_t i = 0; i < plans.size(); ++i) {
      EXPECT_EQ(plans[i].plan, c.plans[i]) << i;
      // Only a file that is decrypted takes its output paths.
      const bool takes = c.plans[i] == Plan::decrypt;
      EXPECT_EQ(plans[i].taker, takes ? std::optional(c.inputs[i].path) : std::nullopt) << i;
    }
    EXPECT_EQ(plans.back().refusal, c.refusal);
  }
}

// Under a layout, the kind of an input's output is guessed before it is
// decrypted: it may take a path of each kind's extension. Where every one
// of them is refused alike, the refusal names the path without the
// guessed extension (no .jpg for what may be a PNG); where only one kind's
// path is refused, that path. (The files here hold no headers: every
// field is "unknown".)
TEST(Planner, ALayoutsRefusalNamesNoGuessedExtension) {
  Station s;
  const std::string a = s.add("a.lrit"), b = s.add("b.lrit");
  const std::string unknown = nativePath(s.out + "/unknown");
  const struct {
    const char* name;
    const char* layout;
    std::vector<std::string> inputs;
    std::string refusal;  // of the last input
  } cases[] = {
      {"every kind's path taken", "{channel}", {a, b}, takenBy(unknown, a)},
      {"one kind's path an input",
       "{channel}",
       {s.add("../out/unknown.dec"), b},
       "the output path " + unknown + ".dec is one of the inputs"},
      // The kind in the folder too: no path is every kind's.
      {"paths apart but for the kind",
       "{kind}/{channel}",
       {a, b},
       takenBy(nativePath(s.out + "/jpeg/unknown.jpg"), a)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    xrit::BatchRequest request;
    request.outputFolder = s.out;
    request.layout = std::get<xrit::NameTemplate>(xrit::NameTemplate::parse(c.layout));
    std::deque<xrit::BatchInput> inputs;
    for (const std::string& input : c.inputs)
      inputs.push_back(xrit::BatchInput::named(input, s.out));
    xrit::Planner planner(request, inputs);
    xrit::PlannedFile last;
    for (const xrit::BatchInput& input : inputs) last = planner.plan(input);
    EXPECT_EQ(last.plan, Plan::refused);
    EXPECT_EQ(last.refusal, c.refusal);
  }
}

// Where the inputs come as a walk finds them, an output path where a file
// stands already is checked against every input of the run: the planner
// waits for the rest of them then, and only then.
TEST(Planner, AnOutputWhereAFileStandsWaitsForTheInputsStillToCome) {
  Station s;
  const std::string a = s.add("a.lrit"), b = s.add("b.lrit");
  const std::string aDec = s.add("a.lrit.dec");  // an input the walk has not handed on yet
  const xrit::BatchRequest request;
  xrit::Planner planner(request, {});
  bool waited = false;
  planner.waitForAllInputsWith([&] {
    waited = true;
    planner.addInput(xrit::BatchInput::named(aDec, ""));
  });
  EXPECT_EQ(planner.plan(xrit::BatchInput::named(b, "")).plan, Plan::decrypt);
  EXPECT_FALSE(waited);  // nothing stands at b.lrit.dec
  xrit::PlannedFile planned = planner.plan(xrit::BatchInput::named(a, ""));
  EXPECT_TRUE(waited);
  EXPECT_EQ(planned.plan, Plan::refused);
  EXPECT_EQ(planned.refusal, "the output path " + aDec + " is one of the inputs");
}

// What stands at an output path is looked through: a link that leads to an
// input is refused, one that leads elsewhere is replaced (and planned); two
// output paths that lead to one file standing there are one output under
// two names, as in a folder that folds names that differ in case (a second
// name of one file, made here as a hard link, stands for the folded one).
TEST(Planner, LooksThroughWhatStandsAtAnOutputPath) {
  if (!xrit::testing::kPosix) GTEST_SKIP() << "links";
  Station s;
  const std::string a = s.add("a.lrit"), b = s.add("b.lrit"), c = s.add("c.lrit");
  const std::string upperA = s.add("A.lrit"), elsewhere = s.add("sub/elsewhere");
  std::filesystem::create_symlink(b, a + ".dec");
  std::filesystem::create_symlink(elsewhere, c + ".dec");
  xrit::fixtures::writeFile(upperA + ".dec", xrit::fixtures::Bytes(3, 1));
  std::vector<Planned> plans =
      planAll({xrit::BatchInput::named(a, ""), xrit::BatchInput::named(b, ""),
               xrit::BatchInput::named(c, "")});
  EXPECT_EQ(plans[0].plan, Plan::refused);
  EXPECT_EQ(plans[0].refusal, "the output path " + a + ".dec is one of the inputs");
  EXPECT_EQ(plans[2].plan, Plan::decrypt);

  std::filesystem::remove(a + ".dec");
  std::filesystem::create_hard_link(upperA + ".dec", a + ".dec");
  plans = planAll({xrit::BatchInput::named(upperA, ""), xrit::BatchInput::named(a, "")});
  EXPECT_EQ(plans[0].plan, Plan::decrypt);
  EXPECT_EQ(plans[1].plan, Plan::refused);
  EXPECT_EQ(plans[1].refusal, takenBy(a + ".dec", upperA));
}

// The taken paths are packed into blocks that grow as the run goes: every
// key stays found, with the input that took it first, past many blocks and
// many growths of the table, and a key longer than a block gets its own.
TEST(TakenPaths, KeepsEveryKeyWithItsFirstInputAsTheyGrow) {
  xrit::TakenPaths taken;
  const std::string longKey(100000, 'k');
  EXPECT_EQ(taken.take(longKey, "long"), "long");
  constexpr size_t kKeys = 20000;
  for (size_t i = 0; i < kKeys; ++i) {
    const std::string key = "rx/" + std::to_string(i) + ".lrit.dec";
    EXPECT_EQ(taken.take(key, "in" + std::to_string(i)), "in" + std::to_string(i));
  }
  EXPECT_EQ(taken.take("rx/7.lrit.dec", "another"), "in7");
  for (size_t i = 0; i < kKeys; ++i) {
    std::optional<std::string_view> input = taken.find("rx/" + std::to_string(i) + ".lrit.dec");
    ASSERT_TRUE(input.has_value()) << i;
    EXPECT_EQ(*input, "in" + std::to_string(i));
  }
  EXPECT_EQ(taken.find(longKey), std::optional<std::string_view>("long"));
  EXPECT_FALSE(taken.find("rx/none.lrit.dec").has_value());
}

// The file index finds what was added, whether it was sorted in already or
// still waits in the tail.
TEST(FileIndex, FindsFilesSortedInAndInTheTail) {
  xrit::FileIndex<int> index;
  constexpr int kFiles = 1000;  // several sorted merges, and a tail
  for (int i = 0; i < kFiles; ++i) {
    const uint64_t number = static_cast<uint64_t>((i * 7919) % kFiles);
    index.add({1, number}, i);
  }
  for (int i = 0; i < kFiles; ++i) {
    const uint64_t number = static_cast<uint64_t>((i * 7919) % kFiles);
    EXPECT_EQ(index.find({1, number}), std::optional(i)) << i;
  }
  EXPECT_FALSE(index.find({2, 0}).has_value());
}

}  // namespace
