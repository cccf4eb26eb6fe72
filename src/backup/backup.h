// Encrypted backup of the hub's areas and the all-or-nothing restore.
#pragma once
#include <string>

#include "base/result.h"

namespace threadle {

Result<void> backup(const std::string& hub, const std::string& out, const std::string& password);
Result<void> restore(const std::string& in, const std::string& out, const std::string& password);

}  // namespace threadle
