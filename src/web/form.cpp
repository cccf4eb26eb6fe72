/*
 * Parses a POST body into a Form as its chunks arrive. The FormUpload constructor decides from
 * Content-Type whether the body is multipart, URL-encoded or left unread. feed counts every byte
 * against maxBody, then either passes chunks to a MultipartReader, whose callback take builds
 * values and files, or buffers URL-encoded text. finish closes the reader, writes files still held
 * in memory to temporary files, and hands the result to done, emptied on failure.
 */
#include "web/form.h"

#include "base/file.h"
#include "base/result.h"
#include "web/multipart.h"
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
    // A declared length over the cap fails at once, so wantsBody is false and the body is never
    // read.
    if (parseUint(req.header("Content-Length"), declared) && declared > limits_.maxBody) failed_ = true;
    if (multipart_ && !failed_) {
      // the boundary is read from the header as sent, spaces after it included
      reader_ = MultipartReader::create(
          *req.rawHeader("Content-Type"),
          [this](std::uint64_t part, const std::optional<std::string>& name, const std::optional<std::string>& filename,
                 std::string_view data) { return take(part, name ? *name : "", filename, data); });
      // A reader that cannot be created fails the form and leaves reader_ null, which finish
      // checks before using it.
      if (!reader_) failed_ = true;
    }
  }

  bool wantsBody() const override { return !failed_ && (multipart_ || urlencoded_); }

  bool feed(std::string_view chunk) override {
    if (failed_) return false;
    received_ += chunk.size();
    // Counted on every chunk, so chunked bodies that declare no length are capped too.
    if (received_ > limits_.maxBody) {
      failed_ = true;
      return false;
    }
    if (multipart_) {
      if (!reader_->feed(chunk)) failed_ = true;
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
      if (reader_ && !reader_->finish()) failed_ = true;
      reader_.reset();
      if (!failed_) failed_ = !flushFiles();
      if (failed_) status = FormStatus::BadMultipart;
    } else if (urlencoded_) {
      if (failed_ || !parseQuery(raw_, form_.values)) status = FormStatus::BadUrlencoded;
    }
    // Dropping the form also drops any temporary files already made for it.
    if (status != FormStatus::Ok) form_ = Form{};
    done_(req, resp, status, form_);
  }

 private:
  struct Part {
    std::uint64_t number = 0;
    std::string key;
    bool file = false;
    bool keep = false;
    std::size_t valueIndex = 0;
  };
  struct Pending {
    std::string memory;  // content while it fits in the memory budget
    bool spilled = false;
  };

  bool take(std::uint64_t number, std::string_view key, const std::optional<std::string>& filename,
            std::string_view data) {
    // The reader calls take one or more times per part with the same number; a new number starts a
    // new part.
    if (!started_ || number != part_.number) {
      started_ = true;
      part_ = Part{number, std::string(key)};
      // A file input left empty comes as a part with an empty file name: a plain value.
      part_.file = filename && !filename->empty();
      if (part_.file) {
        // Only the first file of a field is kept; later file parts with the same name are read and
        // dropped.
        part_.keep = !form_.files.contains(part_.key);
        if (part_.keep) {
          form_.files[part_.key].filename = *filename;
          pending_[part_.key] = Pending{};
        }
      } else {
        form_.values.emplace_back(part_.key, "");
        part_.valueIndex = form_.values.size() - 1;
      }
    }
    if (!part_.file) {
      form_.values[part_.valueIndex].second.append(data);
      return true;
    }
    if (!part_.keep) return true;
    FormFile& f = form_.files[part_.key];
    Pending& p = pending_[part_.key];
    f.size += data.size();
    // memoryUsed_ is one budget shared by all files. With a 10-byte budget, a 20-byte chunk does
    // not fit, so that file spills to a temporary file at once.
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
      // The bytes moved to disk go back to the budget for other files.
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
      // Rewound so that done reads every file from its start.
      if (!f.file.seek(0)) return false;
    }
    pending_.clear();
    return true;
  }

  FormLimits limits_;
  FormDone done_;
  bool multipart_ = false, urlencoded_ = false, failed_ = false, started_ = false;
  std::uint64_t received_ = 0, memoryUsed_ = 0;
  std::unique_ptr<MultipartReader> reader_;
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
