/*
 * Tests readForm through the shared /form route, which answers with status=N followed by the
 * form's values and files, one per line. FormTest answers in process and FormOverTheWire over a
 * real connection. The status numbers follow FormStatus: 0 Ok, 1 BadMultipart, 2 BadUrlencoded.
 * The cases cover URL-encoded parsing, the file memory budget and spilling, parts split across
 * chunk sizes, the body cap and multipart syntax.
 */
#include "web/form.h"

#include <gtest/gtest.h>

#include <string>

#include "base/system.h"
#include "base/testing/os.h"
#include "testing.h"
#include "web/test_server.h"

namespace threadle::web {
namespace {

using testing::Req;

// POST "/form" of the shared routes, with a body cap of 1000 bytes and 10 bytes of file memory,
// answered in this process; FormOverTheWire sends to the server.
using FormTest = testing::RoutesInProcess;
using FormOverTheWire = testing::HttpTest;

TEST_F(FormTest, UrlencodedForm) {
  auto a = inProcess(Req{"POST",
                         "/form",
                         {{"Content-Type", "application/x-www-form-urlencoded"}},
                         "token=t&kind=end&shares=a&shares=b+c&title=%E7%BA%BF"});
  EXPECT_EQ(a.status, 200);
  // + decodes to a space and percent escapes to UTF-8 bytes, and repeated keys keep their order.
  EXPECT_EQ(a.body, "status=0\ntoken=t\nkind=end\nshares=a\nshares=b c\ntitle=线");
  auto bad = inProcess(Req{"POST", "/form", {{"Content-Type", "application/x-www-form-urlencoded"}}, "a=%zz"});
  // A bad percent escape fails the whole form, leaving only the status.
  EXPECT_EQ(bad.body, "status=2");
  // Not a form type: the body is not read and the form is empty.
  auto other = inProcess(Req{"POST", "/form", {{"Content-Type", "text/plain"}}, "token=t"});
  EXPECT_EQ(other.body, "status=0");
}

TEST_F(FormTest, MultipartKeepsSmallFilesInMemoryAndSpillsLargeOnes) {
  threadle::testing::TempDir tmp;
  // Temporary files go under TMPDIR here, so the check at the end can see that none outlive the
  // request.
  setEnv("TMPDIR", tmp.path());
  // Each part is a name, a file name, its content, and whether it is sent as a file.
  auto [body, type] = testing::multipart({
      {"kind", "", "end"},
      {"file", "报告 1.txt", "0123456789ABCDEFGHIJ", true},  // over the 10-byte memory budget
      {"other", "a.txt", "abc", true},
      {"file", "second.txt", "ignored", true},
      {"empty", "", "", true},  // a file input left empty is a plain value
      {"shares", "", "x"},
      {"shares", "", "y"},
  });
  auto a = inProcess(Req{"POST", "/form", {{"Content-Type", type}}, body});
  unsetEnv("TMPDIR");
  EXPECT_EQ(a.status, 200);
  EXPECT_NE(a.body.find("status=0\nkind=end\n"), std::string::npos) << a.body;
  EXPECT_NE(a.body.find("shares=x\nshares=y"), std::string::npos) << a.body;
  // A file line reads field, file name, size and content. The 20-byte file went past the 10-byte
  // budget and was spilled; the 3-byte one stayed in memory.
  EXPECT_NE(a.body.find("file file 报告 1.txt 20 0123456789ABCDEFGHIJ"), std::string::npos) << a.body;
  EXPECT_NE(a.body.find("file other a.txt 3 abc"), std::string::npos) << a.body;
  // The second part named file is dropped, since only the first file of a field is kept.
  EXPECT_EQ(a.body.find("ignored"), std::string::npos) << a.body;
  // No temporary file is left once the request is done.
  EXPECT_TRUE(threadle::testing::listDir(tmp.path()).empty());
}

TEST_F(FormTest, MultipartKeepsEveryPartHoweverTheBodyArrives) {
  // A roomy budget, so no limit cuts anything here.
  limits = FormLimits{1 << 20, 1 << 20};
  auto [body, type] = testing::multipart({
      {"title", "", ""},
      {"title", "", "x"},
      {"shares", "", ""},
      {"shares", "", "ab"},
      {"shares", "", ""},
      {"details", "", "跨过多个分块的一段文字"},
      {"file", "", "", true},  // a file input left empty
      {"file", "a.txt", "abc", true},
  });
  // Empty values stay as entries, and the file input left empty appears as the plain value file=.
  const std::string want =
      "status=0\ntitle=\ntitle=x\nshares=\nshares=ab\nshares=\ndetails=跨过多个分块的一段文字\nfile=\nfile file a.txt "
      "3 abc";
  struct Case {
    std::string name;
    bool chunked;
    std::size_t piece;
  } cases[] = {{"declared length", false, 0}, {"byte by byte", true, 1}, {"seven bytes at a time", true, 7}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Req r{"POST", "/form", {{"Content-Type", type}}, body, c.chunked};
    if (c.chunked) r.piece = c.piece;
    EXPECT_EQ(inProcess(r).body, want);
  }
}

TEST_F(FormOverTheWire, BodyCapIsCountedAsTheUploadArrives) {
  // The /form cap is 1000 bytes: 992 bytes of fields fit, 1012 do not, and 5 MiB goes far past it.
  std::string fields = "a=" + std::string(990, 'x');
  struct Case {
    std::string name;
    bool chunked;
    std::string body;
    std::string want;
  } cases[] = {
      {"declared within", false, fields, "status=0"},
      {"declared over", false, fields + std::string(20, 'y'), "status=2"},
      {"chunked within", true, fields, "status=0"},
      {"chunked over", true, fields + std::string(20, 'y'), "status=2"},
      {"chunked far over", true, std::string(5 << 20, 'z'), "status=2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Req r{"POST", "/form", {{"Content-Type", "application/x-www-form-urlencoded"}}, c.body, c.chunked};
    auto a = testing::send(addr, r);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body.substr(0, 8), c.want);
  }
  // A client that waits for "100 Continue" gets the refusal before it sends the body.
  auto early = testing::exchange(addr, "POST /form HTTP/1.1\r\nHost: " + addr +
                                           "\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                                           "Content-Length: 5000\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(early.status, 200);
  EXPECT_EQ(early.body, "status=2");
  EXPECT_EQ(early.raw.find("100 Continue"), std::string::npos);
  // A 2000-byte file goes past the cap inside multipart too, giving BadMultipart both chunked and
  // with a declared length.
  auto [body, type] = testing::multipart({{"file", "big.bin", std::string(2000, 'q'), true}});
  EXPECT_EQ(testing::send(addr, Req{"POST", "/form", {{"Content-Type", type}}, body, true}).body, "status=1");
  EXPECT_EQ(testing::send(addr, Req{"POST", "/form", {{"Content-Type", type}}, body}).body, "status=1");
}

// Each of these types or bodies must give BadMultipart.
TEST_F(FormTest, MalformedMultipartFails) {
  auto [body, type] = testing::multipart({{"title", "", "x"}});
  struct Case {
    std::string name, type, body;
  } cases[] = {
      {"no boundary", "multipart/form-data", body},
      {"cut short", type, body.substr(0, body.size() - 10)},
      {"mixed", "multipart/mixed; boundary=x", "--x--\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(inProcess(Req{"POST", "/form", {{"Content-Type", c.type}}, c.body}).body, "status=1");
  }
}

// Multipart syntax rules. Text before the first delimiter is skipped, but anything after the
// closing delimiter fails. An unquoted name gives an empty key, shown as =1. Oversized header
// lines and boundaries, and empty boundaries, fail the parse.
TEST_F(FormTest, MultipartBodiesReadByTheirOwnRules) {
  limits = FormLimits{1 << 20, 1 << 20};
  const std::string type = "multipart/form-data; boundary=xyz";
  const std::string part = "--xyz\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--xyz--";
  const std::string nested =
      "--xyz\r\nContent-Disposition: form-data; name=\"files\"\r\nContent-Type: multipart/mixed; boundary=in\r\n\r\n"
      "--in\r\nContent-Disposition: file; filename=\"a.txt\"\r\n\r\naaa\r\n"
      "--in\r\nContent-Disposition: file; filename=\"b.txt\"\r\n\r\nbb\r\n--in--\r\n"
      "--xyz\r\nContent-Disposition: form-data; name=\"t\"\r\n\r\nv\r\n--xyz--\r\n";
  struct Case {
    std::string name, type, body, want;
  } cases[] = {
      {"closing delimiter at the very end", type, part, "status=0\na=1"},
      {"closing delimiter and a line end", type, part + "\r\n", "status=0\na=1"},
      {"text before the first delimiter is skipped", type, "ignored -- not it\r\n" + part, "status=0\na=1"},
      {"no delimiter at all", type, "just text", "status=0"},
      {"nothing may follow the closing delimiter", type, part + "\r\nmore", "status=1"},
      {"line ends of a bare LF", type, "--xyz\nContent-Disposition: form-data; name=\"a\"\n\n1\r\n--xyz--",
       "status=0\na=1"},
      {"a quoted boundary", "multipart/form-data; boundary=\"xyz\"", part, "status=0\na=1"},
      {"the name must be quoted", type, "--xyz\r\nContent-Disposition: form-data; name=a\r\n\r\n1\r\n--xyz--",
       "status=0\n=1"},
      {"a header line longer than 64 KiB", type,
       "--xyz\r\nContent-Disposition: form-data; name=\"a\"; x=\"" + std::string(70000, 'x') + "\"\r\n\r\n1\r\n--xyz--",
       "status=1"},
      {"an empty boundary", "multipart/form-data; boundary=\"\"", "--\r\n\r\n1\r\n----", "status=1"},
      {"a boundary over 32 KiB", "multipart/form-data; boundary=" + std::string(32768, 'b'), "", "status=1"},
      // the first nested file is kept; the part after the group has its own name again
      {"nested parts", type, nested, "status=0\nt=v\nfile files a.txt 3 aaa"},
      {"nested parts without a boundary", type,
       "--xyz\r\nContent-Disposition: form-data; name=\"f\"\r\nContent-Type: multipart/mixed; boundary=\r\n\r\n--\r\n",
       "status=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Piece 0 sends with a declared length, while 1 and 5 send chunked, so every case must read
    // the same however it is split.
    for (std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{5}}) {
      SCOPED_TRACE(piece);
      Req r{"POST", "/form", {{"Content-Type", c.type}}, c.body, piece > 0};
      if (piece > 0) r.piece = piece;
      EXPECT_EQ(inProcess(r).body, c.want);
    }
  }
}

}  // namespace
}  // namespace threadle::web
