// The station's status: the model fed with the watch's results, and its
// two forms, the JSON document and the Prometheus text, read back.
#include "utils/Tovimar/station_status.h"

#include <gtest/gtest.h>

#include "json_value.h"
#include "prometheus_text.h"

namespace {

using xrit::BatchResult;
using xrit::FileResult;
using xrit::StationStatus;
using xrit::TovimarStatus;
using xrit::testing::JsonValue;

// 2019-07-22T07:50:06.000Z, in milliseconds since 1970.
constexpr int64_t kAt = 1'563'781'806'000;

// Leaves the status at FileResult's default, which the tests below expect to count as a success.
// Key index 9 is only a plausible filling.
FileResult decrypted(const std::string& input) {
  FileResult result;
  result.input = input;
  result.output = input + ".dec";
  result.keyIndex = 9;
  return result;
}

// Leaves the output empty. The key index stays unset unless given, since only the noKey failures
// here have one to report.
FileResult failed(const std::string& input, TovimarStatus status, const std::string& reason,
                  std::optional<uint32_t> keyIndex = std::nullopt) {
  FileResult result;
  result.input = input;
  result.status = status;
  result.reason = reason;
  result.keyIndex = keyIndex;
  return result;
}

// Reads the document back, so that the tests look at values and not at spacing. Text that does not
// parse is reported with its content, and an empty value is returned: a function with a result
// cannot use ASSERT, so the caller runs on into its own expectations.
JsonValue parsed(const StationStatus& status) {
  std::string text = status.json();
  EXPECT_EQ(text.back(), '\n');
  std::optional<JsonValue> value = xrit::testing::parseJson(text);
  EXPECT_TRUE(value) << text;
  return value.value_or(JsonValue{});
}

// Fields are counted between underscores in the last part of the path: IMG_FD_047_IR105_... gives
// IMG, FD, 047, IR105, so the product is FD and the channel IR105. Both kinds of slash end a
// folder. A name with too few fields, or with an empty product, gives "other" for both values,
// never for one alone.
TEST(StationStatus, ProductAndChannelComeFromTheSecondAndFourthFieldsOfTheName) {
  struct Case {
    std::string path, product, channel;
  } cases[] = {
      {"/rx/IMG_FD_047_IR105_20190722_075006_01.lrit", "FD", "IR105"},
      {"IMG_NH_001_VIS006_20190722_075006_01.hrit", "NH", "VIS006"},
      {"C:\\rx\\IMG_FD_047_WV062_20190722_075006_01.lrit", "FD", "WV062"},
      {"/rx_a_b_c/first.lrit", "other", "other"},       // the folder's underscores count not
      {"/rx/ADD_MSG_001.lrit", "other", "other"},       // three fields
      {"/rx/IMG__047_IR105_x.lrit", "other", "other"},  // an empty product
  };
  for (const Case& one : cases) {
    xrit::ProductChannel got = xrit::productOfName(one.path);
    EXPECT_EQ(got.product, one.product) << one.path;
    EXPECT_EQ(got.channel, one.channel) << one.path;
  }
}

TEST(StationStatus, ProductAndChannelComeFromTheHeadersWhereTheyTellThem) {
  // Fills in the annotation alone; the other header fields keep their defaults, as the cases here
  // turn on nothing else.
  auto headers = [](const std::string& annotation) {
    xrit::ImageSegmentInfo info;
    info.annotation = annotation;
    return info;
  };
  // Without `info` productOf() gets a null pointer, and the name alone must decide. In the joined
  // shape the second field holds both values: DK01B13 splits into DK01 and B13.
  struct Case {
    std::string path;
    std::optional<xrit::ImageSegmentInfo> info;
    std::string product, channel;
  } cases[] = {
      // The headers' annotation before the file's name.
      {"/rx/IMG_FD_047_IR105_20190722_075006_01.lrit",
       headers("IMG_ENH_047_WV069_20190722_075006_01.lrit"), "ENH", "WV069"},
      {"/rx/a.hrit", headers("IMG_DK01B13_201907220810_003"), "DK01", "B13"},
      // An annotation of no known shape, or none: the name's shape, then its fields.
      {"/rx/IMG_DK01IR1_201907220810_003", headers("x"), "DK01", "IR1"},
      {"/rx/IMG_DK01VIS_201907220810_003", std::nullopt, "DK01", "VIS"},
      {"/rx/IMG_NH_001_VIS006_20190722_075006_01.hrit", headers("H-000-MSG4__"), "NH", "VIS006"},
      {"/rx/first.lrit", headers("?"), "other", "other"},
  };
  for (const Case& one : cases) {
    xrit::ProductChannel got = xrit::productOf(one.path, one.info ? &*one.info : nullptr);
    EXPECT_EQ(got.product, one.product) << one.path;
    EXPECT_EQ(got.channel, one.channel) << one.path;
  }

  // The same order of preference must hold through add(): the path says FD and IR105, the headers
  // say DK01 and VIS, and the single entry must carry the headers' pair.
  StationStatus status(kAt);
  const xrit::ImageSegmentInfo vis = headers("IMG_DK01VIS_201907220810_003");
  status.add(decrypted("/rx/IMG_FD_047_IR105_20190722_075006_01.lrit"), kAt + 1000, &vis);
  JsonValue json = parsed(status);
  ASSERT_EQ(json["products"].items.size(), 1u);
  EXPECT_EQ(json["products"][0]["product"].text, "DK01");
  EXPECT_EQ(json["products"][0]["channel"].text, "VIS");
}

TEST(StationStatus, TheJsonTellsTheLastSuccessOfEachChannelTheFilesWaitingForAKeyAndTheFailures) {
  StationStatus status(kAt);
  // Each add() comes one second or more after the one before, so every time in the document can be
  // traced to one call. The two IR105 files must merge into one entry that keeps the later time
  // and input, with a count of 2.
  status.add(decrypted("/rx/IMG_FD_047_IR105_20190722_075006_01.lrit"), kAt + 1000);
  status.add(decrypted("/rx/IMG_FD_047_IR105_20190722_080006_01.lrit"), kAt + 2000);
  status.add(decrypted("/rx/IMG_FD_047_VIS006_20190722_075006_01.lrit"), kAt + 3000);
  status.add(failed("/rx/a.lrit", TovimarStatus::noKey, "no entry holds key index 7", 7),
             kAt + 4000);
  // b.lrit fails here and is decrypted at +6000, so it must leave the waiting list and count as a
  // success under "other", its name having no fields to read.
  status.add(failed("/rx/b.lrit", TovimarStatus::noKey, "no entry holds key index 8", 8),
             kAt + 5000);
  // A file that finds its key later waits no more; one that fails for want
  // of it again keeps the time it began to wait.
  status.add(decrypted("/rx/b.lrit"), kAt + 6000);
  status.add(failed("/rx/a.lrit", TovimarStatus::noKey, "no entry holds key index 7", 7),
             kAt + 7000);
  // Seven failures of one status, two more than the list keeps: d0 and d1 must drop out, leaving
  // d2 to d6 with the oldest first. The added `i` gives each its own millisecond, so d6 stands at
  // 07:50:06.000 + 8.006 s = 07:50:14.006.
  for (int i = 0; i < 7; ++i) {
    status.add(
        failed("/rx/d" + std::to_string(i) + ".lrit", TovimarStatus::damagedHeader, "cut short"),
        kAt + 8000 + i);
  }
  // Still being written, and without encryption: neither a success nor a failure.
  FileResult writing = failed("/rx/w.lrit", TovimarStatus::damagedHeader, "");
  // This flag, not the status, keeps the file out of the lists: it carries damagedHeader, yet d6
  // must stay the last failure of that status. Its time still moves last_change to 07:50:15.
  writing.waiting = true;
  status.add(writing, kAt + 9000);
  // The totals are handed over apart from the results and must agree with them by hand: four
  // decrypted (two IR105, one VIS006, b.lrit) and eight failed (d0 to d6 and a.lrit). The three
  // noKey calls above come down to one file, because b.lrit recovered and a.lrit failed twice.
  BatchResult counts;
  counts.decrypted = 4;
  counts.failed = 8;
  const int damaged = xrit::statusCode(TovimarStatus::damagedHeader);
  const int noKey = xrit::statusCode(TovimarStatus::noKey);
  counts.failures = {{damaged, 7}, {noKey, 1}};
  counts.walked.temporaryNames = 2;
  status.setCounts(counts);
  status.setKeyIndexes({9, 10});

  JsonValue json = parsed(status);
  EXPECT_EQ(json["started"].text, "2019-07-22T07:50:06.000Z");
  EXPECT_EQ(json["last_change"].text, "2019-07-22T07:50:15.000Z");
  EXPECT_EQ(json["counts"]["decrypted"].number, 4);
  EXPECT_EQ(json["counts"]["failed"].number, 8);
  EXPECT_EQ(json["counts"]["temporary_names"].number, 2);
  const JsonValue& products = json["products"];
  // An ASSERT, because the lines below index into the list; the same goes for the other size
  // checks before an index.
  ASSERT_EQ(products.items.size(), 3u);  // FD/IR105, FD/VIS006, and b.lrit under other
  EXPECT_EQ(products[0]["product"].text, "FD");
  EXPECT_EQ(products[0]["channel"].text, "IR105");
  EXPECT_EQ(products[0]["last"].text, "2019-07-22T07:50:08.000Z");
  EXPECT_EQ(products[0]["input"].text, "/rx/IMG_FD_047_IR105_20190722_080006_01.lrit");
  EXPECT_EQ(products[0]["decrypted"].number, 2);
  EXPECT_EQ(products[1]["channel"].text, "VIS006");
  EXPECT_EQ(products[2]["product"].text, "other");
  const JsonValue& waiting = json["waiting_for_key"];
  ASSERT_EQ(waiting.items.size(), 1u);
  EXPECT_EQ(waiting[0]["input"].text, "/rx/a.lrit");
  EXPECT_EQ(waiting[0]["key_index"].number, 7);
  // 07:50:10 is the first failure at +4000; the second at +7000 would show as 07:50:13.
  EXPECT_EQ(waiting[0]["since"].text, "2019-07-22T07:50:10.000Z");
  // Failures by status: the last few of each, with their reasons; the
  // counts are the files' last states.
  const JsonValue& failures = json["failures"];
  ASSERT_EQ(failures.items.size(), 2u);
  // Looks a group up by its code, so that the test does not depend on the order of the groups. A
  // missing one throws, which gtest reports as a failure, as there would be no element to return a
  // reference to.
  auto byStatus = [&](int code) -> const JsonValue& {
    for (const JsonValue& failure : failures.items) {
      if (failure["status"].number == code) return failure;
    }
    throw std::out_of_range("no failures of status " + std::to_string(code));
  };
  EXPECT_EQ(byStatus(damaged)["files"].number, 7);
  const JsonValue& last = byStatus(damaged)["last"];
  ASSERT_EQ(last.items.size(), xrit::kStatusFailures);
  EXPECT_EQ(last[0]["input"].text, "/rx/d2.lrit");
  EXPECT_EQ(last[4]["input"].text, "/rx/d6.lrit");
  EXPECT_EQ(last[4]["reason"].text, "cut short");
  EXPECT_EQ(last[4]["at"].text, "2019-07-22T07:50:14.006Z");
  EXPECT_EQ(byStatus(noKey)["files"].number, 1);
  EXPECT_EQ(byStatus(noKey)["last"][0]["reason"].text, "no entry holds key index 7");
  ASSERT_EQ(json["key_indexes"].items.size(), 2u);
  EXPECT_EQ(json["key_indexes"][1].number, 10);
}

TEST(StationStatus, TheListsAndTheTableOfProductsStayWithinTheirCaps) {
  StationStatus status(kAt);
  // Each name gives a product of its own, P0, P1 and so on, so the table overflows by exactly ten.
  for (size_t i = 0; i < xrit::kStatusProducts + 10; ++i) {
    status.add(decrypted("/rx/IMG_P" + std::to_string(i) + "_001_IR105_x.lrit"), kAt + 1);
  }
  for (size_t i = 0; i < xrit::kStatusWaiting + 10; ++i) {
    // Distinct paths matter here: the same file failing again would keep its one place in the list
    // and never reach the cap.
    status.add(failed("/rx/k" + std::to_string(i), TovimarStatus::noKey, "", 7), kAt + 2);
  }
  JsonValue json = parsed(status);
  // The products beyond the cap count under "other".
  ASSERT_EQ(json["products"].items.size(), xrit::kStatusProducts + 1);
  // Stays 0 if no "other" entry exists, so the check below also fails when the overflow is dropped
  // without being counted.
  size_t others = 0;
  for (const JsonValue& product : json["products"].items) {
    if (product["product"].text == "other") others = product["decrypted"].number;
  }
  EXPECT_EQ(others, 10u);
  EXPECT_EQ(json["waiting_for_key"].items.size(), xrit::kStatusWaiting);
  // Files beyond the cap are not listed, but their number must still be told.
  EXPECT_EQ(json["waiting_for_key_unlisted"].number, 10);
}

TEST(StationStatus, ThePrometheusTextKeepsTheFormatsRulesAndTellsTheSameNumbers) {
  StationStatus status(kAt);
  // The odd half second shows that milliseconds survive the change to seconds: 1563781806.000 +
  // 1.5 gives 1563781807.500.
  status.add(decrypted("/rx/IMG_FD_047_IR105_20190722_075006_01.lrit"), kAt + 1500);
  // A label value with a quote, escaped as the format wants.
  status.add(decrypted("/rx/IMG_a\"b_047_IR105_x.lrit"), kAt + 2000);
  status.add(failed("/rx/a.lrit", TovimarStatus::noKey, "", 7), kAt + 3000);
  BatchResult counts;
  counts.decrypted = 2;
  counts.failed = 1;
  counts.failures = {{xrit::statusCode(TovimarStatus::noKey), 1}};
  status.setCounts(counts);
  status.setKeyIndexes({9});
  // The reader collects breaches of the format in `problems`, and keeps samples under their full
  // name with labels. The lookups below therefore depend on the order of the labels and on their
  // escaping, as in a\"b.
  xrit::testing::PromText prom = xrit::testing::readPromText(status.prometheus());
  EXPECT_TRUE(prom.problems.empty()) << ::testing::PrintToString(prom.problems);
  struct Line {
    std::string sample, value;
  } lines[] = {
      {"tovimar_start_time_seconds", "1563781806.000"},
      {"tovimar_last_change_time_seconds", "1563781809.000"},
      {"tovimar_files{state=\"decrypted\"}", "2"},
      {"tovimar_files{state=\"failed\"}", "1"},
      {"tovimar_files{state=\"temporary_names\"}", "0"},
      {"tovimar_failed_files{status=\"" + std::to_string(xrit::statusCode(TovimarStatus::noKey)) +
           "\"}",
       "1"},
      {"tovimar_last_success_time_seconds{product=\"FD\",channel=\"IR105\"}", "1563781807.500"},
      {"tovimar_decrypted_files_total{product=\"FD\",channel=\"IR105\"}", "1"},
      {"tovimar_decrypted_files_total{product=\"a\\\"b\",channel=\"IR105\"}", "1"},
      {"tovimar_waiting_for_key_files", "1"},
      {"tovimar_key_indexes", "1"},
  };
  for (const Line& line : lines) {
    auto found = prom.samples.find(line.sample);
    ASSERT_NE(found, prom.samples.end()) << line.sample;
    EXPECT_EQ(found->second, line.value) << line.sample;
  }
  // A counter may only grow, which suits successes added up per channel. The files by state are a
  // gauge, because a file can leave "failed" once it is decrypted.
  EXPECT_EQ(prom.types["tovimar_decrypted_files_total"], "counter");
  EXPECT_EQ(prom.types["tovimar_files"], "gauge");
}

}  // namespace
