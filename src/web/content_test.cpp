/*
 * Checks serveContent through the shared server's 20-byte /content resource: HEAD, single ranges,
 * If-Range, date conditions in all three HTTP date formats, and a multipart answer to several
 * ranges.
 */
#include "web/content.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "web/test_server.h"

namespace threadle::web {
namespace {

using testing::Req;

// "/content" of the shared server: 20 bytes, last modified at a fraction of a second.
using ContentTest = testing::HttpTest;

// HEAD states the length of the 200 while sending no bytes.
TEST_F(ContentTest, HeadSendsTheLengthButNoBody) {
  auto head = testing::send(addr, Req{"HEAD", "/content"});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Length"), "20");
  EXPECT_EQ(head.body, "");
}

// The resource's modification time has a fraction, so lastMod is that time cut to whole seconds. A
// date one second earlier is older than the content, which is why 22:13:19 fails If-Range, gets a
// 200 from If-Modified-Since and a 412 from If-Unmodified-Since.
TEST_F(ContentTest, ContentRangesAndConditions) {
  const std::string lastMod = "Tue, 14 Nov 2023 22:13:20 GMT";
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body, contentRange;
  } cases[] = {
      {{}, 200, "0123456789abcdefghij", ""},
      {{{"Range", "bytes=0-3"}}, 206, "0123", "bytes 0-3/20"},
      {{{"Range", "bytes=18-"}}, 206, "ij", "bytes 18-19/20"},
      {{{"Range", "bytes=-3"}}, 206, "hij", "bytes 17-19/20"},
      {{{"Range", "bytes=15-99"}}, 206, "fghij", "bytes 15-19/20"},
      {{{"Range", "bytes=-99"}}, 206, "0123456789abcdefghij", "bytes 0-19/20"},
      {{{"Range", "bytes=20-"}}, 416, "invalid range: failed to overlap\n", "bytes */20"},
      {{{"Range", "bytes=5-2"}}, 416, "invalid range\n", "bytes */20"},
      {{{"Range", "items=0-1"}}, 416, "invalid range\n", "bytes */20"},
      {{{"Range", "bytes=0-15,5-19"}}, 200, "0123456789abcdefghij", ""},  // more than the whole
      {{{"Range", "bytes=0-1"}, {"If-Range", lastMod}}, 206, "01", "bytes 0-1/20"},
      {{{"Range", "bytes=0-1"}, {"If-Range", "Tue, 14 Nov 2023 22:13:19 GMT"}}, 200, "0123456789abcdefghij", ""},
      {{{"If-Modified-Since", lastMod}}, 304, "", ""},
      {{{"If-Modified-Since", "Tue, 14 Nov 2023 22:13:19 GMT"}}, 200, "0123456789abcdefghij", ""},
      {{{"If-Modified-Since", "Tuesday, 14-Nov-23 22:13:20 GMT"}}, 304, "", ""},
      {{{"If-Modified-Since", "Tue Nov 14 22:13:20 2023"}}, 304, "", ""},
      {{{"If-Modified-Since", "Tue Nov 14 22:13:19 2023"}}, 200, "0123456789abcdefghij", ""},
      {{{"If-Unmodified-Since", "Tue, 14 Nov 2023 22:13:19 GMT"}}, 412, "", ""},
  };
  for (const auto& c : cases) {
    // Traced by the first header's value, so failing cases can be told apart.
    SCOPED_TRACE(c.headers.empty() ? "plain" : c.headers[0].second);
    auto a = get("/content", c.headers);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
    EXPECT_EQ(a.header("Content-Range"), c.contentRange);
    // Only full and partial answers carry the content headers, and Content-Length must equal the
    // body actually sent.
    if (c.status == 200 || c.status == 206) {
      EXPECT_EQ(a.header("Last-Modified"), lastMod);
      EXPECT_EQ(a.header("Content-Type"), "application/octet-stream");
      EXPECT_EQ(a.header("Accept-Ranges"), "bytes");
      EXPECT_EQ(a.header("Content-Length"), std::to_string(c.body.size()));
    }
    if (c.status == 304) {
      EXPECT_EQ(a.header("Content-Length"), "20");  // what a 200 would send, not the empty body's 0
    }
  }
}

TEST_F(ContentTest, MultipleRangesAreMultipartByteranges) {
  // Three ranges, the last a suffix, so -2 of 20 bytes becomes 18-19.
  auto a = get("/content", {{"Range", "bytes=0-1, 5-6,-2"}});
  ASSERT_EQ(a.status, 206);
  std::string type = a.header("Content-Type");
  ASSERT_TRUE(type.starts_with("multipart/byteranges; boundary=")) << type;
  // The boundary is random, so it is read back from the header to build the expected body. The
  // first delimiter has no leading CRLF, and the body ends with the closing delimiter.
  std::string b = type.substr(type.find('=') + 1);
  std::string want =
      "--" + b + "\r\nContent-Range: bytes 0-1/20\r\nContent-Type: application/octet-stream\r\n\r\n01" + "\r\n--" + b +
      "\r\nContent-Range: bytes 5-6/20\r\nContent-Type: application/octet-stream\r\n\r\n56" + "\r\n--" + b +
      "\r\nContent-Range: bytes 18-19/20\r\nContent-Type: application/octet-stream\r\n\r\nij" + "\r\n--" + b + "--\r\n";
  EXPECT_EQ(a.body, want);
  EXPECT_EQ(a.header("Content-Length"), std::to_string(want.size()));
}

}  // namespace
}  // namespace threadle::web
