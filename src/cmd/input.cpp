/*
 * Decodes one JSON object into an Input using a streaming SAX handler from nlohmann::json.
 * InputReader accepts only a top-level object, matches each key case-insensitively to one of
 * Input's string members, stores string values, clears the member on null and refuses every other
 * value with a message naming the field. decodeInput runs the parse without requiring the input to
 * end after that value, and prefixes the handler's message.
 */
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/unicode.h"
#include "cmd/run.h"

namespace threadle {

namespace {

using json = nlohmann::json;

// Reads exactly one JSON object of string (or null) fields; stops at the end of the first value.
class InputReader : public nlohmann::json_sax<json> {
 public:
  explicit InputReader(Input& in) : in_(in) {}
  std::string error;

  bool null() override { return scalar(nullptr, "null"); }
  bool boolean(bool) override { return scalar(nullptr, "bool"); }
  bool number_integer(number_integer_t) override { return scalar(nullptr, "number"); }
  bool number_unsigned(number_unsigned_t) override { return scalar(nullptr, "number"); }
  bool number_float(number_float_t, const string_t&) override { return scalar(nullptr, "number"); }
  bool string(string_t& v) override { return scalar(&v, "string"); }
  bool binary(binary_t&) override { return scalar(nullptr, "binary"); }
  // Only the outermost object is accepted; a nested one is refused as a type error.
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
  // Arrays are refused at any depth.
  bool start_array(std::size_t) override { return typeError("array"); }
  bool end_array() override { return true; }
  bool key(string_t& k) override {
    // Cleared first so a failed lookup never leaves the previous key's member selected.
    field_ = nullptr;
    // "title" and "TITLE" both reach Title; fieldName_ keeps the canonical spelling for messages.
    std::string lower = toLower(k);
    struct F {
      const char* name;
      std::string Input::*member;
    };
    static const F fields[] = {{"Kind", &Input::Kind},       {"Title", &Input::Title},   {"Details", &Input::Details},
                               {"Excluded", &Input::Excluded}, {"Next", &Input::Next},     {"Sources", &Input::Sources},
                               {"Creds", &Input::Creds},     {"Due", &Input::Due},       {"Parent", &Input::Parent}};
    for (const auto& f : fields)
      if (toLower(f.name) == lower) {
        field_ = &(in_.*f.member);
        fieldName_ = f.name;
      }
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
  bool scalar(std::string* v, const char* type) {
    // A bare top-level value, e.g. "x", yields "cannot unmarshal string into the record input
    // object".
    if (depth_ == 0) return typeError(type);
    // field_ is set here, since a value inside an object always follows a key and an unknown key
    // already stopped the parse.
    if (v) *field_ = *v;
    else if (std::string(type) == "null") field_->clear();
    else return typeError(type);
    return true;
  }
  bool typeError(const char* type) {
    error = std::string("json: cannot unmarshal ") + type +
            (depth_ == 0 ? " into the record input object" : " into field Input." + fieldName_ + " of type string");
    return false;
  }
  Input& in_;
  int depth_ = 0;
  std::string* field_ = nullptr;
  std::string fieldName_;
};

}  // namespace

Result<Input> decodeInput(std::string_view data) {
  Input in;
  InputReader reader(in);
  // strict set to false stops after the first complete value, so trailing text is not checked.
  bool ok = json::sax_parse(data.begin(), data.end(), &reader, nlohmann::detail::input_format_t::json, false);
  // "invalid JSON" is used only when the parse failed without the handler recording a message.
  if (!ok) return fail("读取 JSON: " + (reader.error.empty() ? std::string("invalid JSON") : reader.error));
  return in;
}

}  // namespace threadle
