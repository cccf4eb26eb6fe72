/*
 * Tests the record layer against yaml-cpp and a temporary hub. The first tests cover how the
 * writer quotes scalars, how the small front-matter reader answers or declines, how documents are
 * written and parsed, and the body helpers and kind table. The Records fixture creates the project
 * folder 个人/项目/p inside a TempDir and writes documents with writeDoc(metaYaml(...)). The remaining
 * tests check three readers against that folder. records() returns a strict list, listRecords()
 * returns the good records plus a list of FileProblem entries, and readRecord() reads a single
 * file. Together they pin down sort order, which files are skipped, the size limit and the exact
 * error texts.
 */
#include "hub/record.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <random>

#include "hub/registry.h"
#include "hub/yaml.h"
#include "testing.h"

namespace threadle {
namespace {

using testing::fsPath;
using testing::makeFifo;
using testing::TempDir;
using testing::writeFile;

// Dereferences the parse result without checking it, so only literals known to be valid RFC 3339
// may be passed.
Instant at(const char* rfc3339) {
  return *parseRFC3339(rfc3339);
}

// Each case states whether yamlScalar must return the text unchanged (plain) or quote it. In both
// cases yaml-cpp must read back the exact original text, as a mapping value and as a list item,
// and parseDoc must read it back through Meta.
TEST(YamlScalar, RoundTripsThroughYamlCppAndOurReader) {
  struct Case {
    std::string text;
    bool plain;
  };
  // The non-plain cases are texts that YAML would read as something else. These include booleans
  // and null words, numbers in any base, dates and times, and text with a leading indicator
  // character. Texts with surrounding or full-width spaces, control or line-separator characters,
  // a byte-order mark or an empty value are also quoted. A 40-digit run must be quoted, while 40
  // hex characters that include letters stay plain.
  const Case cases[] = {
      {"周报", true},
      {"Fix the build", true},
      {"https://example.com/a?b=c#d", true},
      {"20261210T155730Z-0123456789abcdef", true},
      {"0123456789abcdef0123456789abcdef01234567", true},
      {"a:b", true},
      {"a#b", true},
      {"a-b", true},
      {"v1.2", true},
      {"3D 打印", true},
      {"it's \"fine\"", true},
      {"a\\b", true},
      {"中文 · 标题", true},
      {"yes", false},
      {"no", false},
      {"on", false},
      {"off", false},
      {"Y", false},
      {"n", false},
      {"True", false},
      {"FALSE", false},
      {"null", false},
      {"Null", false},
      {"~", false},
      {"123", false},
      {"-12", false},
      {"+1", false},
      {"1_000", false},
      {"1e3", false},
      {"1.5", false},
      {".5", false},
      {"1.2.3", false},
      {"0x1F", false},
      {"0o17", false},
      {"0b101", false},
      {"017", false},
      {"12:30", false},
      {".inf", false},
      {"-.Inf", false},
      {".NaN", false},
      {"2027-01-15", false},
      {"2027-1-5", false},
      {"2026-12-10T15:57:30Z", false},
      {"2026-12-10 15:57:30.5 +08:00", false},
      {"1234567890123456789012345678901234567890", false},
      {"<<", false},
      {"=", false},
      {"- x", false},
      {"-x", false},
      {"a: b", false},
      {"a:", false},
      {"a #b", false},
      {" lead", false},
      {"trail ", false},
      {"\u3000全角空格", false},
      {"", false},
      {":x", false},
      {"?x", false},
      {"{a}", false},
      {"[a]", false},
      {",a", false},
      {"#x", false},
      {"&a", false},
      {"*a", false},
      {"!x", false},
      {"|", false},
      {">", false},
      {"%x", false},
      {"@x", false},
      {"`x", false},
      {"'q'", false},
      {"\"q\"", false},
      {"a\tb", false},
      {"line\nbreak", false},
      {"cr\rlf", false},
      {std::string("nul\0x", 5), false},
      {"bell\x07", false},
      {"del\x7f", false},
      {"nel\u0085x", false},
      {"ls\u2028x", false},
      {"\ufeffbom", false},
      {"back\\slash \"and\" quote\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string scalar = yamlScalar(c.text);
    // A scalar is plain exactly when the writer returned the text byte for byte.
    EXPECT_EQ(scalar == c.text, c.plain) << scalar;
    // Any text that needs quoting must come out as a double-quoted scalar, never single-quoted or
    // block style.
    if (!c.plain) {
      EXPECT_EQ(scalar.front(), '"');
      EXPECT_EQ(scalar.back(), '"');
    }
    YAML::Node n = YAML::Load("title: " + scalar + "\n");
    ASSERT_TRUE(n["title"].IsScalar()) << scalar;
    EXPECT_EQ(n["title"].Scalar(), c.text);
    // the same text as a list item
    YAML::Node l = YAML::Load("sources:\n    - " + scalar + "\n");
    ASSERT_TRUE(l["sources"][0].IsScalar());
    EXPECT_EQ(l["sources"][0].Scalar(), c.text);

    // The round trip through Meta exercises both the title writer and the sources list writer on
    // the same text.
    Meta m;
    m.ID = "20261210T155730Z-0123456789abcdef";
    m.Kind = "capture";
    m.Title = c.text;
    m.Sources = {c.text};
    Meta back;
    auto body = parseDoc(writeDoc(metaYaml(m), "x"), back);
    ASSERT_TRUE(body) << body.error().message;
    EXPECT_EQ(back.Title, c.text);
    ASSERT_EQ(back.Sources.size(), 1u);
    EXPECT_EQ(back.Sources[0], c.text);
  }
}

// Where simpleMapping answers, yaml-cpp must read the same keys with the same texts.
void expectSameAsYamlCpp(const std::string& text, const std::vector<SimpleValue>& simple) {
  // The same text is parsed by yaml-cpp. The key counts must match, so simpleMapping may neither
  // drop nor invent keys.
  auto map = yamlMapping(text);
  ASSERT_TRUE(map) << map.error().message;
  EXPECT_EQ(map->size(), simple.size());
  for (const auto& v : simple) {
    std::string key(v.key);
    SCOPED_TRACE(key);
    switch (v.shape) {
      // A key with nothing after it must read as the empty text and as the empty list, whichever
      // way the caller asks.
      case SimpleValue::Shape::Null: {
        auto t = yamlText(*map, key.c_str());
        auto l = yamlTexts(*map, key.c_str());
        ASSERT_TRUE(t && l);
        EXPECT_EQ(*t, "");
        EXPECT_TRUE(l->empty());
        break;
      }
      case SimpleValue::Shape::Text: {
        auto t = yamlText(*map, key.c_str());
        ASSERT_TRUE(t) << t.error().message;
        // A text value from simpleMapping always carries exactly one string.
        ASSERT_EQ(v.texts.size(), 1u);
        EXPECT_EQ(*t, v.texts[0]);
        break;
      }
      case SimpleValue::Shape::List: {
        auto l = yamlTexts(*map, key.c_str());
        ASSERT_TRUE(l) << l.error().message;
        EXPECT_EQ(*l, v.texts);
        break;
      }
    }
  }
}

TEST(SimpleMapping, ReadsTheWritersShapesAsYamlCppDoes) {
  // Every text here must be answered by simpleMapping. The empty text gives an empty mapping, and
  // "decision:" followed by another key gives a Null value. Escapes limited to backslash, quote,
  // n, t and r are accepted. Lists may be indented by four spaces or by two.
  const std::string answered[] = {
      "",
      "id: 20261210T155730Z-0123456789abcdef\nkind: capture\ncreated: 2026-12-10T15:57:30Z\ntitle: 第 1 条",
      "title: \"yes\"\nreview_on: \"2027-01-15\"",
      "title: \"a \\\"q\\\" \\\\ b\\nc\\td\\re\"",
      "title: \"\"",
      "title: it's \"fine\" a:b a#b",
      "sources:\n    - 资料/来源-1.md\n    - https://example.com/doc/1\ncredentials:\n    - env:TOKEN",
      "sources:\n  - a\n  - \"- b\"",
      "decision:\ntitle: x",
      "other: anything plain\nrepo: \"\"",
  };
  for (const auto& text : answered) {
    SCOPED_TRACE(text);
    auto simple = simpleMapping(text);
    ASSERT_TRUE(simple);
    expectSameAsYamlCpp(text, *simple);
  }
  // Left to yaml-cpp: whatever the reader would have to know more YAML for.
  const std::string declined[] = {
      "title: null",
      "title: ~",
      "title: a #comment",
      "title: 'single'",
      "title: - x",
      "title: a: b",
      "title: trail ",
      "title:  two",
      "title: \"\\x41\"",
      "title: \"\\u00e9\"",
      "title: \"open",
      "title: [a]",
      "title: {a: b}",
      "title: &a x",
      "title: *a",
      "title: |\n  block",
      "title: a\n  more",
      "# comment\nid: x",
      "id: x\n\nkind: y",
      "id: x\nid: y",
      "\"id\": x",
      "id : x",
      "id:x",
      "title: a\tb",
      "title: \u2028",
      "sources:\n- a",
      "sources:\n    -",
      "sources:\n    - a\n      - b",
      "title: \xff",
      "sources:\n    - a\n  - b",
      "---\nid: x",
      "title: a\n",
  };
  for (const auto& text : declined) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(simpleMapping(text));
  }
}

// Random front matter checks that whenever simpleMapping answers, yaml-cpp reads the same thing.
TEST(SimpleMapping, AgreesWithYamlCppOnRandomFrontMatter) {
  const std::vector<std::string> pieces = {
      "a",        "周",     " ",    ": ", " #", "#", "\"", "\\", "\\n", "'", "-",    "- ",     "~",    "null", "\n",
      "\n    - ", "\n  - ", "\n  ", "\t", "k",  ":", "[",  "{",  ",",   "é", "x: y", "\u2028", "\\\"", "0x1",
  };
  // The fixed seed makes every run produce the same 20000 texts, so a failure can be reproduced.
  std::mt19937 rng(7);
  int answered = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    int lines = 1 + static_cast<int>(rng() % 3);
    for (int l = 0; l < lines; ++l) {
      if (l > 0) text += "\n";
      // Keys come only from a, b and c, so repeated keys often occur within a text of up to three
      // lines.
      text += std::string(1, static_cast<char>('a' + rng() % 3)) + ":";
      // About one line in four has no space after the colon, a form that must be declined.
      if (rng() % 4 != 0) text += " ";
      int n = static_cast<int>(rng() % 5);
      for (int p = 0; p < n; ++p) text += pieces[rng() % pieces.size()];
    }
    auto simple = simpleMapping(text);
    // Declined texts are skipped; only texts that simpleMapping answered are compared.
    if (!simple) continue;
    ++answered;
    SCOPED_TRACE(text);
    ASSERT_NO_FATAL_FAILURE(expectSameAsYamlCpp(text, *simple));
  }
  // Without this floor, a reader that declined almost everything would pass the comparison without
  // testing anything.
  EXPECT_GT(answered, 1000);
}

// parseMeta, which reads only the front matter, must give the same Meta as a full parseDoc, for
// both an LF document and a hand-built CRLF one.
TEST(RecordDoc, FrontMatterOnlyReadsTheSameMeta) {
  Meta m;
  m.ID = "20261210T155730Z-0123456789abcdef";
  m.Kind = "decide";
  m.Created = at("2026-12-10T15:57:30.25Z");
  m.Title = "选择 Redis: 集群";
  m.Sources = {"资料/a.md", "yes"};
  m.Due = "2027-01-15";
  // The second document is built by hand with CRLF line ends and a blank CRLF line before the
  // body.
  const std::string docs[] = {writeDoc(metaYaml(m), "# body"), "---\r\n" + metaYaml(m) + "---\r\n\r\n# body\r\n"};
  for (const auto& doc : docs) {
    Meta full, front;
    auto body = parseDoc(doc, full);
    ASSERT_TRUE(body);
    EXPECT_EQ(*body, "# body");
    ASSERT_TRUE(parseMeta(doc, front));
    // Comparing the serialized forms checks every written field at once.
    EXPECT_EQ(metaYaml(front), metaYaml(full));
    EXPECT_EQ(metaYaml(front), metaYaml(m));
  }
  Meta none;
  // Text with no opening line of dashes is rejected by parseMeta with the missing-metadata
  // message.
  auto bad = parseMeta("# no front matter\n", none);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "记录缺少元数据");
}

// The invalid byte 0xFF forces quoting and is written as the escaped replacement character U+FFFD,
// which yaml-cpp decodes back to U+FFFD.
TEST(YamlScalar, StrayByteBecomesReplacementCharacter) {
  std::string scalar = yamlScalar("a\xff");
  EXPECT_EQ(scalar, "\"a\\uFFFD\"");
  EXPECT_EQ(YAML::Load("k: " + scalar)["k"].Scalar(), "a\uFFFD");
}

TEST(RecordDoc, ExactBytes) {
  Meta full{.ID = "20261210T155730Z-0123456789abcdef",
            .Kind = "decide",
            .Created = at("2026-12-10T15:57:30.123450000Z"),
            .Title = "选型: 数据库",
            .Sources = {"https://example.com/a", "repo:docs/x.md"},
            .Asset = "附件/0123456789abcdef-a b.pdf",
            .SHA = "0123456789abcdef0123456789abcdef0123abcd",
            .Creds = {"env:TOKEN", "op://库/项目/字段"},
            .Due = "2027-01-15",
            .Parent = "20261201T000000Z-fedcba9876543210"};
  // The expected bytes fix the key order and the YAML key names: Asset is written as attachment,
  // SHA as git_commit, Creds as credentials, Due as review_on and Parent as decision. List items
  // are indented four spaces. The fraction .123450000 loses its trailing zeros to become .12345. A
  // title containing ": " and the date-like review_on are quoted. The body is trimmed at both
  // ends, followed by a single newline, and separated from the closing dashes by one blank line.
  EXPECT_EQ(writeDoc(metaYaml(full), "\n  # 选型: 数据库\n\n## 记录\n\nPostgres \n\n"),
            "---\n"
            "id: 20261210T155730Z-0123456789abcdef\n"
            "kind: decide\n"
            "created: 2026-12-10T15:57:30.12345Z\n"
            "title: \"选型: 数据库\"\n"
            "sources:\n"
            "    - https://example.com/a\n"
            "    - repo:docs/x.md\n"
            "attachment: 附件/0123456789abcdef-a b.pdf\n"
            "git_commit: 0123456789abcdef0123456789abcdef0123abcd\n"
            "credentials:\n"
            "    - env:TOKEN\n"
            "    - op://库/项目/字段\n"
            "review_on: \"2027-01-15\"\n"
            "decision: 20261201T000000Z-fedcba9876543210\n"
            "---\n"
            "\n"
            "# 选型: 数据库\n\n## 记录\n\nPostgres\n");

  // optional fields left out; a whole second has no fraction
  Meta bare;
  bare.ID = "20261210T155730Z-0123456789abcdef";
  bare.Kind = "end";
  bare.Created = at("2026-12-10T15:57:30Z");
  bare.Title = "交接";
  // Empty optional fields write no line at all, and a whole-second time has no fraction.
  EXPECT_EQ(metaYaml(bare),
            "id: 20261210T155730Z-0123456789abcdef\nkind: end\ncreated: 2026-12-10T15:57:30Z\ntitle: 交接\n");

  Meta back;
  // Every field must survive the round trip, including the Created fraction and both lists.
  auto body = parseDoc(writeDoc(metaYaml(full), "# 选型"), back);
  ASSERT_TRUE(body);
  EXPECT_EQ(back.ID, full.ID);
  EXPECT_EQ(back.Kind, full.Kind);
  EXPECT_EQ(back.Created, full.Created);
  EXPECT_EQ(back.Title, full.Title);
  EXPECT_EQ(back.Sources, full.Sources);
  EXPECT_EQ(back.Asset, full.Asset);
  EXPECT_EQ(back.SHA, full.SHA);
  EXPECT_EQ(back.Creds, full.Creds);
  EXPECT_EQ(back.Due, full.Due);
  EXPECT_EQ(back.Parent, full.Parent);
}

TEST(RecordDoc, ParseDoc) {
  const std::string doc =
      "---\nid: 20261210T155730Z-0123456789abcdef\nkind: end\ncreated: 2026-12-10T15:57:30.5Z\ntitle: t\n"
      "sources:\n    - a.md\n---\n\n# t\n\nline one\n";
  Meta lf;
  auto lfBody = parseDoc(doc, lf);
  ASSERT_TRUE(lfBody);
  // The returned body has no leading blank line and no trailing newline.
  EXPECT_EQ(*lfBody, "# t\n\nline one");

  std::string crlf;
  // Replaces every LF with CRLF, including inside the front matter.
  for (char c : doc) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  Meta m;
  auto crlfBody = parseDoc(crlf, m);
  ASSERT_TRUE(crlfBody);
  EXPECT_EQ(*crlfBody, *lfBody);
  EXPECT_EQ(m.Title, "t");
  EXPECT_EQ(m.Sources, std::vector<std::string>{"a.md"});
  EXPECT_EQ(m.Created, lf.Created);

  // a byte-order mark first, as Notepad writes it, with either line end
  for (const std::string& text : {"\xef\xbb\xbf" + doc, "\xef\xbb\xbf" + crlf}) {
    // One byte-order mark before the opening dashes is skipped, with either line ending.
    Meta bom;
    auto bomBody = parseDoc(text, bom);
    ASSERT_TRUE(bomBody) << bomBody.error().message;
    EXPECT_EQ(*bomBody, *lfBody);
    EXPECT_EQ(bom.ID, "20261210T155730Z-0123456789abcdef");
    EXPECT_EQ(bom.Created, lf.Created);
  }

  // only the first closing line ends the front matter
  auto dashes = parseDoc("---\ntitle: a\n---\nbody\n---\nmore\n", m);
  // The body keeps any later "---" lines as plain text.
  ASSERT_TRUE(dashes);
  EXPECT_EQ(*dashes, "body\n---\nmore");

  // empty front matter, unknown keys, missing created
  EXPECT_EQ(writeDoc("", " b "), "---\n\n---\n\nb\n");
  // Empty front matter is valid. A missing created gives the zero instant and a missing title
  // gives the empty text.
  auto empty = parseDoc(writeDoc("", "b"), m);
  ASSERT_TRUE(empty);
  EXPECT_EQ(m.Created, kZeroInstant);
  EXPECT_EQ(m.Title, "");
  // Unknown keys, even a flow list or a nested mapping, are ignored. The value yes stays the text
  // "yes" and is not read as a boolean.
  auto unknown = parseDoc("---\ntags: [a, b]\nextra:\n  x: 1\ntitle: yes\n---\n", m);
  ASSERT_TRUE(unknown);
  EXPECT_EQ(m.Title, "yes");
  EXPECT_EQ(*unknown, "");

  struct Bad {
    std::string data, message;
  };
  // Two failures are told apart. "Missing" means the document does not start with a line that is
  // exactly "---", after at most one byte-order mark; a trailing space on that line is enough to
  // fail. "Incomplete" means no line that is exactly "---" closes the front matter.
  const Bad bad[] = {
      {"", "记录缺少元数据"},
      {"---", "记录缺少元数据"},
      {"\xef\xbb\xbf\xef\xbb\xbf---\ntitle: a\n---\n", "记录缺少元数据"},  // only one mark is read past
      {"x\xef\xbb\xbf---\ntitle: a\n---\n", "记录缺少元数据"},
      {"--- \ntitle: a\n---\n", "记录缺少元数据"},
      {"---\ntitle: a\n", "记录元数据不完整"},
      {"---\n---\n", "记录元数据不完整"},
      {"---\ntitle: a\n--- \nbody", "记录元数据不完整"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.data);
    auto r = parseDoc(b.data, m);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, b.message);
  }
  for (const char* broken :
       {"---\ntitle: [a\n---\n", "---\ntitle: [a]\n---\n", "---\n- a\n---\n", "---\nsources: a\n---\n"}) {
    // A failure from the YAML parser surfaces with the prefix "yaml: ". This covers an unclosed
    // flow list, a flow list as the title, a top-level sequence and a plain scalar where sources
    // expects a list.
    SCOPED_TRACE(broken);
    auto r = parseDoc(broken, m);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with("yaml: ")) << r.error().message;
  }
}

TEST(RecordDoc, CreatedReadsTheYamlFormsElseTheZeroInstant) {
  struct Case {
    std::string created;  // the YAML line's value
    Instant want;
  };
  // These are the YAML timestamp forms. A space may replace T, no zone means UTC, an offset is
  // converted to UTC, a quoted RFC 3339 text still reads, a bare date is midnight UTC, and dates
  // before 1970 work. Impossible calendar dates are not rolled over; they give the zero instant,
  // as do words, flow lists and the empty text.
  const Case cases[] = {
      {"2026-12-10T15:57:30.5Z", at("2026-12-10T15:57:30.5Z")},
      {"2026-12-31 10:00:00", at("2026-12-31T10:00:00Z")},
      {"2026-12-31 10:00:00 +08:00", at("2026-12-31T02:00:00Z")},
      {"\"2026-12-31T10:00:00+08:00\"", at("2026-12-31T02:00:00Z")},
      {"2026-12-31", at("2026-12-31T00:00:00Z")},
      {"1965-03-01T00:00:00Z", at("1965-03-01T00:00:00Z")},
      // unreadable: the zero instant, not a rolled-over date, not 1970
      {"2027-02-30", kZeroInstant},
      {"2027-02-30T10:00:00Z", kZeroInstant},
      {"soon", kZeroInstant},
      {"[2026-12-31]", kZeroInstant},
      {"0001-01-01T00:00:00Z", kZeroInstant},
      {"\"\"", kZeroInstant},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.created);
    Meta m;
    // A title line comes before created, so a failed time must not disturb the other fields.
    auto body = parseDoc("---\ntitle: t\ncreated: " + c.created + "\n---\n\n# t\n", m);
    ASSERT_TRUE(body) << body.error().message;
    EXPECT_EQ(m.Created, c.want);
    EXPECT_EQ(m.Title, "t");
  }
}

// When a key is repeated, the last value wins. For sources, the later list replaces the earlier
// one instead of being added to it.
TEST(RecordDoc, ARepeatedKeyTakesItsLastValue) {
  Meta m;
  auto body = parseDoc(
      "---\ntitle: first\ncreated: 2026-01-01T00:00:00Z\nsources:\n    - a.md\ntitle: last\n"
      "created: 2026-02-01T00:00:00Z\nsources:\n    - b.md\n---\n",
      m);
  ASSERT_TRUE(body) << body.error().message;
  EXPECT_EQ(m.Title, "last");
  EXPECT_EQ(m.Created, at("2026-02-01T00:00:00Z"));
  EXPECT_EQ(m.Sources, std::vector<std::string>{"b.md"});
}

TEST(RecordDoc, SectionFieldLines) {
  // section trims the text and places it under a level-two heading with blank lines around it.
  // Whitespace-only text gives an empty section.
  EXPECT_EQ(section("记录", "  text \n"), "\n\n## 记录\n\ntext");
  EXPECT_EQ(section("记录", " \n\r\n\t "), "");

  const std::string body = "# t\n\n## 记录\n\n a \n\n## 下一步\n\nnext\nstep";
  struct Case {
    std::string body, name, want;
  };
  // field returns the text under "## name" untrimmed. A heading counts only when a blank line
  // precedes it. That is why the heading right after "# t" is not found, and why a later heading
  // without a blank line before it stays inside the field.
  const Case cases[] = {
      {body, "记录", " a "},
      {body, "下一步", "next\nstep"},
      {body, "来源", ""},
      {"# t\n## 记录\n\nx", "记录", ""},  // heading not preceded by an empty line
      {"# t\n\n## 记录\n\n", "记录", ""},
      {"# t\n\n## 记录\n\nx\n## 下一步\n\ny", "记录", "x\n## 下一步\n\ny"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body + " / " + c.name);
    EXPECT_EQ(field(c.body, c.name), c.want);
  }

  // lines trims each line, accepts CRLF and drops lines that are empty after trimming.
  EXPECT_EQ(lines(" a \r\n\r\n\tb\n \n c"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(lines("\n \r\n").empty());
  EXPECT_TRUE(lines("").empty());
}

TEST(RecordDoc, KindLabels) {
  // the table is indexed by the enum
  for (const auto& k : kKinds) EXPECT_EQ(kindInfo(k.kind).word, k.word);
  // kindNamed accepts only the English word; kindLabel is case-sensitive and returns the empty
  // text for anything unknown.
  EXPECT_EQ(kindNamed("review"), RecordKind::Review);
  EXPECT_EQ(kindNamed("复盘"), std::nullopt);
  EXPECT_EQ(kindLabel("capture"), "资料");
  EXPECT_EQ(kindLabel("end"), "交接");
  EXPECT_EQ(kindLabel("decide"), "决策");
  EXPECT_EQ(kindLabel("review"), "复盘");
  EXPECT_EQ(kindLabel("Capture"), "");
  EXPECT_EQ(kindLabel("资料"), "");
}

class Records : public ::testing::Test {
 protected:
  void SetUp() override {
    // The hub lives inside the temporary directory, so each test starts from an empty tree.
    app.Hub = t / "Hub";
    // dir is the project folder for area 个人, project p; record paths in the tests are relative to
    // it.
    dir = app.Hub + "/个人/项目/p";
    std::filesystem::create_directories(fsPath(dir));
  }
  void put(const std::string& rel, const Meta& m, const std::string& body = "# b") {
    writeFile(dir + "/" + rel, writeDoc(metaYaml(m), body));
  }
  TempDir t;
  App app;
  std::string dir;
};

// Builds a minimal valid Meta. The fixed title "t" keeps the documents small, and the id and kind
// are left for each test to choose.
Meta meta(const char* id, const char* kind, const char* created) {
  Meta m;
  m.ID = id;
  m.Kind = kind;
  m.Created = at(created);
  m.Title = "t";
  return m;
}

// Records sort by Created, newest first. Equal times fall back to path in descending byte order:
// the three records dated 12-02 come out 资料/c, 复盘/x, 交接/z because of the UTF-8 order of their
// first characters.
TEST_F(Records, NewestFirstThenPathDescending) {
  put("交接/a.md", meta("20261201T000000Z-0000000000000001", "end", "2026-12-01T00:00:00Z"));
  put("决策/b.md", meta("20261203T000000Z-0000000000000002", "decide", "2026-12-03T00:00:00.5Z"));
  put("资料/c.md", meta("20261202T000000Z-0000000000000003", "capture", "2026-12-02T00:00:00Z"));
  put("复盘/x.md", meta("20261202T000000Z-0000000000000004", "review", "2026-12-02T00:00:00Z"));
  put("交接/z.md", meta("20261202T000000Z-0000000000000005", "end", "2026-12-02T00:00:00Z"));
  // no created, or none that reads: the zero instant, below a real record from before 1970
  writeFile(dir + "/交接/old.md", "---\nid: 20261202T000000Z-0000000000000006\nkind: end\n---\n\n# old\n");
  writeFile(dir + "/交接/bad.md",
            "---\nid: 20261202T000000Z-0000000000000007\nkind: end\ncreated: 2027-02-30\n---\n\n# bad\n");
  put("交接/pre.md", meta("19650301T000000Z-0000000000000008", "end", "1965-03-01T00:00:00Z"));
  // ignored: upper-case extension, a folder, other folders, other extensions
  put("交接/u.MD", meta("bad", "end", "2026-12-05T00:00:00Z"));
  std::filesystem::create_directories(fsPath(dir + "/交接/sub.md"));
  put("附件/y.md", meta("bad", "end", "2026-12-05T00:00:00Z"));
  put("y.md", meta("bad", "end", "2026-12-05T00:00:00Z"));
  writeFile(dir + "/交接/notes.txt", "x");

  // records() is the strict listing; it succeeds here because no file is broken.
  auto list = records(app, "个人", "p");
  ASSERT_TRUE(list) << list.error().message;
  std::vector<std::string> paths;
  for (const auto& r : *list) paths.push_back(r.Path);
  EXPECT_EQ(paths, (std::vector<std::string>{"决策/b.md", "资料/c.md", "复盘/x.md", "交接/z.md", "交接/a.md",
                                             "交接/pre.md", "交接/old.md", "交接/bad.md"}));
  EXPECT_EQ((*list)[0].Body, "# b");
  EXPECT_EQ((*list)[0].Kind, "decide");
  EXPECT_EQ(list->back().Created, kZeroInstant);
}

TEST_F(Records, OnlyRegularFilesAreRead) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no named pipes in folders";
#else
  // If records() blocked on the pipe, SIGALRM would end the test process instead of hanging it.
  alarm(30);  // a pipe read would wait forever
#endif
  put("交接/a.md", meta("20261201T000000Z-0000000000000001", "end", "2026-12-01T00:00:00Z"));
  makeFifo(dir + "/交接/pipe.md");
  // Symlinks are left out even when they point at a valid record, and the link to /dev/zero is
  // never opened.
  std::filesystem::create_symlink("a.md", dir + "/交接/link.md");
  std::filesystem::create_directories(dir + "/决策");
  std::filesystem::create_symlink("/dev/zero", dir + "/决策/zero.md");
  auto list = records(app, "个人", "p");
#ifndef _WIN32
  alarm(0);
#endif
  ASSERT_TRUE(list) << list.error().message;
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->front().Path, "交接/a.md");
}

TEST_F(Records, EmptyAndMissing) {
  // An existing but empty project gives an empty list rather than an error.
  auto none = records(app, "个人", "p");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // A missing project is NotFound. An area outside the registry fails with the message that asks
  // for a valid area.
  auto missing = records(app, "个人", "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);
  auto invalid = records(app, "其他", "p");
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message, "请选择有效主体，并使用可跨平台的项目名称");
}

// A bad file is kept out of listRecords' records and reported once in Problems. records() and a
// direct readRecord of that file both fail with the same message, while other files stay readable.
TEST_F(Records, ABadFileIsLeftOutOfTheListingAndFailsEveryReadThatNeedsIt) {
  struct Case {
    std::string rel, data;
    Problem kind;
    std::string cause, message;  // message: what records() and a direct read of the file fail with
  };
  const std::string decision =
      writeDoc(metaYaml(meta("20261201T000000Z-0000000000000001", "decide", "2026-12-01T00:00:00Z")), "# d");
  const std::string p = "个人/项目/p/";
  // The mismatch cases are a decide record placed in the 交接 folder, an id containing a non-hex G,
  // and an id with upper-case hex. The unreadable cases use the parseDoc failures: a missing
  // opening, a missing closing and a YAML error.
  const Case cases[] = {
      {"交接/moved.md", decision, Problem::Mismatch, "记录类型或编号不正确",
       p + "交接/moved.md 的记录类型或编号不正确"},
      {"决策/id.md",
       writeDoc(metaYaml(meta("20261201T000000Z-000000000000000G", "decide", "2026-12-01T00:00:00Z")), "# d"),
       Problem::Mismatch, "记录类型或编号不正确", p + "决策/id.md 的记录类型或编号不正确"},
      {"决策/upper.md",
       writeDoc(metaYaml(meta("20261201T000000Z-000000000000000A", "decide", "2026-12-01T00:00:00Z")), "# d"),
       Problem::Mismatch, "记录类型或编号不正确", p + "决策/upper.md 的记录类型或编号不正确"},
      {"资料/bare.md", "# no front matter\n", Problem::Unreadable, "记录缺少元数据",
       p + "资料/bare.md: 记录缺少元数据"},
      {"资料/open.md", "---\ntitle: a\n", Problem::Unreadable, "记录元数据不完整",
       p + "资料/open.md: 记录元数据不完整"},
      {"资料/yaml.md", "---\ntitle: [a\n---\n", Problem::Unreadable, "", ""},  // yaml-cpp's words
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    // The project is rebuilt for each case, so each listing holds exactly one good file and one
    // bad file.
    std::filesystem::remove_all(fsPath(dir));
    std::filesystem::create_directories(fsPath(dir));
    put("决策/good.md", meta("20261201T000000Z-0000000000000002", "decide", "2026-12-01T00:00:00Z"));
    writeFile(dir + "/" + c.rel, c.data);

    auto list = listRecords(app, "个人", "p");
    ASSERT_TRUE(list) << list.error().message;
    ASSERT_EQ(list->Records.size(), 1u);
    EXPECT_EQ(list->Records[0].Path, "决策/good.md");
    ASSERT_EQ(list->Problems.size(), 1u);
    const FileProblem& f = list->Problems[0];
    EXPECT_EQ(f.Kind, c.kind);
    EXPECT_EQ(f.Path, p + c.rel);
    EXPECT_TRUE(f.unread());
    // For the YAML case, the cause comes from the problem itself, and the message is the path, ":
    // " and that cause.
    const std::string cause = c.cause.empty() ? f.Cause : c.cause;
    const std::string message = c.message.empty() ? p + c.rel + ": " + cause : c.message;
    if (c.cause.empty()) {
      EXPECT_TRUE(cause.starts_with("yaml: ")) << cause;
    }
    EXPECT_EQ(f.Cause, cause);
    // problemLine prefixes every unreadable problem with the same "无法读取：" label.
    EXPECT_EQ(problemLine(f), "无法读取：" + message);

    auto all = records(app, "个人", "p");
    ASSERT_FALSE(all);
    EXPECT_EQ(all.error().message, message);
    auto one = readRecord(app, "个人", "p", c.rel);
    ASSERT_FALSE(one);
    EXPECT_EQ(one.error().message, message);
    auto good = readRecord(app, "个人", "p", "决策/good.md");
    ASSERT_TRUE(good) << good.error().message;
    EXPECT_EQ(good->Body, "# b");
  }
}

TEST_F(Records, ATimeThatDoesNotReadIsNamedAndSortsLast) {
  put("交接/good.md", meta("20261201T000000Z-0000000000000001", "end", "2026-12-01T00:00:00Z"));
  // The last two digits of the id are filled with the serial number so that each file gets a
  // distinct valid id.
  const std::string front = "---\nid: 20261202T000000Z-00000000000000%02d\nkind: end\n";
  struct Case {
    std::string file, created;  // created: the front-matter line, empty for none
  } cases[] = {
      {"a.md", "created: 2026-12-16T09:30\n"},
      {"b.md", "created: 2026-12-16T09:30:00.000+0800\n"},
      {"c.md", "created: garbage\n"},
      {"d.md", ""},
  };
  // The serial starts at 2 so that no file reuses good.md's id ending in 01.
  int serial = 2;
  for (const auto& c : cases) {
    char head[128];
    std::snprintf(head, sizeof head, front.c_str(), serial++);
    writeFile(dir + "/交接/" + c.file, std::string(head) + c.created + "---\n\n# " + c.file + "\n");
  }
  auto list = listRecords(app, "个人", "p");
  ASSERT_TRUE(list) << list.error().message;
  std::vector<std::string> paths, lines;
  for (const auto& r : list->Records) paths.push_back(r.Path);
  for (const auto& f : list->Problems) {
    EXPECT_EQ(f.Kind, Problem::Untimed);
    EXPECT_FALSE(f.unread());
    lines.push_back(problemLine(f));
  }
  // Untimed records still appear in the listing, after every timed one and by path descending.
  // Their problem lines, however, come out by path ascending.
  EXPECT_EQ(paths, (std::vector<std::string>{"交接/good.md", "交接/d.md", "交接/c.md", "交接/b.md", "交接/a.md"}));
  EXPECT_EQ(lines,
            (std::vector<std::string>{"时间无法识别：个人/项目/p/交接/a.md", "时间无法识别：个人/项目/p/交接/b.md",
                                      "时间无法识别：个人/项目/p/交接/c.md", "时间无法识别：个人/项目/p/交接/d.md"}));
  // a record without a time is still a record: the strict listing and a direct read take it
  auto all = records(app, "个人", "p");
  ASSERT_TRUE(all) << all.error().message;
  EXPECT_EQ(all->size(), 5u);
  auto one = readRecord(app, "个人", "p", "交接/c.md");
  ASSERT_TRUE(one) << one.error().message;
  EXPECT_EQ(one->Created, kZeroInstant);
}

TEST_F(Records, AByteOrderMarkIsReadPast) {
  const std::string text = writeDoc(metaYaml(meta("20261201T000000Z-0000000000000001", "end", "2026-12-01T00:00:00Z")),
                                    "# 标题\n\n## 记录\n\n正文");
  std::string crlf;
  for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  // A byte-order mark and CRLF line endings in a file on disk must give the same clean LF body and
  // id, with no problem reported.
  writeFile(dir + "/交接/bom.md", "\xef\xbb\xbf" + crlf);
  auto list = listRecords(app, "个人", "p");
  ASSERT_TRUE(list) << list.error().message;
  EXPECT_TRUE(list->Problems.empty());
  ASSERT_EQ(list->Records.size(), 1u);
  EXPECT_EQ(list->Records[0].Body, "# 标题\n\n## 记录\n\n正文");
  EXPECT_EQ(list->Records[0].ID, "20261201T000000Z-0000000000000001");
}

// Not a record the program could have written: neither listed nor read, and never loaded whole.
TEST_F(Records, AFileLargerThanAnyRecordIsNotRead) {
  put("交接/a.md", meta("20261201T000000Z-0000000000000001", "end", "2026-12-01T00:00:00Z"));
  std::filesystem::create_directories(fsPath(dir + "/资料"));
  const std::string huge = dir + "/资料/huge.md";
  const std::string doc =
      writeDoc(metaYaml(meta("20261201T000000Z-0000000000000002", "capture", "2026-12-01T00:00:00Z")), "# h");
  writeFile(huge, doc);
  // a sparse gigabyte after a valid front matter: nothing of it is on the disk (NTFS would fill it)
#ifdef _WIN32
  std::filesystem::resize_file(fsPath(huge), kMaxDocFile + 1);
#else
  // A one-gigabyte size is set without writing data. The file is refused by its size, so the test
  // never loads it into memory.
  std::filesystem::resize_file(fsPath(huge), std::uintmax_t(1) << 30);
#endif
  const std::string atCap = dir + "/资料/cap.md";
  writeFile(atCap, doc);
  // A file of exactly kMaxDocFile bytes is still read; one byte more is TooLarge.
  std::filesystem::resize_file(fsPath(atCap), kMaxDocFile);

  auto list = listRecords(app, "个人", "p");
  ASSERT_TRUE(list) << list.error().message;
  std::vector<std::string> paths;
  for (const auto& r : list->Records) paths.push_back(r.Path);
  // the one at the limit is read (its trailing zero bytes stay in its body)
  EXPECT_EQ(paths, (std::vector<std::string>{"资料/cap.md", "交接/a.md"}));
  ASSERT_EQ(list->Problems.size(), 1u);
  EXPECT_EQ(list->Problems[0].Kind, Problem::TooLarge);
  // The size problem is shown as unreadable, with the 8 MiB limit in the text.
  EXPECT_EQ(problemLine(list->Problems[0]), "无法读取：个人/项目/p/资料/huge.md: 文件超过 8 MiB");

  // never a record, so not one a reader misses either
  auto all = records(app, "个人", "p");
  ASSERT_TRUE(all) << all.error().message;
  EXPECT_EQ(all->size(), 2u);
  // TooLarge is not broken(), so records() still succeeds and lists the two readable files.
  EXPECT_FALSE(list->Problems[0].broken());

  // A direct read of the oversized file fails with the size message.
  auto one = readRecord(app, "个人", "p", "资料/huge.md");
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().message, "个人/项目/p/资料/huge.md: 文件超过 8 MiB");
  // readDocFile, given the project root opened without creating it, enforces the same limit and
  // error text.
  auto dirRoot = directory(app, "个人", "p", Create::No);
  ASSERT_TRUE(dirRoot);
  auto bytes = readDocFile(*dirRoot, "资料/huge.md");
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().message, "个人/项目/p/资料/huge.md: 文件超过 8 MiB");
}

TEST_F(Records, ADirectReadNamesOnlyRecordFiles) {
  put("交接/a.md", meta("20261201T000000Z-0000000000000001", "end", "2026-12-01T00:00:00Z"));
  writeFile(dir + "/附件/x.md", "x");
  // A missing file is NotFound, and its message begins with the hub-relative path.
  auto missing = readRecord(app, "个人", "p", "交接/none.md");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);
  EXPECT_TRUE(missing.error().message.starts_with("个人/项目/p/交接/none.md: ")) << missing.error().message;
  // Each of these is refused as not a record. They cover the attachment folder, the project file,
  // a path containing "..", another extension, a kind folder itself, and a sync-conflict copy
  // name.
  for (const char* path : {"附件/x.md", "项目.md", "交接/../交接/a.md", "交接/a.txt", "交接",
                           "交接/a.sync-conflict-20261211-093000-ABCDEF7.md"}) {
    SCOPED_TRACE(path);
    auto r = readRecord(app, "个人", "p", path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::NotFound);
    EXPECT_EQ(r.error().message, "个人/项目/p/" + std::string(path) + ": 不是记录");
  }
  // A readRecord into a project that does not exist is also NotFound.
  auto missingProject = readRecord(app, "个人", "nope", "交接/a.md");
  ASSERT_FALSE(missingProject);
  EXPECT_EQ(missingProject.error().kind, ErrorKind::NotFound);
}

}  // namespace
}  // namespace threadle
