#include "hub/ranking.h"

#include <gtest/gtest.h>

#include <map>

#include "search_corpus.h"

namespace threadle {
namespace {

using testing_corpus::CorpusRecord;

std::vector<std::string> termsOf(std::string_view text) {
  std::vector<std::string> out;
  eachSearchTerm(text, [&](std::string_view t) { out.emplace_back(t); });
  return out;
}

TEST(SearchTerms, ReadsWordsAndHan) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  } cases[] = {
      {"PostgreSQL 15", {"postgresql", "15"}},
      {"数据库", {"数", "据", "数据", "库", "据库"}},
      {"税", {"税"}},
      {"Redis集群 a", {"redis", "集", "群", "集群"}},
      {"migrations Migration", {"migration", "migration"}},
      {"policies policy boxes box caches cache", {"polici", "polici", "box", "box", "cach", "cach"}},
      {"status analysis class classes uses", {"status", "analysis", "class", "class", "use"}},
      {"ÉCOLE Straße", {"école", "straße"}},
      {"x, y — z", {}},
      {"一、二", {"一", "二"}},
      {"v2 2025-03", {"v2", "2025", "03"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(termsOf(c.text), c.want);
  }
}

TEST(SearchTerms, QueryTermsByKind) {
  auto q = queryTerms("为什么不用 Kafka 税 PostgreSQL db");
  std::vector<std::string> keys;
  for (const auto& t : q) keys.push_back(t.Key);
  EXPECT_EQ(keys, (std::vector<std::string>{"为什", "什么", "么不", "不用", "kafka", "税", "postgresql", "db"}));
  EXPECT_FALSE(q[0].Word);
  EXPECT_TRUE(q[4].Prefix);
  EXPECT_FALSE(q[7].Prefix);  // two letters match only themselves
  EXPECT_TRUE(q[4].Typos.size() > 100);
  EXPECT_TRUE(q[7].Typos.empty());
  // a transposition, a letter left out, one added and one changed
  auto typos = queryTerms("kubernetes")[0].Typos;
  for (std::string v : {"kubrenetes", "kuberntes", "kubernettes", "kubernetos"}) {
    foldWord(v);
    EXPECT_TRUE(std::find(typos.begin(), typos.end(), v) != typos.end()) << v;
  }
  // the same word twice is one term
  EXPECT_EQ(queryTerms("Redis redis REDIS").size(), 1u);
}

TEST(Postings, EncodeDecodeAndRefuseDamage) {
  PostingList list = {{0, 1, 0}, {7, 0, 3}, {300000, 2, 65535}};
  std::string data = encodePostings(list);
  PostingList back;
  ASSERT_TRUE(decodePostings(data, back));
  ASSERT_EQ(back.size(), 3u);
  EXPECT_EQ(back[2].Doc, 300000u);
  EXPECT_EQ(back[2].Body, 65535);
  for (std::size_t cut = 0; cut < data.size(); ++cut) EXPECT_FALSE(decodePostings(data.substr(0, cut), back)) << cut;
  EXPECT_FALSE(decodePostings(data + "x", back));
}

// Postings of records read just now, in one segment 0.
class TableSource : public PostingSource {
 public:
  explicit TableSource(const TermTable& t) : t_(t) {}
  void find(std::string_view term, const std::function<void(std::uint32_t, const PostingList&)>& fn) override {
    if (auto* l = t_.find(term)) fn(0, *l);
  }
  std::vector<std::string> withPrefix(std::string_view prefix) override { return t_.withPrefix(prefix); }

 private:
  const TermTable& t_;
};

struct Ranked {
  std::vector<CorpusRecord> recs;
  TermTable table;
  std::vector<RankDoc> docs;
  std::vector<std::string> places;

  explicit Ranked(std::vector<CorpusRecord> r) : recs(std::move(r)) {
    std::map<std::string, std::uint32_t> placeOf;
    for (std::uint32_t i = 0; i < recs.size(); ++i) {
      const auto& c = recs[i];
      auto [it, fresh] = placeOf.emplace(c.Area + "/" + c.Project, static_cast<std::uint32_t>(places.size()));
      if (fresh) places.push_back(c.Project + " " + c.Area);
      RankDoc d;
      d.Doc = i;
      d.Lengths = table.add(i, c.Title, c.Body);
      d.Place = it->second;
      d.Created = i;
      d.Order = i;
      docs.push_back(d);
    }
  }
  std::vector<std::string> top(std::string_view query, std::size_t n) {
    TableSource src(table);
    std::vector<std::string> out;
    for (auto i : rankDocs(queryTerms(query), docs, places, src, n)) out.push_back(recs[i].Title);
    return out;
  }
};

// What a user would type, and the record meant: it must be among the first three.
TEST(SearchQuality, IntendedRecordInTopThree) {
  Ranked r(testing_corpus::searchCorpus());
  ASSERT_GT(r.recs.size(), 400u);
  struct Case {
    const char* query;
    const char* want;
  } cases[] = {
      // a single Chinese character, a word, a pair inside a longer word
      {"税", "个人所得税年度汇算要点"},
      {"退税", "个人所得税年度汇算要点"},
      {"库", "订单库从 MySQL 迁移到 PostgreSQL"},
      {"数据库", "数据库迁移脚本的回滚演练"},
      {"连接池", "Redis 连接超时排查"},
      {"防水", "卫生间防水层验收"},
      {"首屏", "首页首屏加载优化"},
      {"马拉松", "半程马拉松备赛复盘"},
      {"分税制", "《置身事内》读书笔记"},
      {"多语言", "多语言切换上线"},
      {"房贷", "三月家庭开支"},
      // a short form finds the long one; plural and singular meet; case does not matter
      {"postgres", "订单库从 MySQL 迁移到 PostgreSQL"},
      {"PostgreSQL 迁移", "订单库从 MySQL 迁移到 PostgreSQL"},
      {"migrations", "Writing reversible schema migrations"},
      {"migration", "Writing reversible schema migrations"},
      {"feedback loop", "Thinking in Systems notes"},
      {"rate limit nginx", "Nginx rate limiting for the public API"},
      {"FILEIDBOTHDIRECTORYINFO", "Windows 下文件 ID 和修改时间"},
      {"SEO", "SEO 结构化数据检查"},
      // one typo in a long word
      {"kafak", "消息队列选型：用 RabbitMQ，不用 Kafka"},
      {"kuberntes", "Kubernetes 集群升级到 1.28"},
      {"replicaton leader", "Designing Data-Intensive Applications, chapter 5"},
      // a natural question: the rare word counts, the common ones hardly
      {"为什么不用 Kafka", "消息队列选型：用 RabbitMQ，不用 Kafka"},
      {"why not kafka", "消息队列选型：用 RabbitMQ，不用 Kafka"},
      {"为什么要迁到 PostgreSQL", "订单库从 MySQL 迁移到 PostgreSQL"},
      {"why a static export", "Use Next.js static export instead of a Node server"},
      // more of the query's terms above fewer; a title above a body
      {"Redis 超时", "Redis 连接超时排查"},
      {"redis timeout connection pool", "Redis 连接超时排查"},
      {"Loki 复盘", "Loki 日志方案三个月复盘"},
      {"日志 Loki", "日志统一收集到 Loki"},
      {"RabbitMQ 复盘", "RabbitMQ 选型半年复盘"},
      {"静态导出 复盘", "静态导出上线一个月复盘"},
      {"consumer lag", "Kafka consumer lag alert thresholds"},
      {"grafana disk alert", "Grafana alert rules for disk usage"},
      {"证书过期", "证书改由 cert-manager 自动续期"},
      {"cert-manager", "证书改由 cert-manager 自动续期"},
      {"橱柜 台面", "厨房橱柜安装进度"},
      {"实木地板", "地板选实木多层而不是纯实木"},
      {"backfill events", "Backfill of the events table finished"},
      {"Airflow 报表", "Airflow DAG 依赖梳理"},
      // the project's and the area's names count as text of each of their records
      {"线记 发布", "发布 0.3 版本的安装包"},
      {"线记 索引", "搜索索引放在缓存目录"},
      {"家庭 开支", "三月家庭开支"},
      {"跑步 间歇", "间歇跑课表"},
  };
  int missed = 0;
  for (const auto& c : cases) {
    auto top = r.top(c.query, 3);
    bool found = std::find(top.begin(), top.end(), c.want) != top.end();
    if (!found) ++missed;
    std::string got;
    for (const auto& t : top) got += "\n  " + t;
    EXPECT_TRUE(found) << c.query << " → want " << c.want << ", got:" << got;
  }
  EXPECT_EQ(missed, 0);
}

TEST(SearchQuality, RareCommonAndDistinct) {
  std::vector<CorpusRecord> recs;
  // common words everywhere, one rare word in one record
  for (int i = 0; i < 50; ++i)
    recs.push_back({"工作", "p", "capture", "例会 " + std::to_string(i), "# 例会\n\n我们讨论了进展和问题，会议很长。"});
  recs.push_back({"工作", "p", "capture", "消息", "# 消息\n\n这里提到一次 Kafka。"});
  // a title match above a body match of the same word
  recs.push_back({"工作", "p", "capture", "防火墙规则", "# 防火墙规则\n\n端口。"});
  recs.push_back({"工作", "p", "capture", "网络", "# 网络\n\n防火墙规则要改。"});
  Ranked r(recs);
  EXPECT_EQ(r.top("会议 问题 Kafka", 1), std::vector<std::string>{"消息"});
  EXPECT_EQ(r.top("防火墙", 2), (std::vector<std::string>{"防火墙规则", "网络"}));
  // nothing shares a term: nothing found
  EXPECT_TRUE(r.top("zebra", 3).empty());
}

TEST(SearchQuality, EqualScoresNewerFirst) {
  std::vector<CorpusRecord> recs = {{"a", "p", "capture", "周会", "# 周会\n\n第一次"},
                                    {"a", "p", "capture", "周会", "# 周会\n\n第二次"},
                                    {"a", "p", "capture", "其他", "# 其他"}};
  Ranked r(recs);
  TableSource src(r.table);
  EXPECT_EQ(rankDocs(queryTerms("周会"), r.docs, r.places, src, 5), (std::vector<std::size_t>{1, 0}));
}

}  // namespace
}  // namespace threadle
