// Saving new records: validation, secrets, attachments.
#pragma once
#include <optional>
#include <string>

#include "base/file.h"
#include "base/result.h"
#include "hub/app.h"
#include "hub/record.h"
#include "hub/secrets.h"

namespace threadle {

struct Input {
  std::string Kind, Title, Details, Excluded, Next, Sources, Creds, Due, Parent;
};

struct Attachment {
  std::string Name;
  std::string Data;  // at most 32 MiB
};

inline constexpr std::size_t kMaxAttachment = 33554432;

// Reads at most 32 MiB + 1 bytes from file; more fails with "附件最大 32 MiB".
Result<Attachment> openAttachment(const std::string& name, File& file);
bool aliasMatch(std::string_view line);
bool safeSource(std::string_view line);

Result<Record> save(const App& app, const std::string& area, const std::string& project,
                    const std::optional<Attachment>& attachment, Input input);

}  // namespace threadle
