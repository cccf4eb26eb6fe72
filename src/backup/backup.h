// Encrypted backup of the hub's areas and the all-or-nothing restore.
#pragma once
#include <string>

#include "base/cancel.h"
#include "base/result.h"
#include "hub/app.h"

namespace threadle {

// Stops with "备份已中断", leaving nothing behind, once ctx is cancelled.
Result<void> backup(const Context& ctx, const App& app, const std::string& out, const std::string& password);
// Stops with "恢复已中断", leaving nothing behind, once ctx is cancelled.
Result<void> restore(const Context& ctx, const std::string& in, const std::string& out, const std::string& password);

}  // namespace threadle
