// Reading front matter with yaml-cpp; the writer side is yamlScalar in record.h.
#pragma once
#include <yaml-cpp/yaml.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace threadle {

// One key of a front matter read by simpleMapping: a text, a list of texts, or nothing (null).
struct SimpleValue {
  std::string_view key;
  enum class Shape { Null, Text, List } shape = Shape::Null;
  std::vector<std::string> texts;  // one for a Text
};
// The front matter in the shape the program writes it (one key per line at the left edge, each with a
// plain or double-quoted text, or with an indented list of them), read without a YAML parser; every
// key once. nullopt for anything else, left to yamlMapping: where it answers, yaml-cpp reads the same.
std::optional<std::vector<SimpleValue>> simpleMapping(std::string_view text);
// Parses a front matter; an empty or null document is an empty mapping, anything but a mapping fails.
Result<YAML::Node> yamlMapping(std::string_view text);
// The text of key (the last one when given twice): empty when missing or null; a list or mapping fails.
Result<std::string> yamlText(const YAML::Node& map, const char* key);
// The texts of a list under key: empty when missing or null; a mapping or nested list fails.
Result<std::vector<std::string>> yamlTexts(const YAML::Node& map, const char* key);

}  // namespace threadle
