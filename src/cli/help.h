// The command table behind the help text, shared by everything printed from
// it (the help, the man page, the shell completion) so that they cannot
// drift apart.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace cv::cli {

struct HelpEntry {
  std::vector<std::string_view> synopsis;  // first line, then continuation lines
  std::string_view description;
  std::vector<std::string_view> notes = {};
};

struct HelpSection {
  std::string_view heading;
  std::vector<HelpEntry> entries;
};

const std::vector<HelpSection>& helpSections();

// The man page cindervale(1) in roff, from the table.
std::string manPage();
// A bash completion script for the command words, subcommands and flags of
// the table.
std::string bashCompletion();

}  // namespace cv::cli
