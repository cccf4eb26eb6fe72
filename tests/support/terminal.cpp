/*
 * Runs a program through runDialogue, which takes a counter of the prompts shown so far and the
 * answers to type. countOf builds such a counter from a fixed text, and runAge builds its own for
 * age's passphrase prompts.
 */
#include "terminal.h"

namespace threadle::testing {

PromptCounter countOf(std::string text) {
  return [text = std::move(text)](std::string_view shown) {
    std::size_t n = 0;
    // Matches do not overlap: the search resumes after each one, so "aa" counts once in "aaa".
    for (std::size_t p = shown.find(text); p != std::string_view::npos; p = shown.find(text, p + text.size())) ++n;
    return n;
  };
}

RunResult runOnTerminal(const std::string& program, const std::vector<std::string>& args,
                        const std::vector<std::string>& env, const PromptCounter& prompts,
                        const std::vector<std::string>& answers) {
  SpawnOptions opts;
  // A name without '/' is looked up on PATH. A name that has a slash, or is not found, is used as
  // given.
  auto found = program.find('/') == std::string::npos ? findOnPath(program) : std::nullopt;
  opts.program = found ? *found : program;
  opts.args = args;
  opts.extraEnv = env;
  RunResult r;
  auto f = runDialogue(opts, prompts, answers);
  if (!f) {
    r.err = f.error().message;
    return r;
  }
  r.status = f->status;
  r.out = std::move(f->out);
  return r;
}

RunResult runAge(const std::vector<std::string>& args, const std::string& passphrase) {
  // age asks "Enter passphrase...: " and, to encrypt, "Confirm passphrase: "; a prompt counts once
  // its ": " has shown, not while only its first words have
  PromptCounter prompts = [](std::string_view s) {
    std::size_t n = 0, pos = 0;
    while ((pos = s.find("passphrase", pos)) != std::string_view::npos) {
      std::size_t colon = s.find(": ", pos), nl = s.find('\n', pos);
      if (colon == std::string_view::npos) break;
      // A newline before the next ": " means this "passphrase" sits on a line with no finished
      // prompt, so scanning resumes at that newline.
      if (nl != std::string_view::npos && nl < colon) {
        pos = nl;
        continue;
      }
      ++n;
      pos = colon + 2;
    }
    return n;
  };
  return runOnTerminal("age", args, {}, prompts, {passphrase});
}

}  // namespace threadle::testing
