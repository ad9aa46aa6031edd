#include "cli/format.h"

namespace cv::cli {

void addFormatFlag(FlagSet& flags, std::string* target, std::string defaultValue) {
  flags.choice("format", target, std::move(defaultValue), {"table", "json"}, "output format: table or json");
}

}  // namespace cv::cli
