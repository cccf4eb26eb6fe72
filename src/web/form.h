// Reading a POST body as a form, URL-encoded or multipart, as it arrives.
//
// Threads: the returned Upload is fed on the server's network threads; done runs once on a handler
// thread.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/file.h"
#include "web/router.h"
#include "web/url.h"

namespace threadle::web {

// A file sent in a form.
struct FormFile {
  std::string filename;  // as the client sent it
  File file;             // an unnamed temporary file, positioned at its start
  std::uint64_t size = 0;
};

struct Form {
  Values values;
  std::map<std::string, FormFile> files;  // the first file of each field
};

enum class FormStatus { Ok, BadMultipart, BadUrlencoded };

struct FormLimits {
  std::uint64_t maxBody = 0;        // the cap on the whole body, counted as it arrives
  std::uint64_t maxFileMemory = 0;  // file content held in memory; the rest goes to temporary files
};

// Reads a POST body as a form: multipart/* as multipart form data (at most maxFileMemory bytes of
// file content in memory, the rest in temporary files (File::temporary) that vanish with the
// form), anything else as URL-encoded when the type says so. A body of another type is not read:
// the form is empty and Ok.
//
// Call it from the request's handler and return the Upload it gives. done gets the status and the
// form, which is empty unless Ok: a malformed or cut-short body, one past maxBody (declared or
// counted) or a temporary file that cannot be written fails the parse. The form stays valid until
// the request completes; done may move its files out.
using FormDone = std::function<void(Request&, Response&, FormStatus, Form&)>;
std::unique_ptr<Upload> readForm(Request& req, FormLimits limits, FormDone done);

}  // namespace threadle::web
