// The local web workstation.
#pragma once
#include "base/cancel.h"
#include "base/result.h"
#include "hub/app.h"

namespace threadle {

// Serves on 127.0.0.1:port until ctx ends; starts the sync engine in the background when sync is set.
Result<void> serve(const Context& ctx, const App& app, int port, bool sync);

}  // namespace threadle
