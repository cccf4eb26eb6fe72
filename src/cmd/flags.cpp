/*
 * Parses command-line options into an Options struct and prints their usage listing. A single
 * static table gives each flag its name, help text, value type and an accessor returning a pointer
 * to its Options field; usage walks that table, and parseOptions looks each argument's name up in
 * it, parses the value by type and writes through the accessor. Parsing stops at the first
 * argument that is not a flag or after "--", and every flag name seen is added to opts.given.
 */
#include "cmd/flags.h"

#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>

#include "base/console.h"
#include "base/unicode.h"

namespace threadle {

namespace {

// field returns a pointer whose real type follows type: std::string for Text, long for Int, bool
// for Switch; usage and parseOptions cast by that rule.
struct Flag {
  const char* name;
  const char* help;
  enum Type { Text, Int, Switch } type;
  std::function<void*(Options&)> field;
};

// Built once on first call and shared by usage and parseOptions.
const std::vector<Flag>& flags() {
  // alphabetical: the usage listing follows this order
  static const std::vector<Flag> f = {
      {"address", "可选固定 tcp 地址", Flag::Text, [](Options& o) -> void* { return &o.address; }},
      {"area", "资料主体", Flag::Text, [](Options& o) -> void* { return &o.area; }},
      {"areas", "逗号分隔的共享主体", Flag::Text, [](Options& o) -> void* { return &o.areas; }},
      {"device", "对方设备 ID", Flag::Text, [](Options& o) -> void* { return &o.device; }},
      {"file", "附件路径", Flag::Text, [](Options& o) -> void* { return &o.file; }},
      {"hub", "Obsidian 资料目录", Flag::Text, [](Options& o) -> void* { return &o.hub; }},
      {"in", "加密备份文件", Flag::Text, [](Options& o) -> void* { return &o.in; }},
      {"name", "设备名称", Flag::Text, [](Options& o) -> void* { return &o.name; }},
      {"no-sync", "仅本地工作", Flag::Switch, [](Options& o) -> void* { return &o.noSync; }},
      {"out", "新备份文件或恢复目录", Flag::Text, [](Options& o) -> void* { return &o.out; }},
      {"port", "本机界面端口", Flag::Int, [](Options& o) -> void* { return &o.port; }},
      {"project", "项目名称", Flag::Text, [](Options& o) -> void* { return &o.project; }},
      {"q", "要查找的内容", Flag::Text, [](Options& o) -> void* { return &o.q; }},
      {"repo", "相对资料目录上一级的仓库路径", Flag::Text, [](Options& o) -> void* { return &o.repo; }},
      {"timeout", "等待同步的秒数", Flag::Int, [](Options& o) -> void* { return &o.timeout; }},
  };
  return f;
}

// Backslash-escapes quotes and backslashes: a"b becomes "a\"b".
std::string quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Only these twelve spellings are accepted; "yes" or "on" yields nullopt.
std::optional<bool> parseBool(const std::string& v) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") return false;
  return std::nullopt;
}

// Decimal only: a leading zero is no octal prefix (017431 is 17431), and no 0x either.
std::optional<long> parseInt(const std::string& v) {
  // digits is the index of the first digit; a lone sign leaves none, so "+" and "-" are refused.
  std::size_t digits = v.starts_with('-') || v.starts_with('+') ? 1 : 0;
  if (digits == v.size()) return std::nullopt;
  // Any non-digit refuses the value before conversion, which rejects "0x10", "1e3" and surrounding
  // spaces.
  for (std::size_t i = digits; i < v.size(); ++i)
    if (v[i] < '0' || v[i] > '9') return std::nullopt;
  long n = 0;
  // from_chars does not accept a leading '+', so it is skipped; a '-' is left for from_chars to
  // read.
  const char* first = v.data() + (v.starts_with('+') ? 1 : 0);
  auto [end, ec] = std::from_chars(first, v.data() + v.size(), n, 10);
  // Values beyond long set ec; values within long but beyond int are refused too, so 99999999999
  // fails.
  if (ec != std::errc() || end != v.data() + v.size() || n < INT_MIN || n > INT_MAX) return std::nullopt;
  return n;
}

}  // namespace

// The defaults are copied because field needs a non-const Options; empty strings, zero numbers and
// false switches print no default.
std::string usage(const std::string& command, const Options& defaults) {
  std::string out = "Usage of " + command + ":\n";
  Options d = defaults;
  for (const auto& f : flags()) {
    out += "  -" + std::string(f.name);
    std::string def;
    switch (f.type) {
      case Flag::Text: {
        out += " string";
        auto* v = static_cast<std::string*>(f.field(d));
        if (!v->empty()) def = " (default " + quote(*v) + ")";
        break;
      }
      case Flag::Int: {
        out += " int";
        auto* v = static_cast<long*>(f.field(d));
        if (*v != 0) def = " (default " + std::to_string(*v) + ")";
        break;
      }
      case Flag::Switch: {
        auto* v = static_cast<bool*>(f.field(d));
        if (*v) def = " (default true)";
        break;
      }
    }
    out += "\n    \t" + std::string(f.help) + def + "\n";
  }
  return out;
}

Result<ParseOutcome> parseOptions(const std::string& command, const std::vector<std::string>& args, Options& opts) {
  // Kept before parsing so a failure's usage shows the defaults, not values already overwritten.
  const Options defaults = opts;
  auto failWith = [&](const std::string& msg) -> Result<ParseOutcome> {
    std::string text = msg + "\n" + usage(command, defaults);
    writeShown(Stream::Err, text);
    return fail(msg);
  };
  ParseOutcome outcome;
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone "-" or any argument not starting with '-' ends the flags and stays in rest.
    if (a.size() < 2 || a[0] != '-') break;
    std::size_t dashes = 1;
    if (a[1] == '-') {
      dashes = 2;
      if (a.size() == 2) {  // a lone "--" ends the options and is consumed
        ++i;
        break;
      }
    }
    std::string name = a.substr(dashes);
    // Three dashes or a name beginning with '=' is refused, e.g. "---x" or "-=x".
    if (name.empty() || name[0] == '-' || name[0] == '=') return failWith("bad flag syntax: " + excerpt(a));
    std::optional<std::string> value;
    // Splits at the first '='; "-area=" sets an empty value and later '=' stay in the value.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const Flag* flag = nullptr;
    for (const auto& f : flags())
      if (name == f.name) flag = &f;
    if (!flag) {
      // h and help are recognised only because they are not in the table.
      if (name == "h" || name == "help") {
        std::string text = usage(command, defaults);
        write(Stream::Err, text);
        outcome.help = true;
        return outcome;
      }
      return failWith("flag provided but not defined: -" + excerpt(name));
    }
    // The name is recorded before its value is checked.
    opts.given.insert(flag->name);
    // A bare switch means true; a value must come with '=', since the next argument is never taken
    // for a switch.
    if (flag->type == Flag::Switch) {
      bool v = true;
      if (value) {
        auto b = parseBool(*value);
        if (!b) return failWith("invalid boolean value " + quote(excerpt(*value)) + " for -" + name + ": parse error");
        v = *b;
      }
      *static_cast<bool*>(flag->field(opts)) = v;
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) return failWith("flag needs an argument: -" + name);
      value = args[++i];  // taken even when it begins with a dash
    }
    if (flag->type == Flag::Int) {
      auto n = parseInt(*value);
      if (!n) return failWith("invalid value " + quote(excerpt(*value)) + " for flag -" + name + ": parse error");
      *static_cast<long*>(flag->field(opts)) = *n;
    } else {
      *static_cast<std::string*>(flag->field(opts)) = *value;
    }
  }
  // Everything from the first unconsumed argument on is returned.
  outcome.rest.assign(args.begin() + static_cast<long>(i), args.end());
  return outcome;
}

}  // namespace threadle
