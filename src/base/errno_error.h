// Shared by the files of the platform layer (and its test library) only: the rest of the program
// sees errors by kind and text, never errno.
#pragma once
#include <string>

#include "base/result.h"

namespace threadle {

// The one place errno becomes a kind. The message reads "<context>: <strerror>".
Error errnoError(const std::string& context, int err);

}  // namespace threadle
