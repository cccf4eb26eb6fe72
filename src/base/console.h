// The console: the program's arguments, its standard streams and the interrupt.
//
// All text is UTF-8 inside the program. Written to a console, it shows as Unicode whatever the
// console's code page; redirected to a file or a pipe, the UTF-8 bytes go out as they are.
#pragma once
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/result.h"

namespace threadle {

enum class Stream { In, Out, Err };

// The arguments after the program name, as UTF-8 (on Windows from the wide command line). Also puts
// the standard streams into the state the program expects (binary, no newline translation).
std::vector<std::string> startConsole(int argc, char** argv);

// Writes all of text; an error of a closed stream is dropped, as there is nowhere to report it.
void write(Stream s, std::string_view text);
// The same for text that may hold what others wrote (file names and text from the hub, inside an
// error): on a terminal its control characters are shown as escapes, not obeyed (visibleControls);
// redirected it goes out byte for byte.
void writeShown(Stream s, std::string_view text);
// Writes all of text, or fails with the cause ("write stdout: Broken pipe") once the stream is
// closed; for output that must not be lost without a word.
Result<void> writeAll(Stream s, std::string_view text);
// Has a write to a pipe whose reader is gone fail with an error rather than end the process
// (SIGPIPE on POSIX; Windows has no such signal). For the rest of the process.
void ignoreBrokenPipe();
// Whether the stream is a terminal (progress lines and prompts are shown only there).
bool isTerminal(Stream s);
// Standard input up to limit bytes (the rest is left unread).
Result<std::string> readInput(std::size_t limit);
// Shows prompt on the terminal and reads one line from it without echoing it; the line
// break is not part of the answer.
Result<std::string> readSecret(std::string_view prompt);

// Standard input in the pieces it arrives in, for a reader of lines that must see what was written
// at once together (a request and its cancellation). Made once, before standard input is read in
// any other way, and then read from one thread.
class ArrivingInput {
 public:
  ArrivingInput();
  // Waits until input comes and returns all that has arrived by then; empty once input has ended.
  std::string next() const;
};

// The console interrupt as a cancellation: Ctrl+C (SIGINT, and SIGTERM and SIGHUP on POSIX; the
// console's close event on Windows) ends ctx for as long as the scope lives, instead of ending the
// process. A SIGHUP that was ignored when the scope began (nohup) stays ignored.
class InterruptScope {
 public:
  // If the interrupt cannot be bound, it keeps its former effect.
  explicit InterruptScope(Context ctx);
  // The interrupt gets its former meaning back.
  ~InterruptScope();
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace threadle
