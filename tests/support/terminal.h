// Programs that read passphrases from a terminal only (Debian's age; threadle asking for its backup
// passphrase), run on a pseudo-terminal that answers their prompts.
#pragma once
#include <string>
#include <vector>

#include "base/process.h"
#include "base/testing/dialogue.h"
#include "testing.h"

namespace threadle::testing {

// Counts the appearances of text in what the terminal showed.
PromptCounter countOf(std::string text);

// Runs program (found on PATH or by path) with extra env entries as in runProgram, on a new
// pseudo-terminal that types answers[i] at the i-th prompt and the last answer at any further one.
// RunResult::out is all the terminal showed, standard error included, with "\r\n" line ends (on
// Windows the text its pseudo console painted, without the console's control sequences).
RunResult runOnTerminal(const std::string& program, const std::vector<std::string>& args,
                        const std::vector<std::string>& env, const PromptCounter& prompts,
                        const std::vector<std::string>& answers);

// Runs Debian's age with args, typing passphrase at each of its passphrase prompts.
RunResult runAge(const std::vector<std::string>& args, const std::string& passphrase);

}  // namespace threadle::testing
