// make_samples: writes a sample set for trying the two programs:
//
//   station_key.txt                         the 12-digit station key
//   EncyptionKeyMessage_<station key>.bin   a key message of 30 keys for it
//   IMG_SAMPLE_VIS_001.lrit                 an XRIT image file whose data field is
//                                           sample.jpg encrypted under one of the keys
//   IMG_SAMPLE_IR_001.hrit                  a high-rate style image file whose data
//                                           field is sample.j2k, a JPEG 2000 codestream,
//                                           encrypted under another key of the table
//   sample.jpg, sample.j2k                  the pictures in the clear, for comparison
//
// make_samples --segment-sets FOLDER writes the segments of two whole
// images as stations receive them, each drawn here:
//
//   gk2a/IMG_FD_047_IR105_20190722_075006_<nn>.lrit   a GK-2A LRIT full disk: 10 JPEG
//                                           segments of 2200 x 220, encrypted under
//                                           entry 5 of the sample key table
//   himawari/IMG_DK01IR1_201907220800_<nnn> a HimawariCast HRIT full disk: 10 clear
//                                           segments of 2750 x 275 raw 16-bit pixels
//   EncyptionKeyMessage_<station key>.bin   the sample key message, and its key
//   EncyptionKeyMessage_<station key>.bin.dec  table
//
// make_samples --full-disks COUNT [--himawari] FOLDER writes COUNT such full
// disks (GK-2A, or HimawariCast), 10 minutes apart, for the benchmarks.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "fixtures.h"
#include "picture.h"
#include "segment_sets.h"

namespace {

constexpr size_t kLritRecord = 12;
constexpr size_t kHritRecord = 21;

bool write(const std::string& path, std::span<const uint8_t> bytes) {
  if (xrit::fixtures::writeFile(path, bytes)) return true;
  std::fprintf(stderr, "make_samples: cannot write %s\n", path.c_str());
  return false;
}

// The header records of a received image segment: structure, navigation,
// calibration, the product's name, the time stamp, the segment record and
// the key header.
xrit::fixtures::Bytes imageFile(const xrit::fixtures::KeyTableEntry& key,
                                const xrit::fixtures::Bytes& picture, std::string_view name,
                                uint8_t segment) {
  namespace f = xrit::fixtures;
  std::vector<f::Bytes> records = {
      f::imageStructureRecord(8, 192, 128, 2),
      f::imageNavigationRecord("GEOS(140.7)", 40932513, -40932513, 96, 64),
      f::textRecord(3, "$HALFTONE:=8\r\n0:=0.0\r\n255:=100.0\r\n"),
      f::textRecord(4, name),
      f::timeStampRecord(22482, 29406948),  // 2019-07-22 08:10:06.948 UTC
      f::segmentRecord(segment, 10, static_cast<uint16_t>(1 + 128 * (segment - 1))),
      f::keyHeader(key.keyIndex),
  };
  return f::makeXritFile({records, f::encrypt(picture, key.key), {}, {}});
}

// The civil date of a day counted from 1958-01-01, as YYYYMMDD.
std::string dateOf(int64_t daysSince1958) {
  // Days from 1970-01-01, then the proleptic Gregorian calendar's date.
  int64_t z = daysSince1958 - 4383 + 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t day = doy - (153 * mp + 2) / 5 + 1;
  int64_t month = mp < 10 ? mp + 3 : mp - 9;
  int64_t year = yoe + era * 400 + (month <= 2);
  char text[32];
  std::snprintf(text, sizeof text, "%04d%02d%02d", int(year), int(month), int(day));
  return text;
}

bool makeFolder(const std::string& folder) {
  std::error_code error;
  std::filesystem::create_directories(xrit::fixtures::pathFromUtf8(folder), error);
  if (!error) return true;
  std::fprintf(stderr, "make_samples: cannot make %s: %s\n", folder.c_str(),
               error.message().c_str());
  return false;
}

// The key message and the key table of the sample set, beside the segments.
bool writeKeys(const std::string& folder, const xrit::fixtures::KeyTableEntries& records) {
  const std::string stationKey(xrit::fixtures::kSampleStationKey);
  const std::string message = folder + "/EncyptionKeyMessage_" + stationKey + ".bin";
  return write(message, xrit::fixtures::makeKeyMessage(xrit::fixtures::stationKeyValue(stationKey),
                                                       records)) &&
         write(message + ".dec", xrit::fixtures::makeKeyTable(records));
}

// `count` full disks of `recipe`'s kind, each 10 minutes after the one
// before, into `folder`: the fields coded and encrypted once, the headers
// and names of each disk its own.
bool writeFullDisks(const xrit::fixtures::SegmentSetRecipe& recipe, bool himawari, int count,
                    const std::string& folder) {
  namespace f = xrit::fixtures;
  const std::vector<f::SegmentFile> set = f::makeSegmentSet(recipe);
  std::vector<f::Bytes> fields;
  for (const f::SegmentFile& segment : set) {
    fields.push_back(recipe.key ? f::encrypt(segment.field, recipe.key->key) : segment.field);
  }
  for (int disk = 0; disk < count; ++disk) {
    int64_t minutes = int64_t(recipe.millisecondsOfDay) / 60000 + 10 * int64_t(disk);
    auto days = static_cast<uint16_t>(recipe.days + minutes / 1440);
    auto ofDay = static_cast<uint32_t>((minutes % 1440) * 60000 + recipe.millisecondsOfDay % 60000);
    char clock[16];
    if (himawari) {
      std::snprintf(clock, sizeof clock, "%02u%02u", ofDay / 3600000, ofDay / 60000 % 60);
    } else {
      std::snprintf(clock, sizeof clock, "%02u%02u%02u", ofDay / 3600000, ofDay / 60000 % 60,
                    ofDay / 1000 % 60);
    }
    for (const f::SegmentFile& segment : set) {
      char number[8];
      std::snprintf(number, sizeof number, himawari ? "%03d" : "%02d", segment.number);
      std::string name =
          himawari ? "IMG_DK01IR1_" + dateOf(days) + clock + "_" + number
                   : "IMG_FD_047_IR105_" + dateOf(days) + "_" + clock + "_" + number + ".lrit";
      f::SegmentHeader header = f::segmentHeaderOf(recipe, segment.number);
      header.annotation = name;
      header.days = days;
      header.millisecondsOfDay = ofDay;
      if (!write(folder + "/" + name,
                 f::makeSegmentFile(header, fields[size_t(segment.number - 1)], std::nullopt))) {
        return false;
      }
    }
  }
  return true;
}

int usage() {
  std::fprintf(stderr,
               "usage: make_samples OUTPUT_FOLDER\n"
               "       make_samples --segment-sets OUTPUT_FOLDER\n"
               "       make_samples --full-disks COUNT [--himawari] OUTPUT_FOLDER\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "--segment-sets") {
    namespace f = xrit::fixtures;
    const std::string folder = args[1];
    const f::KeyTableEntries records = f::sampleEntries(2026);
    if (!makeFolder(folder) || !writeKeys(folder, records)) return 1;
    const f::SegmentSetRecipe gk2a = f::gk2aFullDisk(f::gk2aSampleKey());
    const f::SegmentSetRecipe himawari = f::himawariFullDisk();
    if (!makeFolder(folder + "/gk2a") || !writeFullDisks(gk2a, false, 1, folder + "/gk2a") ||
        !makeFolder(folder + "/himawari") ||
        !writeFullDisks(himawari, true, 1, folder + "/himawari")) {
      return 1;
    }
    std::printf("key table:    %s/EncyptionKeyMessage_%s.bin.dec\n", folder.c_str(),
                std::string(f::kSampleStationKey).c_str());
    std::printf("GK-2A LRIT:   %s/gk2a/ (10 encrypted JPEG segments of 2200 x 220, key index %u)\n",
                folder.c_str(), f::gk2aSampleKey().keyIndex);
    std::printf("HimawariCast: %s/himawari/ (10 clear raw segments of 2750 x 275, 16 bits)\n",
                folder.c_str());
    return 0;
  }
  if ((args.size() == 3 || args.size() == 4) && args[0] == "--full-disks") {
    namespace f = xrit::fixtures;
    const bool himawari = args.size() == 4;
    if (himawari && args[2] != "--himawari") return usage();
    char* end = nullptr;
    long count = std::strtol(args[1].c_str(), &end, 10);
    if (*end != '\0' || count < 1 || count > 100000) return usage();
    const std::string folder = args.back();
    if (!makeFolder(folder) || !writeKeys(folder, f::sampleEntries(2026))) return 1;
    const f::SegmentSetRecipe recipe =
        himawari ? f::himawariFullDisk() : f::gk2aFullDisk(f::gk2aSampleKey());
    return writeFullDisks(recipe, himawari, int(count), folder) ? 0 : 1;
  }
  if (args.size() != 1 || args[0].starts_with("--")) return usage();
  const std::string folder = argv[1];
  const std::string stationKey(xrit::fixtures::kSampleStationKey);
  const uint64_t station = xrit::fixtures::stationKeyValue(stationKey);
  const xrit::fixtures::KeyTableEntries records = xrit::fixtures::sampleEntries(2026);
  const xrit::fixtures::KeyTableEntry& lritKey = records[kLritRecord];
  const xrit::fixtures::KeyTableEntry& hritKey = records[kHritRecord];

  const xrit::fixtures::Image drawing = xrit::fixtures::drawSamplePicture();
  const xrit::fixtures::Bytes jpeg =
      xrit::fixtures::encodePicture(drawing, xrit::fixtures::PictureKind::jpeg);
  const xrit::fixtures::Bytes j2k =
      xrit::fixtures::encodePicture(drawing, xrit::fixtures::PictureKind::jpeg2000Codestream);
  if (jpeg.empty() || j2k.empty()) {
    std::fprintf(stderr, "make_samples: the codecs refused the sample picture\n");
    return 1;
  }
  const std::string keyText = stationKey + "\n";
  const std::string messagePath = folder + "/EncyptionKeyMessage_" + stationKey + ".bin";
  const std::string lritPath = folder + "/IMG_SAMPLE_VIS_001.lrit";
  const std::string hritPath = folder + "/IMG_SAMPLE_IR_001.hrit";
  if (!write(folder + "/station_key.txt",
             {reinterpret_cast<const uint8_t*>(keyText.data()), keyText.size()}) ||
      !write(messagePath, xrit::fixtures::makeKeyMessage(station, records)) ||
      !write(lritPath, imageFile(lritKey, jpeg, "IMG_SAMPLE_VIS_001.lrit", 1)) ||
      !write(hritPath, imageFile(hritKey, j2k, "IMG_SAMPLE_IR_001.hrit", 3)) ||
      !write(folder + "/sample.jpg", jpeg) || !write(folder + "/sample.j2k", j2k)) {
    return 1;
  }
  std::printf("station key:  %s\n", stationKey.c_str());
  std::printf("key message:  %s\n", messagePath.c_str());
  std::printf("XRIT files:   %s (key index %u, %zu-byte JPEG data field)\n", lritPath.c_str(),
              lritKey.keyIndex, jpeg.size());
  std::printf("              %s (key index %u, %zu-byte JPEG 2000 data field)\n", hritPath.c_str(),
              hritKey.keyIndex, j2k.size());
  std::printf("pictures:     %s/sample.jpg, %s/sample.j2k\n", folder.c_str(), folder.c_str());
  return 0;
}
