/*
 * Checks the hub's naming rules. validName judges a single area, project or file name, and safeRel
 * judges a slash-separated relative path element by element. Ref::rel combines the area registry
 * with validName to build a project's folder path.
 */
#include "hub/names.h"

#include <algorithm>
#include <array>

#include "base/unicode.h"
#include "hub/registry.h"

namespace threadle {

namespace {

bool reservedDevice(std::string_view name) {
  // Only the part before the first dot counts, upper-cased in ASCII, so "Con.txt" and "con" both
  // compare as CON.
  std::string stem(name.substr(0, name.find('.')));
  for (auto& c : stem)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  static const std::array<std::string_view, 4> plain = {"CON", "PRN", "AUX", "NUL"};
  if (std::find(plain.begin(), plain.end(), stem) != plain.end()) return true;
  // Exactly one digit from 1 to 9 must follow COM or LPT: COM1 and lpt9 are reserved, but COM0 and
  // COM10 are not.
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '1' && stem[3] <= '9';
}

}  // namespace

bool validName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // Any leading or trailing character that trimSpace would remove rejects the name, for example an
  // ideographic space.
  if (trimSpace(name).size() != name.size()) return false;
  if (name.front() == '.' || name.back() == '.') return false;
  std::size_t count = 0;
  for (std::size_t i = 0; i < name.size();) {
    int32_t c = nextCodePoint(name, i);
    // The limit counts code points, not bytes: 80 three-byte characters (240 bytes) pass, while 81
    // fail.
    if (++count > 80) return false;
    if (c < 0) continue;  // the replacement character is no control character
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return false;
    switch (c) {
      case '/':
      case '\\':
      case ':':
      case '*':
      case '?':
      case '"':
      case '<':
      case '>':
      case '|':
        return false;
      default:
        break;
    }
  }
  return !reservedDevice(name);
}

bool safeRel(std::string_view path) {
  if (path.empty() || !validUtf8(path) || path == ".") return false;
  if (path.find('\\') != std::string_view::npos || path.find(':') != std::string_view::npos) return false;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = path.find('/', start);
    std::string_view el = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // An empty element catches leading, trailing and doubled slashes, so "/a", "a/" and "a//b" all
    // fail here.
    if (el.empty() || el == "." || el == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

Result<std::string> Ref::rel(const Registry& areas) const {
  if (!areas.has(Area) || !validName(Project)) return fail(ErrorKind::InvalidInput, kInvalidRefMessage);
  return Area + "/项目/" + Project;
}

}  // namespace threadle
