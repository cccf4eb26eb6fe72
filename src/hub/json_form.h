// The JSON forms in which hub values enter and leave the program: the record input, the project
// listing and the saved-record result. The command line and the assistant hub share them.
#pragma once
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "hub/project.h"
#include "hub/record.h"
#include "hub/save.h"

namespace threadle {

// One text field of a JSON object. Keys match Name without regard to letter case; Label names the
// field in refusals.
struct TextField {
  std::string_view Name;
  std::string* Value;
  std::string_view Label;
};

// Decodes the first JSON value of data as a record input: one object whose keys are Input's field
// names and whose values are strings (null leaves a field empty). Anything after that value is
// ignored. Fails with "读取 JSON: " and the decoder's message.
Result<Input> decodeInput(std::string_view data);
// The same for an object already parsed; extra names further text fields the object may carry
// beside the record fields. Refusals read as those of decodeInput.
Result<Input> inputFromJson(const nlohmann::json& object, std::span<const TextField> extra = {});
// Only the given text fields; any other key is refused.
Result<void> decodeTextFields(const nlohmann::json& object, std::span<const TextField> fields);

// The listing of the list command: objects {"Area","Project","Repo"}, null when there is none.
nlohmann::ordered_json projectsJson(const std::vector<Project>& list);
// The result of saving a record: {"id","path"}.
nlohmann::ordered_json savedJson(const Record& rec);

}  // namespace threadle
