#include "hub/yaml.h"

#include <re2/re2.h>

#include <cstdio>
#include <optional>

#include "base/unicode.h"
#include "hub/record.h"

namespace threadle {

namespace {

// Every plain text that some YAML 1.1 or 1.2 reader resolves to something other than a string:
// null, booleans (with 1.1's yes/no/on/off/y/n), integers and floats of both versions (1.1's
// underscores, base prefixes and sexagesimal forms included), 1.1 timestamps (also the loose
// one-digit month and day that some readers take), merge and value keys.
const RE2& nonString() {
  static const RE2 re(
      "~|null|Null|NULL"
      "|y|Y|yes|Yes|YES|n|N|no|No|NO|true|True|TRUE|false|False|FALSE|on|On|ON|off|Off|OFF"
      "|[-+]?0b[0-1_]+|[-+]?0o?[0-7_]+|[-+]?0x[0-9a-fA-F_]+"
      "|[-+]?[0-9][0-9_]*(:[0-5]?[0-9])+(\\.[0-9_]*)?"
      "|[-+]?([0-9][0-9_]*)?\\.?[0-9._]*([eE][-+]?[0-9]+)?"
      "|[-+]?\\.(inf|Inf|INF)|\\.(nan|NaN|NAN)"
      "|[0-9]{4}-[0-9]{1,2}-[0-9]{1,2}"
      "|[0-9]{4}-[0-9]{1,2}-[0-9]{1,2}([Tt]|[ \\t]+)[0-9]{1,2}:[0-9]{1,2}(:[0-9]{1,2}(\\.[0-9]*)?)?"
      "([ \\t]*(Z|z|[-+][0-9]{1,2}(:?[0-9]{2})?))?"
      "|<<|=");
  return re;
}

// Characters that cannot appear in a plain scalar, or that some reader would take as a line break or
// strip: controls, DEL, C1, the Unicode line and paragraph separators, the byte-order mark and
// non-characters. Undecodable bytes count too (c < 0).
bool needsEscape(int32_t c) {
  return c < 0 || c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 || c == 0xFEFF || c == 0xFFFE ||
         c == 0xFFFF;
}

bool plainSafe(std::string_view s) {
  if (s.empty()) return false;
  if (trimSpace(s).size() != s.size()) return false;
  static constexpr std::string_view indicators = "-?:,[]{}#&*!|>'\"%@`";
  if (indicators.find(s.front()) != std::string_view::npos) return false;
  if (s.back() == ':') return false;
  if (s.find(": ") != std::string_view::npos || s.find(" #") != std::string_view::npos) return false;
  for (std::size_t i = 0; i < s.size();) {
    if (needsEscape(nextCodePoint(s, i))) return false;
  }
  return !RE2::FullMatch(s, nonString());
}

std::string quoted(std::string_view s) {
  std::string out = "\"";
  char buf[16];
  for (std::size_t i = 0; i < s.size();) {
    std::size_t start = i;
    int32_t c = nextCodePoint(s, i);
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case 0:
        out += "\\0";
        continue;
      default:
        break;
    }
    if (c < 0) {
      // A YAML text holds only Unicode; a stray byte becomes the replacement character.
      out += "\\uFFFD";
    } else if (needsEscape(c)) {
      std::snprintf(buf, sizeof buf, c < 0x80 ? "\\x%02X" : "\\u%04X", static_cast<unsigned>(c));
      out += buf;
    } else {
      out.append(s.substr(start, i - start));
    }
  }
  return out + "\"";
}

std::string kindName(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Sequence:
      return "a list";
    case YAML::NodeType::Map:
      return "a mapping";
    default:
      return "a scalar";
  }
}

// The value of key; with the key given twice the last one counts, as vault readers take it (yaml-cpp's
// own lookup finds the first).
// (A copy, not Node's assignment, which would rebind the first value in the document.)
std::optional<YAML::Node> lookup(const YAML::Node& map, const char* key) {
  std::optional<YAML::Node> found;
  for (const auto& kv : map)
    if (kv.first.IsScalar() && kv.first.Scalar() == key) found.emplace(kv.second);
  return found;
}

bool absent(const std::optional<YAML::Node>& n) {
  return !n || !n->IsDefined() || n->IsNull();
}

Error decodeError(const YAML::Node& n, const std::string& what) {
  return fail("yaml: line " + std::to_string(n.Mark().line + 1) + ": cannot decode " + kindName(n) + " into " + what);
}

// Text yaml-cpp reads as it is written: no control characters (but line breaks), nothing it may take
// as a break or strip, and valid UTF-8.
bool plainCharacters(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if ((b < 0x20 && b != '\n') || b == 0x7F) return false;
      ++i;
    } else if (needsEscape(nextCodePoint(s, i))) {
      return false;
    }
  }
  return true;
}

// A plain text yaml-cpp takes as it stands in a block mapping: no indicator first, no comment or
// mapping inside, nothing it strips, and no null.
bool simplePlain(std::string_view s) {
  if (s.empty()) return false;
  static constexpr std::string_view indicators = "-?:,[]{}#&*!|>'\"%@` ~";
  if (indicators.find(s.front()) != std::string_view::npos) return false;
  if (s.back() == ' ' || s.back() == ':') return false;
  if (s.find(": ") != std::string_view::npos || s.find(" #") != std::string_view::npos) return false;
  return s != "null" && s != "Null" && s != "NULL";
}

// A one-line double-quoted text with the escapes the writer uses for quotes, backslashes and breaks.
std::optional<std::string> simpleQuoted(std::string_view s) {
  if (s.size() < 2 || s.front() != '"' || s.back() != '"') return std::nullopt;
  std::string out;
  for (std::size_t i = 1; i + 1 < s.size(); ++i) {
    char c = s[i];
    if (c == '"') return std::nullopt;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    switch (s[++i]) {
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      default:
        return std::nullopt;
    }
  }
  return out;
}

bool keyCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

std::optional<std::string> simpleText(std::string_view s) {
  if (!s.empty() && s.front() == '"') return simpleQuoted(s);
  if (!simplePlain(s)) return std::nullopt;
  return std::string(s);
}

}  // namespace

std::string yamlScalar(std::string_view text) {
  return plainSafe(text) ? std::string(text) : quoted(text);
}

Result<YAML::Node> yamlMapping(std::string_view text) {
  YAML::Node doc;
  try {
    doc = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    return fail(std::string("yaml: ") + e.what());
  }
  if (!doc.IsDefined() || doc.IsNull()) return YAML::Node(YAML::NodeType::Map);
  if (!doc.IsMap()) return decodeError(doc, "the front matter");
  return doc;
}

Result<std::string> yamlText(const YAML::Node& map, const char* key) {
  const auto n = lookup(map, key);
  if (absent(n)) return std::string();
  if (!n->IsScalar()) return decodeError(*n, std::string("text for ") + key);
  return n->Scalar();
}

Result<std::vector<std::string>> yamlTexts(const YAML::Node& map, const char* key) {
  const auto n = lookup(map, key);
  std::vector<std::string> out;
  if (absent(n)) return out;
  if (!n->IsSequence()) return decodeError(*n, std::string("a list of texts for ") + key);
  for (const auto& item : *n) {
    if (item.IsNull()) {
      out.emplace_back();
    } else if (item.IsScalar()) {
      out.push_back(item.Scalar());
    } else {
      return decodeError(item, std::string("text in ") + key);
    }
  }
  return out;
}

std::optional<std::vector<SimpleValue>> simpleMapping(std::string_view text) {
  std::vector<SimpleValue> out;
  if (!plainCharacters(text)) return std::nullopt;
  std::size_t pos = 0;
  auto nextLine = [&](std::string_view& line) {
    if (pos > text.size()) return false;
    auto nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    line = text.substr(pos, nl - pos);
    pos = nl + 1;
    return true;
  };
  if (text.empty()) return out;
  std::string_view line;
  bool pending = nextLine(line);
  while (pending) {
    std::size_t k = 0;
    while (k < line.size() && keyCharacter(line[k])) ++k;
    if (k == 0 || k >= line.size() || line[k] != ':') return std::nullopt;
    SimpleValue v;
    v.key = line.substr(0, k);
    for (const auto& seen : out)
      if (seen.key == v.key) return std::nullopt;
    std::string_view rest = line.substr(k + 1);
    pending = nextLine(line);
    if (!rest.empty()) {
      if (rest.front() != ' ') return std::nullopt;
      auto t = simpleText(rest.substr(1));
      if (!t) return std::nullopt;
      v.shape = SimpleValue::Shape::Text;
      v.texts.push_back(std::move(*t));
    } else {
      // an indented list, every item at the first one's indent
      std::size_t indent = 0;
      while (pending && !line.empty() && line.front() == ' ') {
        std::size_t n = line.find_first_not_of(' ');
        if (n == std::string_view::npos || (indent != 0 && n != indent)) return std::nullopt;
        indent = n;
        if (line.substr(n, 2) != "- ") return std::nullopt;
        auto t = simpleText(line.substr(n + 2));
        if (!t) return std::nullopt;
        v.shape = SimpleValue::Shape::List;
        v.texts.push_back(std::move(*t));
        pending = nextLine(line);
      }
    }
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace threadle
