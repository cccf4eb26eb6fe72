// The name rules of the hub and the key of a project.
#pragma once
#include <string>
#include <string_view>

#include "base/result.h"
#include "hub/registry.h"

namespace threadle {

// The cross-platform name rule for areas, projects and attachment files.
bool validName(std::string_view name);
// A slash-separated relative path with no empty, "." or ".." element, no backslash, no colon.
bool safeRel(std::string_view path);

inline constexpr const char* kInvalidRefMessage = "请选择有效主体，并使用可跨平台的项目名称";

struct Ref {
  std::string Area;
  std::string Project;
  bool operator==(const Ref&) const = default;
  // <area>/项目/<project>; fails unless Area is one of areas and Project is a valid name.
  Result<std::string> rel(const Registry& areas) const;
};

}  // namespace threadle
