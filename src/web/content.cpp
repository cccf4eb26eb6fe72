/*
 * Answers a request from an open file or a memory view as HTTP GET and HEAD do. serveContent sets
 * Last-Modified and settles the date conditions first, lets If-Range drop the Range header, then
 * has parseRanges turn it into ByteRange pieces clipped to the size. No ranges gives a 200 with
 * the whole content, one range a 206 with Content-Range, and several a multipart/byteranges body
 * whose reader streams header text and Source slices in order.
 */
#include "web/content.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/random.h"
#include "web/http_date.h"
#include "web/text.h"

namespace threadle::web {

namespace {

struct ByteRange {
  std::uint64_t start = 0, length = 0;
};

constexpr std::size_t kMaxRanges = 64;

enum class RangeResult { None, Ok, Invalid, NoOverlap };

// Appends each satisfiable range, clipped to size, to out in the order given, skipping empty items
// between commas. A malformed item makes the whole header Invalid; unsatisfiable items are only
// noted, so NoOverlap comes back only when no item is satisfiable.
RangeResult parseRanges(std::string_view s, std::uint64_t size, std::vector<ByteRange>& out) {
  if (s.empty()) return RangeResult::None;
  constexpr std::string_view prefix = "bytes=";
  if (!s.starts_with(prefix)) return RangeResult::Invalid;
  s.remove_prefix(prefix.size());
  bool noOverlap = false;
  while (true) {
    std::size_t comma = s.find(',');
    std::string_view ra = trimOWS(s.substr(0, comma));
    if (!ra.empty()) {
      std::size_t dash = ra.find('-');
      if (dash == std::string_view::npos) return RangeResult::Invalid;
      std::string_view a = trimOWS(ra.substr(0, dash)), b = trimOWS(ra.substr(dash + 1));
      std::uint64_t x, y;
      ByteRange r;
      if (a.empty()) {
        if (!parseUint(b, y)) return RangeResult::Invalid;
        if (y == 0) {
          noOverlap = true;
        } else {
          // Suffix range, the last y bytes and at most the whole. For size 20, -3 gives start 17
          // and length 3, and -99 gives start 0 and length 20. With size 0 the length is 0, so the
          // range does not overlap.
          r.start = size - std::min(y, size);
          r.length = size - r.start;
          if (r.length == 0)
            noOverlap = true;
          else
            out.push_back(r);
        }
      } else {
        if (!parseUint(a, x)) return RangeResult::Invalid;
        if (x >= size) {
          noOverlap = true;
        } else {
          r.start = x;
          if (b.empty()) {
            r.length = size - x;
          } else {
            if (!parseUint(b, y) || x > y) return RangeResult::Invalid;
            // The end is clipped to the last byte: 15-99 of 20 bytes gives 19 - 15 + 1 = 5 bytes.
            r.length = std::min(y, size - 1) - x + 1;
          }
          out.push_back(r);
        }
      }
    }
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  if (out.empty() && noOverlap) return RangeResult::NoOverlap;
  return out.empty() ? RangeResult::None : RangeResult::Ok;
}

std::chrono::system_clock::time_point truncSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t);
}

// The shared source of one response's bytes.
struct Source {
  File file;
  std::string_view memory;
  // Returns the count of bytes copied, or -1 past the end of memory or when a file read fails or
  // yields nothing.
  long read(std::uint64_t pos, char* buf, std::size_t n) const {
    if (!file) {
      if (pos >= memory.size()) return -1;
      n = std::min<std::uint64_t>(n, memory.size() - pos);
      std::memcpy(buf, memory.data() + pos, n);
      return static_cast<long>(n);
    }
    auto r = file.readAt(pos, buf, n);
    return r && *r > 0 ? static_cast<long>(*r) : -1;
  }
};

}  // namespace

void serveContent(Request& req, Response& resp, Content content) {
  const std::uint64_t size = content.size;
  resp.set("Accept-Ranges", "bytes");
  std::optional<std::chrono::system_clock::time_point> mod;
  // A time of zero since the epoch counts as no time, so neither Last-Modified nor any date
  // condition applies.
  if (content.modified && content.modified->time_since_epoch().count() != 0) mod = truncSeconds(*content.modified);
  if (mod) resp.set("Last-Modified", httpDate(*mod));

  const bool getOrHead = req.method == "GET" || req.method == "HEAD";
  if (mod) {
    if (auto t = parseHttpDate(req.header("If-Unmodified-Since")); t && *mod > *t) {
      resp.status = 412;
      resp.body.clear();
      return;
    }
    // If-Modified-Since applies only to GET and HEAD, and is ignored whenever If-None-Match is
    // present.
    if (getOrHead && !req.hasHeader("If-None-Match")) {
      if (auto t = parseHttpDate(req.header("If-Modified-Since")); t && *mod <= *t) {
        resp.remove("Content-Type");
        resp.status = 304;
        resp.body.clear();
        // A 304 sends no body; the length it states can only be the one a 200 would have sent, since
        // the server always states one (a 0 would misstate the file). The reader is never asked.
        resp.size = size;
        resp.reader = [](std::uint64_t, char*, std::size_t) -> long { return -1; };
        return;
      }
    }
  }

  std::string range = req.header("Range");
  if (!range.empty() && req.hasHeader("If-Range")) {
    // Without entity tags only a date that equals the modification time keeps the range.
    auto t = parseHttpDate(req.header("If-Range"));
    // Any other If-Range, including one the date parser rejects, drops the range so that the whole
    // content is sent.
    if (!mod || !t || *t != *mod) range.clear();
  }
  std::vector<ByteRange> ranges;
  switch (parseRanges(range, size, ranges)) {
    case RangeResult::Invalid:
      plainError(resp, 416, "invalid range");
      resp.set("Content-Range", "bytes */" + std::to_string(size));
      return;
    case RangeResult::NoOverlap:
      plainError(resp, 416, "invalid range: failed to overlap");
      resp.set("Content-Range", "bytes */" + std::to_string(size));
      return;
    default:
      break;
  }
  // Overlapping ranges can add up past the size. For example, 0-15,5-19 of 20 bytes sums to 16 +
  // 15 = 31, so the whole content goes out as a 200.
  std::uint64_t sum = 0;
  for (const auto& r : ranges) sum += r.length;
  // More bytes than the whole, or a swarm of pieces, is not a resume: send it all instead.
  if (sum > size || ranges.size() > kMaxRanges) ranges.clear();

  // Sends one contiguous slice. For a file it hands the handle over with an offset and length; for
  // memory it copies the bytes into the body.
  auto sendSlice = [&](std::uint64_t start, std::uint64_t length) {
    if (content.file) {
      resp.file = std::move(content.file);
      resp.fileOffset = start;
      resp.size = length;
    } else {
      resp.body = std::string(content.memory.substr(start, length));
    }
  };

  if (ranges.empty()) {
    resp.status = 200;
    sendSlice(0, size);
    return;
  }
  resp.status = 206;
  if (ranges.size() == 1) {
    const auto& r = ranges[0];
    resp.set("Content-Range", "bytes " + std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1) + "/" +
                                  std::to_string(size));
    sendSlice(r.start, r.length);
    return;
  }

  // multipart/byteranges: literal pieces and slices of the source, streamed in order.
  std::string boundary = hexLower(randomBytes(15).value_or(std::string(15, '\x5a')));
  std::string partType = resp.get("Content-Type").value_or("application/octet-stream");
  struct Piece {
    std::string text;  // literal when length is 0
    std::uint64_t start = 0, length = 0;
  };
  // Held by shared_ptr so that the reader lambda, stored in the response, keeps the piece list
  // alive after this function returns.
  auto pieces = std::make_shared<std::vector<Piece>>();
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < ranges.size(); i++) {
    const auto& r = ranges[i];
    // The first delimiter has no leading CRLF; each later one begins with the CRLF that ends the
    // previous part's data. total counts every header and slice, so resp.size matches the bytes
    // the reader yields.
    std::string head = (i ? "\r\n--" : "--") + boundary + "\r\nContent-Range: bytes " + std::to_string(r.start) + "-" +
                       std::to_string(r.start + r.length - 1) + "/" + std::to_string(size) +
                       "\r\nContent-Type: " + partType + "\r\n\r\n";
    total += head.size() + r.length;
    pieces->push_back(Piece{std::move(head)});
    pieces->push_back(Piece{"", r.start, r.length});
  }
  std::string tail = "\r\n--" + boundary + "--\r\n";
  total += tail.size();
  pieces->push_back(Piece{std::move(tail)});
  resp.set("Content-Type", "multipart/byteranges; boundary=" + boundary);

  auto source = std::make_shared<Source>(Source{std::move(content.file), content.memory});
  resp.size = total;
  // Walks the pieces to find the one holding absolute position pos, then returns bytes from that
  // piece alone, never crossing into the next. Past total it returns -1.
  resp.reader = [pieces, source](std::uint64_t pos, char* buf, std::size_t max) -> long {
    std::uint64_t at = 0;
    for (const auto& p : *pieces) {
      std::uint64_t len = p.length ? p.length : p.text.size();
      if (pos < at + len) {
        std::uint64_t within = pos - at;
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(max, len - within));
        if (!p.length) {
          std::memcpy(buf, p.text.data() + within, n);
          return static_cast<long>(n);
        }
        return source->read(p.start + within, buf, n);
      }
      at += len;
    }
    return -1;
  };
}

}  // namespace threadle::web
