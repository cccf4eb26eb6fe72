/*
 * Reads the engine's JSON answers into ordered values and typed fields. decodeFirst parses only
 * the leading value. member finds a key by comparing lower-cased names, and each typed field
 * reader builds on it: a missing or null key gives the zero value, and a value of another type
 * gives a typeError message.
 */
#include "sync/decode.h"

#include "base/unicode.h"

namespace threadle {

namespace {

// Every kind of number is reported as "number", so an integer, an unsigned value and a float all
// give the same text, e.g. "json: cannot unmarshal number into field Name of type string".
Error typeError(const Json& v, std::string_view into) {
  return fail("json: cannot unmarshal " + std::string(v.is_number() ? "number" : v.type_name()) + " into " +
              std::string(into));
}

}  // namespace

Result<Json> decodeFirst(std::string_view data) {
  Json out;
  // With exceptions allowed, a syntax error throws and reaches the catch below.
  nlohmann::detail::json_sax_dom_parser<Json> sax(out, true);
  try {
    // strict=false: the decoder stops after the first value, like a stream decoder
    Json::sax_parse(data.begin(), data.end(), &sax, nlohmann::detail::input_format_t::json, false);
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
  return out;
}

Result<void> expectRecord(const Json& v, std::string_view what) {
  if (v.is_object() || v.is_null()) return {};
  return typeError(v, what);
}

const Json* member(const Json& record, std::string_view name) {
  if (!record.is_object()) return nullptr;
  const std::string want = toLower(name);
  // The scan does not stop at the first match, so with keys "Name" then "name" the later one in
  // the object's order is returned.
  const Json* found = nullptr;
  for (auto it = record.begin(); it != record.end(); ++it)
    if (toLower(it.key()) == want) found = &it.value();
  return found;
}

Result<std::string> stringField(const Json& record, std::string_view name) {
  const Json* v = member(record, name);
  if (!v || v->is_null()) return std::string();
  if (!v->is_string()) return typeError(*v, "field " + std::string(name) + " of type string");
  return v->get<std::string>();
}

Result<int64_t> intField(const Json& record, std::string_view name) {
  const Json* v = member(record, name);
  if (!v || v->is_null()) return int64_t{0};
  // An unsigned value above INT64_MAX, such as 18446744073709551615, falls through to the type
  // error, as does a float like 1.5.
  if (v->is_number_unsigned()) {
    if (v->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(v->get<uint64_t>());
  } else if (v->is_number_integer()) {
    return v->get<int64_t>();
  }
  return typeError(*v, "field " + std::string(name) + " of type int");
}

Result<double> numberField(const Json& record, std::string_view name) {
  const Json* v = member(record, name);
  // Integers are accepted here too and are converted to double.
  if (!v || v->is_null()) return 0.0;
  if (!v->is_number()) return typeError(*v, "field " + std::string(name) + " of type float64");
  return v->get<double>();
}

Result<bool> boolField(const Json& record, std::string_view name) {
  const Json* v = member(record, name);
  if (!v || v->is_null()) return false;
  if (!v->is_boolean()) return typeError(*v, "field " + std::string(name) + " of type bool");
  return v->get<bool>();
}

}  // namespace threadle
