// The sample picture: a small colour JPEG, drawn and encoded here so that the
// samples need no picture from anywhere else.
#ifndef XRIT_TOOLS_PICTURE_H
#define XRIT_TOOLS_PICTURE_H

#include <cstdint>
#include <vector>

namespace xrit::fixtures {

// A baseline JPEG (JFIF, YCbCr 4:4:4) of a planet against black space, the
// same bytes on every run. Width and height are rounded up to multiples of 8.
std::vector<uint8_t> makeSamplePicture(int width = 192, int height = 128);

}  // namespace xrit::fixtures

#endif  // XRIT_TOOLS_PICTURE_H
