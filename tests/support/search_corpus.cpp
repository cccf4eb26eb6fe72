/*
 * Builds a fixed search corpus from two sources, which searchCorpus joins with the hand-written
 * records first. The hand-written records are each laid out by body() as Markdown with a title, a
 * record section and an optional next-step section. The generated notes are drawn from word lists
 * by a seeded generator. Because the generator always starts from the same state and every draw
 * advances it, the generated notes are identical on each run, but only while the sequence of pick
 * calls stays the same.
 */
#include "search_corpus.h"

#include <cstdint>

namespace threadle::testing_corpus {

namespace {

// Lays out "# title", a blank line, the record heading and the text. Only when next is non-empty
// does it add a second heading with next, so body("T", "x") yields "# T\n\n## 记录\n\nx".
std::string body(const std::string& title, const std::string& text, const std::string& next = "") {
  std::string b = "# " + title + "\n\n## 记录\n\n" + text;
  if (!next.empty()) b += "\n\n## 下一步\n\n" + next;
  return b;
}

// The hand-written records: the ones the quality table's queries mean, and records close to them.
std::vector<CorpusRecord> written() {
  std::vector<CorpusRecord> r;
  // Arguments follow CorpusRecord's field order. next defaults to empty, which drops the next-step
  // section.
  auto add = [&](std::string area, std::string project, std::string kind, std::string title, std::string text,
                 std::string next = "") {
    // The body is built in its own statement so that title is read here, before the push_back
    // below moves it away.
    std::string b = body(title, text, next);
    r.push_back({std::move(area), std::move(project), std::move(kind), std::move(title), std::move(b)});
  };
  add("家庭", "报税", "capture", "个人所得税年度汇算要点",
      "今年的综合所得年度汇算在三月一日开始。专项附加扣除要在个税 App 里确认：子女教育、住房贷款利息、"
      "赡养老人。去年多缴的税款可以申请退税，少缴的要在六月三十日前补缴。",
      "周末登录个税 App 核对收入明细。");
  add("工作", "数据平台", "decide", "订单库从 MySQL 迁移到 PostgreSQL",
      "订单数据库的写入量翻了三倍，MySQL 的复制延迟经常超过十秒。决定迁到 PostgreSQL 15，用逻辑复制做双写，"
      "灰度两周后切读流量。",
      "先在预发环境演练一次切换。");
  add("工作", "数据平台", "end", "数据库迁移脚本的回滚演练",
      "写完了 schema migration 的回滚脚本，在预发环境跑了两遍，每次二十分钟左右。外键约束要最后加。",
      "周三和 DBA 一起做正式演练。");
  // Sits beside the Chinese migration records of the same project and subject, giving near matches
  // in another language.
  add("工作", "数据平台", "capture", "Writing reversible schema migrations",
      "Notes from the talk: every migration should ship with its down step, avoid renaming columns in place, "
      "add new columns as nullable first and backfill in batches.");
  // This decision and the half-year review further down share the project and the names RabbitMQ
  // and Kafka, so both are candidates for the same words.
  add("工作", "数据平台", "decide", "消息队列选型：用 RabbitMQ，不用 Kafka",
      "订单事件每秒不到两百条，Kafka 的分区和运维成本对这个量级来说太重。RabbitMQ 团队已经熟悉，"
      "延迟队列也现成。等事件量过了每秒五千条再重新评估 Kafka。",
      "六个月后复盘吞吐量。");
  add("工作", "数据平台", "capture", "Kafka consumer lag alert thresholds",
      "Grafana dashboard for the analytics cluster: consumer lag above 50k messages pages on-call, above 10k only "
      "posts to the channel.");
  add("工作", "官网改版", "end", "首页首屏加载优化",
      "把首屏图片换成 WebP，懒加载了评论区，LCP 从 3.8 秒降到 1.9 秒。字体文件还是太大。",
      "下一步拆分字体，只保留常用字。");
  add("工作", "官网改版", "decide", "Use Next.js static export instead of a Node server",
      "The marketing site has no per-user content. A static export on the CDN removes the Node servers we "
      "would otherwise patch and scale.",
      "Review after the launch whether previews need a server.");
  add("工作", "官网改版", "review", "静态导出上线一个月复盘",
      "静态导出之后没有再出过服务器告警，CDN 费用每月少了四百元。预览功能用单独的分支部署解决。");
  add("个人", "线记", "end", "发布 0.3 版本的安装包",
      "Debian 包和 Windows 安装包都构建好了，签名在 CI 里完成。发布说明还差迁移指南。", "写迁移指南，周五发布。");
  add("个人", "线记", "capture", "Obsidian vault sync conflicts",
      "Syncthing keeps the losing side of a conflict as a sync-conflict file next to the note. Obsidian shows "
      "both, which confuses the graph view.");
  add("个人", "线记", "decide", "搜索索引放在缓存目录",
      "索引可以随时重建，放在缓存目录里就不会被配置同步和点文件备份带走。每个资料库一个文件，按路径的哈希命名。");
  add("家庭", "家庭账本", "capture", "三月家庭开支",
      "房贷 8200，物业费 460，水电燃气 530，孩子的钢琴课 1200，超市和菜场一共 3100。");
  add("家庭", "家庭账本", "decide", "每月固定存下收入的两成",
      "工资到账当天自动转两成到定期账户，剩下的再做预算。年底看一次效果。");
  add("家庭", "装修", "capture", "卫生间防水层验收",
      "闭水试验做了四十八小时，楼下没有渗水。墙面防水刷到了一米八，淋浴区刷到顶。");
  add("家庭", "装修", "end", "厨房橱柜安装进度", "吊柜装好了，台面还在加工，预计下周二到。水槽下面要预留净水器的位置。",
      "周二上午在家等台面安装。");
  add("工作", "运维", "end", "Kubernetes 集群升级到 1.28",
      "控制面已经升级，三个节点池里升了两个。升级过程中有一个 Pod 因为 PDB 配置太严卡住了，临时放宽后继续。",
      "明天升级最后一个节点池。");
  add("工作", "运维", "capture", "Redis 连接超时排查",
      "高峰期应用报 Redis timeout，查下来是连接池上限 50 太小，慢查询里有一个大 key 的 HGETALL。"
      "调整连接池到 200，大 key 拆成分片。");
  add("工作", "运维", "decide", "日志统一收集到 Loki",
      "ELK 集群的磁盘成本太高，日志改收到 Loki，索引只建标签。保留三十天，审计日志另存对象存储。");
  add("工作", "运维", "review", "Loki 日志方案三个月复盘",
      "查询速度比预期慢，全文检索要加时间范围才能用。成本降了六成，整体符合预期。");
  add("工作", "运维", "capture", "Nginx rate limiting for the public API",
      "limit_req_zone keyed by the API token, 20 requests per second with a burst of 40; the login endpoint "
      "gets its own stricter zone.");
  add("工作", "数据平台", "end", "Backfill of the events table finished",
      "All 1.2 billion rows are in the new partitioned table. Two partitions needed a second pass because "
      "of duplicate keys.",
      "Switch the dashboards to the new table.");
  add("工作", "数据平台", "capture", "Airflow DAG 依赖梳理",
      "每天凌晨的报表 DAG 依赖订单同步和用户画像两个上游，上游失败时报表会用旧数据生成，需要加传感器。");
  add("个人", "读书", "capture", "《置身事内》读书笔记",
      "地方政府的土地财政和城投平台是理解过去二十年基建的关键。分税制改革之后，中央和地方的收入分配发生了变化。");
  add("个人", "读书", "capture", "Designing Data-Intensive Applications, chapter 5",
      "Replication: single-leader, multi-leader and leaderless. Read-your-writes consistency needs routing "
      "the user to the leader for a while after a write.");
  add("个人", "跑步", "review", "半程马拉松备赛复盘",
      "十二周计划完成了九成，比赛用时 1 小时 52 分，比目标慢两分钟。后半程补给太晚。");
  add("个人", "跑步", "capture", "间歇跑课表",
      "周二 400 米间歇八组，配速 4 分 30，组间慢跑 200 米。周四节奏跑六公里。");
  add("工作", "官网改版", "capture", "SEO 结构化数据检查",
      "产品页缺少 Product 的结构化数据，FAQ 页的 JSON-LD 有语法错误，搜索控制台报了三十个警告。");
  add("工作", "运维", "decide", "证书改由 cert-manager 自动续期",
      "上个月有一个域名的证书过期导致故障。所有证书改由 cert-manager 签发和续期，到期前十四天告警。");
  add("工作", "数据平台", "review", "RabbitMQ 选型半年复盘",
      "订单事件峰值到了每秒八百条，RabbitMQ 单集群还有余量。延迟队列用得很多，选型符合预期。");
  add("家庭", "报税", "end", "房租专项扣除材料", "租房合同和房东身份证号已经拿到，专项附加扣除里填好了住房租金。",
      "下个月确认扣除是否生效。");
  add("工作", "运维", "capture", "Grafana alert rules for disk usage",
      "Warn at 80 percent, page at 90 percent, and predict_linear over six hours for volumes that grow fast.");
  add("个人", "线记", "capture", "Windows 下文件 ID 和修改时间",
      "目录枚举 FileIdBothDirectoryInfo 直接给出文件 ID、修改时间和变更时间，不用逐个打开文件。");
  add("工作", "官网改版", "end", "多语言切换上线",
      "英文和日文两个语言版本上线，语言切换放在页脚。翻译还有十几处待校对。");
  add("个人", "读书", "capture", "Thinking in Systems notes",
      "Stocks and flows; balancing and reinforcing feedback loops; delays in the loop cause oscillation.");
  add("家庭", "装修", "decide", "地板选实木多层而不是纯实木",
      "地暖环境下纯实木容易开裂变形，实木多层稳定性好，价格也低三成。");
  return r;
}

// A small generator with a fixed seed, so the everyday notes are the same on every run.
struct Lcg {
  // This starting value is the only seed, so changing it changes every generated note.
  std::uint64_t s = 0x9E3779B97F4A7C15ull;
  std::size_t next(std::size_t n) {
    // One step of a 64-bit linear congruential generator, wrapping modulo 2^64 through unsigned
    // overflow. The shift keeps the high bits, because the low bits of such a generator repeat
    // with short periods. The result lies in [0, n), so n must be at least 1.
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<std::size_t>((s >> 33) % n);
  }
  template <class T>
  const T& pick(const std::vector<T>& v) {
    // Each call is one draw and advances the shared state, shifting every later choice.
    return v[next(v.size())];
  }
};

// Everyday notes: meetings, handoffs and plans in the same projects, full of the common words.
std::vector<CorpusRecord> everyday() {
  std::vector<CorpusRecord> r;
  Lcg g;
  // A project with the topics its Chinese notes are about; English notes use only its area and
  // project.
  struct P {
    std::string area, project;
    std::vector<std::string> topics;
  };
  const std::vector<P> projects = {
      {"工作", "数据平台", {"报表延迟", "数据质量检查", "用户画像", "指标口径", "权限申请", "存储成本"}},
      {"工作", "官网改版", {"设计稿评审", "导航结构", "表单校验", "图片压缩", "埋点方案", "页面文案"}},
      {"工作", "运维", {"值班交接", "监控面板", "容量评估", "备份检查", "发布窗口", "告警降噪"}},
      {"个人", "线记", {"命令行帮助", "页面样式", "测试用例", "文档整理", "错误提示", "打包脚本"}},
      {"家庭", "家庭账本", {"月度预算", "保险续费", "旅行花费", "孩子学费", "信用卡账单"}},
      {"家庭", "装修", {"瓷砖选样", "灯具清单", "工期安排", "付款节点", "家具尺寸"}},
      {"个人", "读书", {"读书计划", "摘抄整理", "书单更新"}},
      {"个人", "跑步", {"周跑量", "配速记录", "装备更换"}},
  };
  const std::vector<std::string> openers = {"今天例会讨论了", "和同事一起过了一遍", "上午主要在处理",
                                            "这周重点是",     "晚上抽空整理了",     "开会确认了"};
  const std::vector<std::string> middles = {
      "为什么进度比预期慢？主要是需求又变了一次，我们需要重新确认范围。",
      "大家觉得现在的方案可以用，不用再换，但是细节还要再讨论。",
      "问题是之前的记录不完整，所以又花了一些时间把背景补上。",
      "这个问题已经出现过几次了，为什么一直没有解决？因为没有人负责跟进。",
      "目前进展正常，没有发现新的风险，测试也基本通过了。",
      "还有两个小问题没有结论，下次会议再确认。",
      "我们决定先不用新工具，用现有的流程把这件事做完。",
      "会上有人问为什么不用更简单的办法，结论是先试一周再看效果。",
  };
  const std::vector<std::string> nexts = {"周五前把结论发到群里。", "下周一再开一次短会确认。",
                                          "整理成文档，发给相关的人。", "先做一个小范围的测试。",
                                          "等对方回复后再继续。"};
  const std::vector<std::string> enOpeners = {"Weekly sync about", "Quick notes on", "Follow-up on", "Status of",
                                              "Planning session for"};
  const std::vector<std::string> enMiddles = {
      "We went through the open questions and agreed to keep the current plan for now.",
      "Most items are on track; the team will review the remaining risks next week.",
      "Why is this taking longer than planned? The scope changed twice and nobody updated the estimate.",
      "We decided not to use a new tool for this and to finish it with the existing process.",
      "The meeting ran long, so the decision on the open items moves to the next meeting.",
      "Testing found a few small issues; none of them blocks the release.",
  };
  const std::vector<std::string> enNexts = {"Send the notes to the team.", "Check again on Monday.",
                                            "Write down the decision in the doc.", "Ask for feedback by Friday."};
  const std::vector<std::string> enTopics = {"the roadmap",         "the budget review",   "the hiring plan",
                                             "the onboarding docs", "the quarterly goals", "the support queue"};
  // capture and end each appear twice among six entries, so each is drawn about a third of the
  // time, and decide and review about a sixth each.
  const std::vector<std::string> kinds = {"capture", "end", "end", "capture", "decide", "review"};
  // The draw order for each note is project, kind, then the picks of its branch.
  for (int i = 0; i < 420; ++i) {
    const P& p = g.pick(projects);
    const std::string& kind = g.pick(kinds);
    std::string title, text, next;
    // Every fourth note (i = 3, 7, … 419) is English, 105 of the 420, and takes its topic from
    // enTopics instead of the project's list.
    if (i % 4 == 3) {
      const std::string topic = g.pick(enTopics);
      title = g.pick(enOpeners) + " " + topic;
      // Two independent draws, so the same sentence can appear twice in one text.
      text = g.pick(enMiddles) + " " + g.pick(enMiddles);
      next = g.pick(enNexts);
    } else {
      const std::string& topic = g.pick(p.topics);
      // The suffix cycles with i % 3. i = 0 takes the first suffix, i = 4 the second (4 % 3 = 1)
      // and i = 8 the third.
      title = topic + (i % 3 == 0 ? "会议记录" : i % 3 == 1 ? "进展" : "讨论");
      // The topic appears in both title and text, followed by two independently drawn middle
      // sentences.
      text = g.pick(openers) + topic + "。" + g.pick(middles) + g.pick(middles);
      next = g.pick(nexts);
    }
    // Generated notes get the same body() layout as the written ones.
    r.push_back({p.area, p.project, kind, title, body(title, text, next)});
  }
  return r;
}

}  // namespace

std::vector<CorpusRecord> searchCorpus() {
  // Generated records are moved in after the written ones, so the written records keep the front
  // indices.
  auto out = written();
  for (auto& r : everyday()) out.push_back(std::move(r));
  return out;
}

}  // namespace threadle::testing_corpus
