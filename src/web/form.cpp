#include "web/form.h"

#include <microhttpd.h>

#include "base/file.h"
#include "base/result.h"
#include "web/text.h"

namespace threadle::web {

namespace {

class FormUpload : public Upload {
 public:
  FormUpload(Request& req, FormLimits limits, FormDone done) : limits_(limits), done_(std::move(done)) {
    std::string type = req.header("Content-Type");
    multipart_ = type.starts_with("multipart/");
    std::string media = lower(trimOWS(std::string_view(type).substr(0, type.find(';'))));
    urlencoded_ = !multipart_ && media == "application/x-www-form-urlencoded";
    std::uint64_t declared;
    if (parseUint(req.header("Content-Length"), declared) && declared > limits_.maxBody) failed_ = true;
    if (multipart_ && !failed_) {
      pp_ = MHD_create_post_processor(req.connection, 64 * 1024, &FormUpload::iterate, this);
      if (!pp_) failed_ = true;
    }
    if (pp_) {
      // The boundary exactly as the post processor takes it: the rest of the header after
      // "boundary=", without enclosing quotes.
      std::string_view raw = MHD_lookup_connection_value(req.connection, MHD_HEADER_KIND, "Content-Type");
      std::string_view b = raw.substr(raw.find("boundary=", std::string_view("multipart/form-data").size()) + 9);
      if (b.size() >= 2 && b.front() == '"' && b.back() == '"') b = b.substr(1, b.size() - 2);
      delimiter_ = "\r\n--" + std::string(b);
    }
  }
  ~FormUpload() override {
    if (pp_) MHD_destroy_post_processor(pp_);
  }

  bool wantsBody() const override { return !failed_ && (multipart_ || urlencoded_); }

  bool feed(std::string_view chunk) override {
    if (failed_) return false;
    received_ += chunk.size();
    if (received_ > limits_.maxBody) {
      failed_ = true;
      return false;
    }
    if (multipart_) {
      if (!postMultipart(chunk)) failed_ = true;
      return !failed_;
    }
    if (urlencoded_) {
      raw_.append(chunk);
      return true;
    }
    return false;  // a body that is no form is never read
  }

  void finish(Request& req, Response& resp) override {
    FormStatus status = FormStatus::Ok;
    if (multipart_) {
      if (pp_ && MHD_destroy_post_processor(pp_) != MHD_YES) failed_ = true;
      pp_ = nullptr;
      if (!failed_) failed_ = !flushFiles();
      if (failed_) status = FormStatus::BadMultipart;
    } else if (urlencoded_) {
      if (failed_ || !parseQuery(raw_, form_.values)) status = FormStatus::BadUrlencoded;
    }
    if (status != FormStatus::Ok) form_ = Form{};
    done_(req, resp, status, form_);
  }

 private:
  struct Part {
    std::string key;
    std::uint64_t delimiters = 0;  // how many part delimiters came before it
    bool file = false;
    bool keep = false;
    std::size_t valueIndex = 0;
    std::uint64_t bytes = 0;
  };
  struct Pending {
    std::string memory;  // content while it fits in the memory budget
    bool spilled = false;
  };

  static MHD_Result iterate(void* cls, MHD_ValueKind, const char* key, const char* filename, const char*, const char*,
                            const char* data, uint64_t off, size_t size) {
    auto* self = static_cast<FormUpload*>(cls);
    return self->take(key ? key : "", filename, std::string_view(data ? data : "", size), off) ? MHD_YES : MHD_NO;
  }

  // Hands the body to the post processor in pieces that end at each part delimiter. Its calls do not
  // say which part they belong to: an empty part and the first call of a non-empty one both come
  // with offset 0 and may carry nothing, so only the delimiters seen tell one part from the next.
  bool postMultipart(std::string_view chunk) {
    std::size_t from = 0;
    for (std::size_t i = 0; i < chunk.size(); i++) {
      if (matched_ == 0) {
        i = chunk.find('\r', i);
        if (i == std::string_view::npos) break;
      }
      // The delimiter holds a CR only in front, so a mismatch can only restart at this byte.
      if (chunk[i] != delimiter_[matched_]) {
        matched_ = chunk[i] == '\r' ? 1 : 0;
        continue;
      }
      if (++matched_ < delimiter_.size()) continue;
      if (MHD_post_process(pp_, chunk.data() + from, i + 1 - from) != MHD_YES) return false;
      from = i + 1;
      matched_ = 0;
      delimiters_++;
    }
    return from == chunk.size() || MHD_post_process(pp_, chunk.data() + from, chunk.size() - from) == MHD_YES;
  }

  bool take(std::string_view key, const char* filename, std::string_view data, std::uint64_t off) {
    // Parts nested in a multipart/mixed part share one count of delimiters; each of them starts
    // again at offset 0 with content.
    if (!started_ || delimiters_ != part_.delimiters || (off == 0 && (key != part_.key || part_.bytes > 0))) {
      started_ = true;
      part_ = Part{std::string(key), delimiters_};
      // A file input left empty comes as a part with an empty file name: a plain value.
      part_.file = filename && *filename;
      if (part_.file) {
        part_.keep = !form_.files.contains(part_.key);
        if (part_.keep) {
          form_.files[part_.key].filename = filename;
          pending_[part_.key] = Pending{};
        }
      } else {
        form_.values.emplace_back(part_.key, "");
        part_.valueIndex = form_.values.size() - 1;
      }
    }
    part_.bytes += data.size();
    if (!part_.file) {
      form_.values[part_.valueIndex].second.append(data);
      return true;
    }
    if (!part_.keep) return true;
    FormFile& f = form_.files[part_.key];
    Pending& p = pending_[part_.key];
    f.size += data.size();
    if (!p.spilled && memoryUsed_ + data.size() <= limits_.maxFileMemory) {
      p.memory.append(data);
      memoryUsed_ += data.size();
      return true;
    }
    if (!p.spilled) {
      auto tmp = File::temporary();
      if (!tmp) return false;
      f.file = std::move(*tmp);
      if (!f.file.writeAll(p.memory)) return false;
      memoryUsed_ -= p.memory.size();
      p.memory = std::string();
      p.spilled = true;
    }
    return f.file.writeAll(data).has_value();
  }

  // Leaves every kept file at its start; those still in memory are written out now.
  bool flushFiles() {
    for (auto& [key, f] : form_.files) {
      Pending& p = pending_[key];
      if (!p.spilled) {
        auto tmp = File::temporary();
        if (!tmp) return false;
        f.file = std::move(*tmp);
        if (!f.file.writeAll(p.memory)) return false;
      }
      if (!f.file.seek(0)) return false;
    }
    pending_.clear();
    return true;
  }

  FormLimits limits_;
  FormDone done_;
  bool multipart_ = false, urlencoded_ = false, failed_ = false, started_ = false;
  std::uint64_t received_ = 0, memoryUsed_ = 0;
  MHD_PostProcessor* pp_ = nullptr;
  std::string delimiter_;  // CR LF "--" and the boundary
  std::size_t matched_ = 0;
  std::uint64_t delimiters_ = 0;
  std::string raw_;
  Form form_;
  Part part_;
  std::map<std::string, Pending> pending_;
};

}  // namespace

std::unique_ptr<Upload> readForm(Request& req, FormLimits limits, FormDone done) {
  return std::make_unique<FormUpload>(req, limits, std::move(done));
}

}  // namespace threadle::web
