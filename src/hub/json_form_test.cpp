/*
 * Checks that both decoding paths give identical inputs and identical refusals, that extra fields
 * sit beside the record's own, and the shape of the project listing.
 */
#include "hub/json_form.h"

#include <gtest/gtest.h>

namespace threadle {
namespace {

// Joins the nine fields with | in the order Kind, Title, Details, Excluded, Next, Sources, Creds,
// Due, Parent, so "||d||||||" means only Details was set. A failed result prints its message
// instead.
std::string show(const Result<Input>& r) {
  if (!r) return "error " + r.error().message;
  return r->Kind + "|" + r->Title + "|" + r->Details + "|" + r->Excluded + "|" + r->Next + "|" + r->Sources + "|" +
         r->Creds + "|" + r->Due + "|" + r->Parent;
}

// A record input reads the same from the command line's text and from an object parsed elsewhere
// (the assistant's tool arguments), refusals included.
TEST(JsonForm, ParsedObjectsDecodeAsTheCommandLineInput) {
  // The keys mix cases (TITLE, kind) to exercise the case-insensitive match, and null is expected
  // to leave a field empty.
  struct Case {
    std::string json, want;
  } cases[] = {
      {R"({"kind":"end","TITLE":"t","details":"d","Next":"n","sources":"a.md","creds":"env:X","due":"2025-01-01",)"
       R"("parent":"p","excluded":"e"})",
       "end|t|d|e|n|a.md|env:X|2025-01-01|p"},
      {R"({"Title":null,"Details":"d"})", "||d||||||"},
      {R"({})", "||||||||"},
      {R"({"Title":"t","Repo":"x"})", R"(error 读取 JSON: json: unknown field "Repo")"},
      {R"({"Title":1})", "error 读取 JSON: json: cannot unmarshal number into field Input.Title of type string"},
      {R"({"Title":1.5})", "error 读取 JSON: json: cannot unmarshal number into field Input.Title of type string"},
      {R"({"Details":true})", "error 读取 JSON: json: cannot unmarshal bool into field Input.Details of type string"},
      {R"({"Next":{"a":"b"}})", "error 读取 JSON: json: cannot unmarshal object into field Input.Next of type string"},
      {R"({"Due":["x"]})", "error 读取 JSON: json: cannot unmarshal array into field Input.Due of type string"},
      {R"(["x"])", "error 读取 JSON: json: cannot unmarshal array into the record input object"},
  };
  // Each case goes through the text parser and through a value parsed here; both must match the
  // same expected string.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(show(decodeInput(c.json)), c.want);
    EXPECT_EQ(show(inputFromJson(nlohmann::json::parse(c.json))), c.want);
  }
}

TEST(JsonForm, ExtraFieldsBesideTheRecord) {
  std::string area, project;
  const TextField extra[] = {{"area", &area, "area"}, {"project", &project, "project"}};
  // "Area" reaches the extra field named area because key matching ignores case.
  auto in = inputFromJson(nlohmann::json::parse(R"({"Area":"个人","project":"报告","title":"t"})"), extra);
  ASSERT_TRUE(in) << in.error().message;
  EXPECT_EQ(area, "个人");
  EXPECT_EQ(project, "报告");
  EXPECT_EQ(in->Title, "t");
  // A type error names an extra field by its own label, area, rather than an Input label.
  auto bad = inputFromJson(nlohmann::json::parse(R"({"area":7})"), extra);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "读取 JSON: json: cannot unmarshal number into field area of type string");
  // With no fields at all, every key is unknown, even one the record input would take.
  auto none = decodeTextFields(nlohmann::json::parse(R"({"title":"t"})"), {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, R"(读取 JSON: json: unknown field "title")");
}

TEST(JsonForm, ProjectListing) {
  // An empty list yields null, not an empty array.
  EXPECT_EQ(projectsJson({}).dump(), "null");
  EXPECT_EQ(projectsJson({Project{{"个人", "a"}, ""}, Project{{"工作", "b"}, "code/b"}}).dump(),
            R"([{"Area":"个人","Project":"a","Repo":""},{"Area":"工作","Project":"b","Repo":"code/b"}])");
}

}  // namespace
}  // namespace threadle
