// The operating system's cryptographic random source. A failure to read it
// is not an error a caller can handle: the process stops.
#pragma once

#include <cstdint>
#include <span>

namespace cv::crypto {

void randomFill(std::span<uint8_t> out);

}  // namespace cv::crypto
