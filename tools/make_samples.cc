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
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "fixtures.h"
#include "picture.h"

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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_samples OUTPUT_FOLDER\n");
    return 2;
  }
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
