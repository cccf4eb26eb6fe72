/*
 * Reads JSON objects of string values into named text fields, and builds the JSON for the project
 * listing and for a saved record. One SAX reader does all decoding. decodeInput lets nlohmann's
 * parser drive it over raw text, while inputFromJson and decodeTextFields walk an already parsed
 * value through feed, so both paths give the same values and refusals. Each field entry points at
 * a string the reader fills, so that string must outlive the reader.
 */
#include "hub/json_form.h"

#include "base/json.h"
#include "base/unicode.h"

namespace threadle {

namespace {

using json = nlohmann::json;

// Fills named text fields from one JSON object of string (or null) values; stops at the end of the
// first value. Driven either by the parser or by a walk over an object already parsed.
class FieldReader : public nlohmann::json_sax<json> {
 public:
  // Every key is checked against all of fields_ with no early exit, so when two entries share a
  // name the later one wins.
  explicit FieldReader(std::vector<TextField> fields) : fields_(std::move(fields)) {}
  // Stays empty until an event fails; decodeError reads it afterwards.
  std::string error;

  bool null() override { return scalar(nullptr, "null"); }
  bool boolean(bool) override { return scalar(nullptr, "bool"); }
  bool number_integer(number_integer_t) override { return scalar(nullptr, "number"); }
  bool number_unsigned(number_unsigned_t) override { return scalar(nullptr, "number"); }
  bool number_float(number_float_t, const string_t&) override { return scalar(nullptr, "number"); }
  bool string(string_t& v) override { return scalar(&v, "string"); }
  bool binary(binary_t&) override { return scalar(nullptr, "binary"); }
  // Only the outermost object is accepted, moving depth_ from 0 to 1. An object met as a field
  // value is refused with that field's label.
  bool start_object(std::size_t) override {
    if (depth_ == 0) {
      ++depth_;
      return true;
    }
    return typeError("object");
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  // Arrays are refused wherever they appear, whether as the top value or as a field value.
  bool start_array(std::size_t) override { return typeError("array"); }
  bool end_array() override { return true; }
  // Both k and each field name are lowercased before comparing, so "TITLE" fills Title. field_ and
  // label_ then tell the following value event where to write and what to call the field in an
  // error.
  bool key(string_t& k) override {
    field_ = nullptr;
    std::string lower = toLower(k);
    for (const auto& f : fields_)
      if (toLower(f.Name) == lower) {
        field_ = f.Value;
        label_ = f.Label;
      }
    // An unmatched key stops decoding before its value is looked at.
    if (!field_) {
      error = "json: unknown field \"" + excerpt(k) + "\"";
      return false;
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error = jsonErrorMessage(ex.what());
    return false;
  }

 private:
  // Every scalar event arrives here. At depth 0 any scalar is refused as the top-level value.
  // Inside the object, field_ was set by the preceding key(), which returns false rather than
  // leave it null. A string is copied in, null clears the field, and any other type is refused.
  bool scalar(std::string* v, const char* type) {
    if (depth_ == 0) return typeError(type);
    if (v)
      *field_ = *v;
    else if (std::string(type) == "null")
      field_->clear();
    else
      return typeError(type);
    return true;
  }
  bool typeError(const char* type) {
    // For example, {"Title":1} gives "json: cannot unmarshal number into field Input.Title of type
    // string". At depth 0 the object wording is used and label_ is ignored.
    error = std::string("json: cannot unmarshal ") + type +
            (depth_ == 0 ? " into the record input object" : " into field " + std::string(label_) + " of type string");
    return false;
  }
  std::vector<TextField> fields_;
  int depth_ = 0;
  std::string* field_ = nullptr;
  std::string_view label_;
};

// Each Value points into in. The labels are printed verbatim in type errors, for example
// Input.Due.
std::vector<TextField> inputFields(Input& in) {
  return {{"Kind", &in.Kind, "Input.Kind"},          {"Title", &in.Title, "Input.Title"},
          {"Details", &in.Details, "Input.Details"}, {"Excluded", &in.Excluded, "Input.Excluded"},
          {"Next", &in.Next, "Input.Next"},          {"Sources", &in.Sources, "Input.Sources"},
          {"Creds", &in.Creds, "Input.Creds"},       {"Due", &in.Due, "Input.Due"},
          {"Parent", &in.Parent, "Input.Parent"}};
}

// Hands a parsed value to the reader as the parser would have: one object level only.
bool feed(FieldReader& r, const json& v) {
  // The events follow the parser's order: start_object, then key and value for each member, then
  // end_object. A false from any event ends the walk at once.
  switch (v.type()) {
    case json::value_t::object:
      if (!r.start_object(v.size())) return false;
      for (const auto& [k, item] : v.items()) {
        // key() takes a non-const string, so the item's key is copied first.
        std::string key = k;
        if (!r.key(key) || !feed(r, item)) return false;
      }
      return r.end_object();
    // Only start_array is sent; the reader refuses it, so the elements are not walked.
    case json::value_t::array:
      return r.start_array(v.size());
    case json::value_t::string: {
      std::string s = v.get<std::string>();
      return r.string(s);
    }
    case json::value_t::boolean:
      return r.boolean(v.get<bool>());
    case json::value_t::number_integer:
      return r.number_integer(v.get<json::number_integer_t>());
    case json::value_t::number_unsigned:
      return r.number_unsigned(v.get<json::number_unsigned_t>());
    case json::value_t::number_float:
      return r.number_float(v.get<json::number_float_t>(), "");
    case json::value_t::binary: {
      json::binary_t b = v.get_binary();
      return r.binary(b);
    }
    // Null and the discarded marker both become the null event.
    case json::value_t::null:
    case json::value_t::discarded:
      break;
  }
  return r.null();
}

Error decodeError(const FieldReader& r) {
  // Falls back to "invalid JSON" when the reader recorded no message, so a refusal always carries
  // some text after the prefix.
  return Error{ErrorKind::Other, "读取 JSON: " + (r.error.empty() ? std::string("invalid JSON") : r.error)};
}

}  // namespace

Result<Input> decodeInput(std::string_view data) {
  Input in;
  FieldReader reader(inputFields(in));
  // strict is false, so text after the first complete value is not checked.
  bool ok = json::sax_parse(data.begin(), data.end(), &reader, nlohmann::detail::input_format_t::json, false);
  if (!ok) return decodeError(reader);
  return in;
}

Result<Input> inputFromJson(const nlohmann::json& object, std::span<const TextField> extra) {
  Input in;
  auto fields = inputFields(in);
  fields.insert(fields.end(), extra.begin(), extra.end());
  FieldReader reader(std::move(fields));
  if (!feed(reader, object)) return decodeError(reader);
  return in;
}

Result<void> decodeTextFields(const nlohmann::json& object, std::span<const TextField> fields) {
  FieldReader reader(std::vector<TextField>(fields.begin(), fields.end()));
  if (!feed(reader, object)) return decodeError(reader);
  return {};
}

nlohmann::ordered_json projectsJson(const std::vector<Project>& list) {
  // Starting from null makes an empty list serialise as null. The first push_back turns j into an
  // array.
  nlohmann::ordered_json j = nullptr;
  for (const auto& p : list) {
    nlohmann::ordered_json e;
    e["Area"] = p.Key.Area;
    e["Project"] = p.Key.Project;
    e["Repo"] = p.Repo;
    j.push_back(e);
  }
  return j;
}

nlohmann::ordered_json savedJson(const Record& rec) {
  // ordered_json keeps insertion order, so "id" always precedes "path".
  nlohmann::ordered_json j;
  j["id"] = rec.ID;
  j["path"] = rec.Path;
  return j;
}

}  // namespace threadle
