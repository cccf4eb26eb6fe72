// What was worked on lately, project by project: for an assistant choosing what to pick up.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "hub/app.h"
#include "hub/names.h"
#include "hub/record.h"

namespace threadle {

// One project with records in the window.
struct Activity {
  Ref Key;
  Instant Latest = kZeroInstant;  // its newest record
  std::size_t Count = 0;          // its records in the window
  std::optional<Record> Handoff;  // its latest handoff, whenever it was written, body included
};

struct RecentActivity {
  int Days = 7;
  std::string From, To;            // local dates, year-month-day, both included
  std::vector<Activity> Projects;  // newest first; equal times in the hub's listing order
};

// The projects with records created in the last days local calendar days (today included, as the
// weekly review counts its seven). Reading fails as the weekly review does.
Result<RecentActivity> recentActivity(const App& app, int days);

// The heading of the text, and one project's part of it (each ends with a line break).
std::string activityHeading(const RecentActivity& a);
std::string activityText(const Activity& a, int days);
// Said under the heading when no project had records.
std::string noActivityText(int days);

}  // namespace threadle
