// Programs that read from a terminal only (a passphrase prompt), driven by the tests: part of the
// platform layer's test library.
#pragma once
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/process.h"

namespace threadle {

// Runs a program with a new pseudo-terminal as its controlling terminal and standard streams.
// Whenever prompts(output so far) counts more prompts than have been answered, the next answer and
// a line break are typed: the i-th prompt is answered with answers[i], and any further prompt with
// the last answer. Finished::out is what the terminal showed; a program still running after timeout
// is killed. On Windows the terminal is a pseudo console, which paints its screen itself: out is the
// text painted, without the console's control sequences.
using PromptCounter = std::function<std::size_t(std::string_view output)>;
Result<Finished> runDialogue(const SpawnOptions& opts, const PromptCounter& prompts,
                             const std::vector<std::string>& answers,
                             std::chrono::seconds timeout = std::chrono::seconds(120));

}  // namespace threadle
