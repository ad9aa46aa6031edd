#include "cli/format.h"

#include <boost/json.hpp>

namespace cv::cli {

Result<std::string> inEnv(std::string answer, std::string_view env) {
  if (env.empty()) return answer;
  Result<boost::json::value> parsed = json::parse(answer);
  if (!parsed) return fail(parsed.error());
  if (parsed->is_null()) return answer;
  if (!parsed->is_array()) return fail(Error::internal("the server's answer is not a list"));
  auto envOf = [](const boost::json::value& item) -> const boost::json::string* {
    const boost::json::object* object = item.if_object();
    const boost::json::value* value = object != nullptr ? object->if_contains("env") : nullptr;
    return value != nullptr ? value->if_string() : nullptr;
  };
  boost::json::array kept;
  for (const boost::json::value& item : parsed->as_array())
    if (const boost::json::string* itemEnv = envOf(item); itemEnv != nullptr && *itemEnv == env) kept.push_back(item);
  return boost::json::serialize(kept);
}

void addFormatFlag(FlagSet& flags, std::string* target, std::string defaultValue) {
  flags.choice("format", target, std::move(defaultValue), {"table", "json"}, "output format: table or json");
}

}  // namespace cv::cli
