/*
 * serve ignores its arguments and always fails, reporting the feature as unavailable.
 */
#include "web/server.h"

namespace threadle {
Result<void> serve(const Context&, const App&, int, bool) { return fail("此功能尚未提供"); }
}  // namespace threadle
