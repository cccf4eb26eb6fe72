// Reading front matter with yaml-cpp; the writer side is yamlScalar in record.h.
#pragma once
#include <yaml-cpp/yaml.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace threadle {

// Parses a front matter; an empty or null document is an empty mapping, anything but a mapping fails.
Result<YAML::Node> yamlMapping(std::string_view text);
// The text of key (the last one when given twice): empty when missing or null; a list or mapping fails.
Result<std::string> yamlText(const YAML::Node& map, const char* key);
// The texts of a list under key: empty when missing or null; a mapping or nested list fails.
Result<std::vector<std::string>> yamlTexts(const YAML::Node& map, const char* key);

}  // namespace threadle
