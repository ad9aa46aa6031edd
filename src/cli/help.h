// The command table behind the help text, shared by everything printed from
// it (the help, the man page, the shell completion) so that they cannot
// drift apart.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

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
// Whether a section lists commands (the settings sections list variables).
bool commandSection(const HelpSection& section);
// The commands an entry documents: its first word, and the second when that
// is a command word too ("project create", "lease" of "lease NAME", "run");
// an entry of alternatives ("scim token | scim disable") documents each.
std::vector<std::string> entryCommands(const HelpEntry& entry);
// Every command the help documents, each once, in the help's order.
std::vector<std::string> helpCommands();
// The flags a synopsis writes, without dashes or brackets, each once in
// order: "[--format dotenv|json] -p PROJECT" names format and p.
std::vector<std::string> synopsisFlags(std::string_view line);

// The man page cindervale(1) in roff, from the table.
std::string manPage();
// A bash completion script for the command words, subcommands and flags of
// the table.
std::string bashCompletion();
// The API's OpenAPI description (cli/openapi.cpp), as the server serves it.
Result<std::string> openAPIDescription();

}  // namespace cv::cli
