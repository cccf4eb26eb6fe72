#include "mcp/hub_api.h"

#include <gtest/gtest.h>

namespace threadle {
namespace {

TEST(BriefUri, EncodesAndReadsBackNames) {
  struct Case {
    std::string area, project, uri;
  } cases[] = {
      {"个人", "报告", "threadle://brief/%E4%B8%AA%E4%BA%BA/%E6%8A%A5%E5%91%8A"},
      {"work", "a b%c", "threadle://brief/work/a%20b%25c"},
      {"x", "v1.2_~-", "threadle://brief/x/v1.2_~-"},
      {"x", "a#b?c/d", "threadle://brief/x/a%23b%3Fc%2Fd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(briefUri(c.area, c.project), c.uri);
    auto ref = parseBriefUri(c.uri);
    ASSERT_TRUE(ref);
    EXPECT_EQ(*ref, (Ref{c.area, c.project}));
  }
}

TEST(BriefUri, RefusesWhatIsNotABrief) {
  // raw UTF-8, as a client filling the template without encoding would send it, still names the project
  auto raw = parseBriefUri("threadle://brief/个人/报告");
  ASSERT_TRUE(raw);
  EXPECT_EQ(*raw, (Ref{"个人", "报告"}));
  for (std::string uri :
       {"threadle://brief/个人", "threadle://brief/a/b/c", "threadle://brief//b", "threadle://brief/a/",
        "threadle://brief/a/b%2", "threadle://brief/a/b%zz", "threadle://brief/a/b?x=1", "threadle://brief/a/b#f",
        "THREADLE://brief/a/b", "file:///etc/passwd", ""}) {
    SCOPED_TRACE(uri);
    EXPECT_FALSE(parseBriefUri(uri));
  }
}

}  // namespace
}  // namespace threadle
