/*
 * Both brief() and week() fail at once with one fixed message, whatever arguments they get.
 */
#include "brief/brief.h"

namespace threadle {
Result<Brief> brief(const App&, const std::string&, const std::string&) { return fail("此功能尚未提供"); }
Result<std::string> week(const App&) { return fail("此功能尚未提供"); }
}  // namespace threadle
