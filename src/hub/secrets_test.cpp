#include "hub/secrets.h"

#include <gtest/gtest.h>

#include <cctype>
#include <random>
#include <string>

namespace threadle {
namespace {

std::string rep(const std::string& s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

TEST(Secrets, FiveFormsAnyCase) {
  const std::string a22(22, 'a'), a25(25, 'a'), a30(30, 'a');
  // each token as written, then in upper and lower case, with and without a word character around it.
  // A word character after a token only breaks it where the token's own class cannot take it in.
  struct Token {
    std::string text, breakingAfter;
  };
  const Token tokens[] = {
      {"sk-" + a22, ""},
      {"sk-proj-" + std::string(20, 'X') + "_-9", ""},
      {"ghp_" + a25, "_"},
      {"gho_" + a25, "_"},
      {"ghu_" + a25, "_"},
      {"ghs_" + a25, "_"},
      {"ghr_" + std::string(24, 'b') + "9", "_"},
      {"github_pat_" + a30, ""},
      {"github_pat_11ABCDEFG0" + std::string(20, '_') + "x", ""},
      {"AKIAIOSFODNN7EXAMPLE", "x7_"},
  };
  for (const auto& token : tokens) {
    for (const auto& t : {token.text, upper(token.text), lower(token.text)}) {
      SCOPED_TRACE(t);
      EXPECT_TRUE(secretMatch(t));
      EXPECT_TRUE(secretMatch("key " + t + " here"));
      EXPECT_TRUE(secretMatch("key=" + t + "."));
      EXPECT_TRUE(secretMatch("(" + t + ")\n"));
      EXPECT_TRUE(secretMatch("中" + t));  // not an ASCII word character
      for (const char* before : {"x", "7", "_"}) EXPECT_FALSE(secretMatch(before + t)) << before;
      for (char after : token.breakingAfter) EXPECT_FALSE(secretMatch(t + after)) << after;
      if (token.breakingAfter.empty()) {
        EXPECT_TRUE(secretMatch(t + "x_7"));
      }
    }
  }
  struct Case {
    std::string text;
    bool want;
  };
  const Case cases[] = {
      {"sk-" + std::string(21, 'a'), false},
      {"sk-" + std::string(21, 'a') + "-", true},  // the hyphen is part of the key
      {"sk-" + std::string(21, 'a') + " b", false},
      {"ghp_" + std::string(24, 'a'), false},
      {"ghx_" + a25, false},
      {"ghp_" + std::string(24, 'a') + "-" + a25, false},
      {"github_pat_" + std::string(29, 'a'), false},
      {"AKIA" + std::string(16, 'Z'), true},
      {"akia" + std::string(16, 'z'), true},
      {"AKIA" + std::string(15, 'Z'), false},
      {"AKIA" + std::string(17, 'Z'), false},
      {"AKIA" + std::string(16, 'Z') + "-x", true},
      {"xAKIA" + std::string(16, 'Z'), false},
      {"-----BEGIN PRIVATE KEY-----", true},
      {"-----BEGIN RSA PRIVATE KEY-----", true},
      {"-----BEGIN OPENSSH PRIVATE KEY-----", true},
      {"-----begin ec private key-----", true},
      {"x-----BEGIN ENCRYPTED PRIVATE KEY-----x", true},
      {"-----BEGIN PUBLIC KEY-----", false},
      {"-----BEGIN RSA-PSS PRIVATE KEY-----", false},
      {"-----BEGIN PRIVATE KEY----", false},
      {"", false},
      {"ordinary text about sk- and ghp_ and AKIA", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(secretMatch(c.text), c.want);
  }
  // a token deep inside binary data
  std::string blob(1 << 20, '\0');
  for (std::size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<char>(i * 131 % 251);
  EXPECT_FALSE(secretMatch(blob));
  blob.replace(700000, 22,
               "\xff"
               "AKIAIOSFODNN7EXAMPLE\x00");
  EXPECT_TRUE(secretMatch(blob));
}

// Every further form with a sample shaped like the service's own and a near miss that falls just
// short of the shape; both alone and inside a sentence.
TEST(Secrets, ServiceFormats) {
  const std::string hex32 = rep("0123456789abcdef", 2), hex40 = hex32 + "01234567", alnum = "aB3dE5gH7jK9mN1pQ3sT";
  const std::string b64_86 = rep("Ab3+/x", 14) + "Zz";  // 86 characters
  struct Case {
    const char* form;
    std::string sample, nearMiss;
  };
  const Case cases[] = {
      {"pgp private key", "-----BEGIN PGP PRIVATE KEY BLOCK-----", "-----BEGIN PGP PUBLIC KEY BLOCK-----"},
      {"age identity", "AGE-SECRET-KEY-1" + rep("QPZRY9X8GF2TVDW0S3JN54KHCE6MUA7L", 2).substr(0, 58),
       "AGE-SECRET-KEY-1" + rep("QPZRY9X8GF2TVDW0S3JN54KHCE6MUA7L", 2).substr(0, 57)},
      {"azure storage", "DefaultEndpointsProtocol=https;AccountName=acct;AccountKey=" + b64_86 + "==;",
       "AccountKey=" + b64_86.substr(0, 40) + "=="},
      {"azure service bus", "Endpoint=sb://ns.servicebus.windows.net/;SharedAccessKey=" + b64_86.substr(0, 43) + "=",
       "SharedAccessKey=<key>"},
      {"aws temporary key id", "ASIAY34FZKBOKMUTVV7A", "ASIAY34FZKBOKMUTVV7"},
      {"aws key id, lower case", "AKIAIOSFODNN7EXAMPLE", "asiay34fzkbokmutvv7a"},
      {"jwt",
       "Authorization: Bearer "
       "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiIxMjM0NTY3ODkwIiwibmFtZSI6IkpvaG4ifQ."
       "SflKxwRJSMeKKF2QT4fwpMeJf36POk6yJV_adQssw5c",
       "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiIxMjM0NTY3ODkwIiwibmFtZSI6IkpvaG4ifQ"},
      {"jwt without signature", "eyJhbGciOiJub25lIn0.eyJzdWIiOiJhZG1pbiJ9.",
       "EYJHBGCIOIJUB25LIN0.EYJZDWIIOIJHZG1PBIJ9."},
      {"slack bot", "xoxb-17653672481-19874698323-pdFZKVeTuE8sk7oOcBrzbqgy", "xoxb-your-token-here"},
      {"slack user", "xoxp-1234567890-1234567890-1234567890-" + hex32, "xoxp-1234567890"},
      {"slack app", "xapp-1-A0123456789-1234567890123-" + hex32, "xapp-1-A01234"},
      {"slack webhook", "https://hooks.slack.com/services/T00000000/B00000000/XXXXXXXXXXXXXXXXXXXXXXXX",
       "https://hooks.slack.com/services/T00000000/"},
      {"stripe secret", "sk_live_4eC39HqLyjWDarjtT1zdp7dc", "pk_live_4eC39HqLyjWDarjtT1zdp7dc"},
      {"stripe restricted", "rk_live_51H" + alnum, "rk_live_short"},
      {"stripe test", "sk_test_4eC39HqLyjWDarjtT1zdp7dc", "sk_test_"},
      {"stripe webhook", "whsec_" + alnum + alnum, "whsec_" + alnum},
      {"google api key", "AIzaSyDaGmWKa4JsXZ-HjGw7ISLn_3namBGewQe", "AIzaSyDaGmWKa4JsXZ-HjGw7ISLn_3namBGewQ"},
      {"google oauth secret", "GOCSPX-" + alnum + "aB3dE5gH", "GOCSPX-" + alnum},
      {"google access token", "ya29.a0AfH6SMBx" + alnum, "ya29.a0AfH6SM"},
      {"postgres url", "postgres://admin:S3cr3t@host/db", "postgres://admin@host/db"},
      {"mysql url", "mysql://root:hunter2@127.0.0.1:3306/app", "mysql://127.0.0.1:3306/app"},
      {"mongodb url", "mongodb+srv://app:p%40ss@cluster0.example.net/", "mongodb+srv://cluster0.example.net/"},
      {"redis url", "redis://:s3cret@cache:6379/0", "redis://cache:6379/0"},
      {"https clone url", "git clone https://deploy:Zx9Qw8Er7@git.example.com/org/repo.git",
       "git clone https://deploy@git.example.com/org/repo.git"},
      {"url, placeholder password", "amqp://guest:a1@mq", "postgres://app:${PGPASSWORD}@db/app"},
      {"url, masked password", "ftp://u:pw@files", "mysql://root:****@db/app"},
      {"gitlab personal", "glpat-" + alnum, "glpat-" + alnum.substr(0, 19)},
      {"gitlab deploy", "gldt-" + alnum, "gldt-abc"},
      {"gitlab runner", "glrt-" + alnum + "xyz", "glrt-"},
      {"gitlab runner registration", "GR1348941" + alnum, "GR1348941abc"},
      {"npm", "npm_" + rep("aB3", 12), "npm_" + rep("aB3", 12) + "x"},
      {"pypi", "pypi-AgEIcHlwaS5vcmc" + rep("ab_-C", 10), "pypi-AgEIcHlwaS5vcmc"},
      {"rubygems", "rubygems_" + hex32 + "0123456789abcdef", "rubygems_" + hex32},
      {"twilio", "SK" + hex32, "SK" + hex32.substr(1)},
      {"sendgrid", "SG." + alnum + "x_" + "." + rep("aB3dE5gH-_", 4) + "xyz",
       "SG." + alnum + "x_" + "." + rep("aB3dE5gH-_", 4) + "xy"},
      {"postman", "PMAK-" + hex32.substr(0, 24) + "-" + hex32 + "ab", "PMAK-" + hex32.substr(0, 24)},
      {"hugging face", "hf_" + rep("aBcDeFgHiJkLmNoPqR", 2).substr(0, 34),
       "hf_" + rep("aBcDeFgHiJkLmNoPqR", 2).substr(0, 33)},
      {"replicate", "r8_" + alnum + alnum.substr(0, 17), "r8_" + alnum},
      {"groq", "gsk_" + rep("aB3d", 13), "gsk_" + rep("aB3d", 12)},
      {"xai", "xai-" + rep("aB3d", 20), "xai-" + rep("aB3d", 19)},
      {"perplexity", "pplx-" + rep("aB3d", 12), "pplx-" + rep("aB3d", 11)},
      {"shopify", "shpat_" + hex32, "shpat_" + hex32.substr(2)},
      {"square", "sq0atp-" + alnum + "ab", "sq0atp-" + alnum.substr(0, 10)},
      {"digitalocean", "dop_v1_" + hex32 + hex32, "dop_v1_" + hex32},
      {"databricks", "dapi" + hex32, "dapi" + hex32.substr(4)},
      {"atlassian", "ATATT3xFfGF0" + rep(alnum, 3), "ATATT3xFfGF0"},
      {"linear", "lin_api_" + alnum + alnum, "lin_api_" + alnum},
      {"notion", "secret_" + alnum + alnum + "aB3", "secret_" + alnum},
      {"notion new", "ntn_12345678901" + alnum + "aB3dE5gH7jK9mN1", "ntn_12345678901"},
      {"figma", "figd_" + alnum + alnum, "figd_" + alnum},
      {"supabase", "sbp_" + hex40, "sbp_" + hex32},
      {"azure ad client secret", "abc8Q~" + alnum + alnum.substr(0, 14), "abc8Q-" + alnum + alnum.substr(0, 14)},
      {"telegram bot", "123456789:AA" + alnum + alnum.substr(0, 13), "123456789:AB" + alnum + alnum.substr(0, 13)},
      {"discord webhook", "https://discord.com/api/webhooks/123456789012345678/" + rep(alnum, 4),
       "https://discord.com/api/webhooks/123456789012345678/"},
      {"doppler", "dp.pt." + alnum + alnum + "aB3", "dp.pt." + alnum},
      {"grafana cloud", "glc_" + alnum + alnum, "glc_" + alnum},
      {"grafana service account", "glsa_" + alnum + alnum.substr(0, 12) + "_0a1b2c3d", "glsa_" + alnum + "_0a1b2c3d"},
      {"vault", "hvs." + rep(alnum, 5), "hvs." + alnum},
      {"terraform cloud", "abcdefghijklmn.atlasv1." + rep(alnum, 3), "abcdefghijklmn.atlasv1." + alnum},
      {"pulumi", "pul-" + hex40, "pul-" + hex32},
      {"sentry", "sntrys_eyJpYXQiOjE2ODQ" + alnum + alnum, "sntrys_eyJpYXQ"},
      {"1password", "ops_eyJ" + rep(alnum, 6), "ops_eyJ" + alnum},
      {"new relic", "NRAK-" + rep("A1B2C3D4E", 3), "NRAK-" + rep("A1B2C3D4E", 2)},
      {"heroku", "HRKU-" + alnum + alnum, "HRKU-" + alnum},
      {"mapbox", "sk.eyJ1IjoibWFwYm94IiwiYSI6ImNr.abc", "pk.eyJ1IjoibWFwYm94IiwiYSI6ImNr.abc"},
      {"dropbox", "sl." + rep(alnum, 7), "sl." + rep(alnum, 6)},
      {"alibaba cloud", "LTAI" + alnum, "LTAI" + alnum.substr(1)},
      {"tencent cloud", "AKID" + alnum + alnum.substr(0, 12), "AKID" + alnum},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.form);
    EXPECT_TRUE(secretMatch(c.sample)) << c.sample;
    EXPECT_TRUE(secretMatch("配置里写着 " + c.sample + " 先这样用\n")) << c.sample;
    EXPECT_FALSE(secretMatch(c.nearMiss)) << c.nearMiss;
    EXPECT_FALSE(secretMatch("配置里写着 " + c.nearMiss + " 先这样用\n")) << c.nearMiss;
  }
}

// Notes as people write them: none of it is refused.
TEST(Secrets, OrdinaryNotesPass) {
  std::mt19937 rng(27);
  std::string blob;
  for (int i = 0; i < 3000; ++i) blob += static_cast<char>(rng() & 0xff);
  static constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string base64 = "```\n";
  for (std::size_t i = 0; i + 3 <= blob.size(); i += 3) {
    unsigned v = static_cast<unsigned char>(blob[i]) << 16 | static_cast<unsigned char>(blob[i + 1]) << 8 |
                 static_cast<unsigned char>(blob[i + 2]);
    for (int shift : {18, 12, 6, 0}) base64 += kB64[(v >> shift) & 63];
    if (i % 57 == 54) base64 += "\n";
  }
  base64 += "\n```";
  const std::string notes[] = {
      "今天把交接流程理了一遍：先跑测试，再看日志，最后把下一步写清楚。",
      "客户说下周三前要第一版报告，数据口径按 2025 年的为准，不含退款。",
      "Refactored the sync loop; the retry now backs off exponentially and gives up after 5 tries.",
      "Decided against sk-learn's pipeline for now: too much glue for three features. Task-force meets Friday.",
      "commit 3f9a1c2b7e4d5f60718293a4b5c6d7e8f9012345 fixed the race; see also a1b2c3d4e5f6.",
      "build id 9b2f4c1e-7d3a-4e8b-9c0f-1a2b3c4d5e6f, request 123e4567-e89b-12d3-a456-426614174000",
      "交接/20260116T093000Z-0123456789abcdef.md 与 资料/" + std::string(64, 'c') + ".md",
      "paired P56IOI7-MZJNU2Y-IQGDREY-DM2MGTI-MGL3BXN-PQ6W5BM-TBBZ4TJ-XZWICQ2 as laptop",
      "logo:\n" + base64,
      "![px](data:image/"
      "png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==)",
      "docs at https://example.com/a/b?q=1#frag, repo https://github.com/org/repo.git, mirror http://127.0.0.1:8080/x",
      "db at postgres://localhost:5432/app and postgres://app@db.internal/app, ssh://git@github.com:22/org/repo",
      "mail bob@example.com or user@host:22; see mailto:team@example.com",
      "the token goes in env:STRIPE_KEY, the db password in op://Private/db/password",
      "AKIA keys are rotated monthly; never paste sk- or ghp_ tokens, and xoxb- tokens live in the vault",
      "JWT headers start with eyJhbGciOi, which is base64 for {\"alg\":",
      "export DATABASE_URL=\"postgres://app:${DB_PASSWORD}@db/app\" and a template postgres://%s:%s@%s/%s",
      "C:\\Users\\me\\kestrel\\Hub, ~/kestrel/Hub/个人/项目/报告, [[报告/交接]]",
      "version 1.2.3-rc.4+build.5, port 17431, 2026-01-16T09:30:00+08:00, ¥1,280.00",
      "const secretKey = process.env.SECRET_KEY; // never a literal\nconst url = `${base}/v1/${id}`;",
      "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
      "SKU: SK-2024-000123, ticket ASIA-1234, order ACCA2024, pypi package, npm_modules, glpat docs",
      "MT-1234.abcdef.ghijkl, M.Sc. thesis, N/A, 123456789:AB, x:y@z",
  };
  for (const auto& note : notes) {
    SCOPED_TRACE(note.substr(0, 80));
    EXPECT_FALSE(secretMatch(note));
  }
}

}  // namespace
}  // namespace threadle
