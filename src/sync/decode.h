// Reading the engine's JSON answers: the first value of a body, and record fields whose keys are
// matched without regard to letter case.
#pragma once
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/result.h"

namespace threadle {

using Json = nlohmann::ordered_json;

// The first JSON value of data; anything after it is ignored. Empty input is an error.
Result<Json> decodeFirst(std::string_view data);

// A record must be an object (null reads as an empty one); what names the record in errors.
Result<void> expectRecord(const Json& v, std::string_view what);
// The value of the key equal to name without regard to letter case (the last such key wins), or null.
const Json* member(const Json& record, std::string_view name);
// Typed fields of a record; a missing key or null gives the zero value, another type is an error.
Result<std::string> stringField(const Json& record, std::string_view name);
Result<int64_t> intField(const Json& record, std::string_view name);
Result<double> numberField(const Json& record, std::string_view name);
Result<bool> boolField(const Json& record, std::string_view name);

}  // namespace threadle
