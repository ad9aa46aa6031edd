// The two small grammars of the provisioning protocol that this server
// understands, read by hand in one pass without backtracking (and with the
// standard library alone, so that they can be fuzzed on their own):
//
//   filter       one test: white space, an attribute of ASCII letters, white
//                space, "eq" in any case, white space, a double-quoted value
//                in which a backslash escapes the next byte (not a line
//                feed), white space:
//                  ^\s*([A-Za-z]+)\s+[eE][qQ]\s+"((?:[^"\\]|\\.)*)"\s*$
//   member path  members[value eq "ID"] written exactly so, single blanks,
//                the ID not empty and without double quotes:
//                  ^members\[value eq "([^"]+)"\]$
//
// White space is blank, tab, line feed, form feed and carriage return.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace cv::api {

struct SCIMFilter {
  // "userName", "externalId" or "displayName" when the attribute is one of
  // them in any letter case; else the attribute as sent.
  std::string attribute;
  // The quoted value with \" made " and \\ made \ (other pairs kept).
  std::string value;
};

std::optional<SCIMFilter> parseSCIMFilter(std::string_view text);

// The identity ID of a member path.
std::optional<std::string> memberPathValue(std::string_view path);

}  // namespace cv::api
