// make_samples: writes a sample set for trying the two programs:
//
//   station_key.txt                         the 12-digit station key
//   EncyptionKeyMessage_<station key>.bin   a key message of 30 keys for it
//   IMG_SAMPLE_VIS_001.lrit                 an XRIT image file whose data field is
//                                           sample.jpg encrypted under one of the keys
//   sample.jpg                              the picture in the clear, for comparison
#include <cstdio>
#include <string>

#include "fixtures.h"
#include "picture.h"

namespace {

constexpr size_t kSampleRecord = 12;

bool write(const std::string& path, std::span<const uint8_t> bytes) {
  if (xrit::fixtures::writeFile(path, bytes)) return true;
  std::fprintf(stderr, "make_samples: cannot write %s\n", path.c_str());
  return false;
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
  const xrit::fixtures::KeyRecords records = xrit::fixtures::sampleRecords(2026);
  const xrit::fixtures::KeyRecord& key = records[kSampleRecord];

  const xrit::fixtures::Bytes picture = xrit::fixtures::makeSamplePicture();
  xrit::fixtures::XritLayout image{xrit::fixtures::standardRecords(key.keyIndex),
                                   xrit::fixtures::encrypt(picture, key.key),
                                   {},
                                   {}};
  const std::string keyText = stationKey + "\n";
  const std::string messagePath = folder + "/EncyptionKeyMessage_" + stationKey + ".bin";
  const std::string imagePath = folder + "/IMG_SAMPLE_VIS_001.lrit";
  if (!write(folder + "/station_key.txt",
             {reinterpret_cast<const uint8_t*>(keyText.data()), keyText.size()}) ||
      !write(messagePath, xrit::fixtures::makeKeyMessage(station, records)) ||
      !write(imagePath, xrit::fixtures::makeXritFile(image)) ||
      !write(folder + "/sample.jpg", picture)) {
    return 1;
  }
  std::printf("station key:  %s\n", stationKey.c_str());
  std::printf("key message:  %s\n", messagePath.c_str());
  std::printf("XRIT file:    %s (key index %u, %zu-byte JPEG data field)\n", imagePath.c_str(),
              key.keyIndex, picture.size());
  std::printf("picture:      %s/sample.jpg\n", folder.c_str());
  return 0;
}
