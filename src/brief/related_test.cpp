#include <gtest/gtest.h>

#include "brief/brief.h"

namespace threadle {
namespace {

using Terms = std::set<std::string>;

TEST(Terms, Table) {
  struct Case {
    std::string text;
    Terms want;
  };
  const Case cases[] = {
      {"Redis 缓存迁移", {"redis", "缓存", "存迁", "迁移"}},
      {"A B C", {}},
      {"mp3 接口", {"mp3", "接口"}},
      {"库", {}},
      {"数据库ab", {"数据", "据库", "ab"}},
      {"REDIS Redis redis", {"redis"}},
      {"ÄRGER über", {"ärger", "über"}},
      {"api3，迁移。v2版本", {"api3", "迁移", "v2", "版本"}},
      {"ab库cd", {"ab", "cd"}},                // a Han character ends a word and pairs with nothing
      {"日々〇号", {"日々", "々〇", "〇号"}},  // 々 and 〇 are of the Han script
      {"٣٤ x", {"٣٤"}},                        // Arabic-Indic digits are decimal digits
      {"a\xff"
       "b cd",
       {"cd"}},  // a byte that does not decode splits the word
      {"ab\xe4\xbf"
       "cd",
       {"ab", "cd"}},                                 // so does a cut-off sequence
      {"数据\xff据库", {"数据", "据库"}},             // and it breaks a Han run
      {"naïve e\xcc\x81t\xc3\xa9", {"naïve", "té"}},  // a combining mark ends a word
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(terms(c.text), c.want);
  }
}

Record rec(std::string id, std::string title, std::string body) {
  Record r;
  r.ID = std::move(id);
  r.Title = std::move(title);
  r.Body = std::move(body);
  return r;
}

TEST(Related, PicksTheDecisionSharingMostTerms) {
  Record handoff = rec("h", "缓存迁移", "# 缓存迁移\n\n## 记录\n\n切换 Redis 集群\n\n## 下一步\n\n压测 API 网关");
  std::vector<Record> decisions = {
      rec("d1", "日志格式", "# 日志格式\n\n## 记录\n\n统一 JSON"),
      rec("d2", "网关限流", "# 网关限流\n\n## 记录\n\n每秒 100 次"),           // 网关
      rec("d3", "REDIS 集群", "# REDIS 集群\n\n## 记录\n\n缓存迁移到新集群"),  // redis 集群 缓存 存迁 迁移
      rec("d4", "旧缓存", "# 旧缓存\n\n## 记录\n\n缓存"),                      // 缓存
  };
  EXPECT_EQ(related(&handoff, decisions), "d3");
  EXPECT_EQ(related(nullptr, decisions), "");
  EXPECT_EQ(related(&handoff, {}), "");
}

TEST(Related, TieGoesToTheNewerDecision) {
  Record handoff = rec("h", "数据库", "# 数据库");
  std::vector<Record> decisions = {rec("new", "数据", "# 数据"), rec("old", "据库", "# 据库")};
  EXPECT_EQ(related(&handoff, decisions), "new");
}

TEST(Related, CountsOnlyTitleAndTheirSections) {
  // The handoff's own 排除项与依据 does not count, nor do a decision's 排除项与依据 and 来源.
  Record handoff = rec("h", "周报", "# 周报\n\n## 记录\n\n写完\n\n## 排除项与依据\n\n不用 kafka\n\n## 下一步\n\n发出");
  std::vector<Record> decisions = {
      rec("d1", "消息队列", "# 消息队列\n\n## 记录\n\n选 rabbitmq\n\n## 排除项与依据\n\n写完 发出 周报 kafka"),
      rec("d2", "来源", "# 来源\n\n## 记录\n\n无\n\n## 来源\n\n- 周报/kafka.md"),
  };
  EXPECT_EQ(related(&handoff, decisions), "");
  // A heading without the empty line before it is not a section, so its words are not read.
  Record handoff2 = rec("h", "x", "# x\n## 记录\n\n周报");
  std::vector<Record> weekly = {rec("d", "周报", "# 周报")};
  EXPECT_EQ(related(&handoff2, weekly), "");
  Record handoff3 = rec("h", "x", "# x\n\n## 下一步\n\n周报");
  EXPECT_EQ(related(&handoff3, weekly), "d");
}

}  // namespace
}  // namespace threadle
