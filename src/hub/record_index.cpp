#include "hub/record_index.h"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>

#include "base/file.h"
#include "base/root.h"
#include "base/sha256.h"
#include "base/system.h"
#include "base/time.h"
#include "hub/codec.h"
#include "hub/kind.h"

namespace threadle {

namespace {

// Bumped whenever what the index holds, or how, changes: an index of another number is made anew.
constexpr std::int64_t kFormat = 1;
constexpr std::int64_t kApplicationId = 0x54686478;  // "Thdx"
// A stamp whose times lie this close to when it was taken may hide a change made in the same tick of
// the file system's clock: a few of the kernel's ticks, or two seconds where times are kept in
// whole seconds (FAT keeps two-second times).
constexpr std::int64_t kRacyNanos = 50'000'000, kRacyCoarseNanos = 2'000'000'000;
// Above this many bytes of pending rows, they are written at once, so memory stays small.
constexpr std::size_t kFlushBytes = 16u << 20;
// docs numbered by this process alone, when the index cannot hand out numbers: never stored
constexpr std::uint32_t kLocalDocs = 0x80000000u;
constexpr int kBusyMs = 3000;
// Beyond this many segments, or this share of their records gone, they are merged into one.
constexpr std::size_t kMaxSegments = 8;
constexpr double kMaxDeadShare = 0.25;

constexpr const char* kSchema = R"(
CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value ANY) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS doc(area BLOB, name BLOB, data BLOB NOT NULL, PRIMARY KEY(area, name)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS folder(area BLOB, name BLOB, data BLOB NOT NULL, PRIMARY KEY(area, name)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS body(doc INTEGER PRIMARY KEY, data BLOB NOT NULL);
CREATE TABLE IF NOT EXISTS post(term BLOB, seg INTEGER, data BLOB NOT NULL, PRIMARY KEY(term, seg)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS seg(seg INTEGER PRIMARY KEY, docs BLOB NOT NULL);
)";

std::string hex(std::string_view bytes) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

std::int64_t nanosNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(now().time_since_epoch()).count();
}

void putStamp(codec::Writer& w, const FileStamp& s, std::int64_t checked) {
  w.var(s.size);
  w.signedVar(s.modified);
  w.signedVar(s.changed);
  w.var(s.id);
  w.signedVar(checked);
}

void getStamp(codec::Reader& r, FileStamp& s, std::int64_t& checked) {
  s.size = r.var();
  s.modified = r.signedVar();
  s.changed = r.signedVar();
  s.id = r.var();
  checked = r.signedVar();
}

// Whether a stamp taken at checked proves the file unchanged while the listing shows it again.
bool provesUnchanged(const FileStamp& kept, std::int64_t checked, const FileStamp& seen) {
  constexpr std::int64_t kSecond = 1'000'000'000;
  const bool coarse = kept.modified % kSecond == 0 && kept.changed % kSecond == 0;
  return kept == seen && std::max(kept.modified, kept.changed) < checked - (coarse ? kRacyCoarseNanos : kRacyNanos);
}

// What the index keeps of one record file beside what reading it gave.
struct EntryInfo {
  std::uint8_t Kind = 0;  // its folder, by index in kKinds
  std::string Name;       // its name in that folder
  FileStamp Stamp;
  std::int64_t Checked = 0;  // when the listing that gave Stamp was taken
  bool Keep = true;
  bool Stored = false;  // the index holds its body
};

// The files of a project in the order of kinds and then of names; reads[i] without Body.
std::string encodeEntries(const std::vector<EntryInfo>& infos, const std::vector<FileRead>& reads) {
  codec::Writer w;
  std::size_t n = 0;
  for (const auto& i : infos) n += i.Keep;
  w.var(n);
  for (std::size_t k = 0; k < infos.size(); ++k) {
    const EntryInfo& e = infos[k];
    if (!e.Keep) continue;
    w.u8(e.Kind);
    w.text(e.Name);
    putStamp(w, e.Stamp, e.Checked);
    const FileRead& f = reads[k];
    w.u8(f.IsRecord ? 1 : 0);
    if (!f.IsRecord) {
      w.u8(f.Problem);
      w.text(f.Cause);
      continue;
    }
    const Record& r = f.Rec;
    w.u8(f.Flags);
    w.u8(e.Stored ? 1 : 0);
    w.var(f.Doc);
    w.text(r.ID);
    w.text(r.Kind);
    w.signedVar(std::chrono::duration_cast<std::chrono::nanoseconds>(r.Created.time_since_epoch()).count());
    w.text(r.Title);
    w.texts(r.Sources);
    w.text(r.Asset);
    w.text(r.SHA);
    w.texts(r.Creds);
    w.text(r.Due);
    w.text(r.Parent);
  }
  return w.sealed();
}

bool decodeEntries(std::string_view data, std::vector<EntryInfo>& infos, std::vector<FileRead>& reads) {
  auto r = codec::Reader::unseal(data);
  std::uint64_t n = r.var();
  if (!r.ok() || n > data.size()) return false;
  infos.resize(n);
  reads.resize(n);
  for (std::uint64_t i = 0; i < n && r.ok(); ++i) {
    EntryInfo& e = infos[i];
    e.Kind = r.u8();
    if (e.Kind >= kKinds.size()) return false;
    e.Name = r.text();
    getStamp(r, e.Stamp, e.Checked);
    FileRead& f = reads[i];
    f.Path.reserve(kKinds[e.Kind].label.size() + 1 + e.Name.size());
    f.Path = kKinds[e.Kind].label;
    f.Path += '/';
    f.Path += e.Name;
    f.IsRecord = r.u8() == 1;
    if (!f.IsRecord) {
      f.Problem = r.u8();
      f.Cause = r.text();
      continue;
    }
    Record& rec = f.Rec;
    f.Flags = r.u8();
    e.Stored = r.u8() == 1;
    f.Doc = static_cast<std::uint32_t>(r.var());
    rec.ID = r.text();
    rec.Kind = r.text();
    rec.Created = Instant(std::chrono::nanoseconds(r.signedVar()));
    rec.Title = r.text();
    rec.Sources = r.texts();
    rec.Asset = r.text();
    rec.SHA = r.text();
    rec.Creds = r.texts();
    rec.Due = r.text();
    rec.Parent = r.text();
    rec.Path = f.Path;
  }
  return r.done();
}

std::string encodeDoc(const FileStamp& s, std::int64_t checked, const DocRead& d) {
  codec::Writer w;
  putStamp(w, s, checked);
  w.u8(d.Ok ? 1 : 0);
  if (d.Ok) {
    w.text(d.Repo);
  } else {
    w.u8(static_cast<std::uint8_t>(d.Err.kind));
    w.text(d.Err.message);
  }
  return w.sealed();
}

bool decodeDoc(std::string_view data, FileStamp& s, std::int64_t& checked, DocRead& d) {
  auto r = codec::Reader::unseal(data);
  getStamp(r, s, checked);
  d.Ok = r.u8() == 1;
  if (d.Ok) {
    d.Repo = r.text();
  } else {
    auto k = r.u8();
    if (k > static_cast<std::uint8_t>(ErrorKind::NotFound)) return false;
    d.Err = Error{static_cast<ErrorKind>(k), std::string(r.text())};
  }
  return r.done();
}

std::string sealText(std::string_view text) {
  return codec::seal(text);
}

// A segment's records: Doc and lengths, by Doc.
struct SegDoc {
  std::uint32_t Doc;
  DocLengths Lengths;
};

std::string encodeSegDocs(const std::vector<SegDoc>& docs) {
  codec::Writer w;
  w.var(docs.size());
  std::uint32_t prev = 0;
  for (const auto& d : docs) {
    w.var(d.Doc - prev);
    prev = d.Doc;
    w.var(d.Lengths.Title);
    w.var(d.Lengths.Body);
  }
  return w.sealed();
}

bool decodeSegDocs(std::string_view data, std::vector<SegDoc>& out) {
  auto r = codec::Reader::unseal(data);
  std::uint64_t n = r.var();
  if (!r.ok() || n > data.size()) return false;
  out.clear();
  out.reserve(n);
  std::uint64_t doc = 0;
  for (std::uint64_t i = 0; i < n && r.ok(); ++i) {
    std::uint64_t gap = r.var();
    if (i > 0 && gap == 0) return false;
    doc += gap;
    SegDoc d{static_cast<std::uint32_t>(doc), {}};
    d.Lengths.Title = static_cast<std::uint32_t>(r.var());
    d.Lengths.Body = static_cast<std::uint32_t>(r.var());
    out.push_back(d);
  }
  return r.done() && doc <= 0xFFFFFFFFu;
}

std::string sealPostings(const PostingList& l) {
  codec::Writer w;
  w.data() = encodePostings(l);
  return w.sealed();
}

bool unsealPostings(std::string_view data, PostingList& out) {
  if (data.size() < 8) return false;
  auto r = codec::Reader::unseal(data);
  return r.ok() && decodePostings(data.substr(8), out);
}

Error damage(const std::string& what) {
  return Error{ErrorKind::Damaged, "index damaged: " + what};
}

}  // namespace

struct RecordIndex::Pending {
  struct Row {
    std::string Area, Name, Data;
  };
  std::vector<Row> Folders, Docs;
  std::vector<std::pair<std::uint32_t, std::string>> Bodies;  // Doc, sealed text
  std::vector<std::uint32_t> Gone;                            // bodies no record uses any more
  std::size_t Bytes = 0;
  bool empty() const { return Folders.empty() && Docs.empty() && Bodies.empty() && Gone.empty(); }
};

struct RecordIndex::Statements {
  Statement folderGet, folderPut, docPut, bodyGet, bodyPut, bodyGone, reserve;
  Statement postGet, postPrefix, postPut, segAll, segPut;
};

Result<std::string> RecordIndex::fileFor(const std::string& hub) {
  ASSIGN_OR_RETURN(auto dir, cacheDir());
  return dir + "/index-" + hex(sha256(hub)).substr(0, 32) + ".db";
}

RecordIndex::RecordIndex(Database db, std::string path)
    : db_(std::move(db)), path_(std::move(path)), pending_(std::make_unique<Pending>()) {}

RecordIndex::~RecordIndex() {
  flush();
}

namespace {

std::pair<std::string, std::string> splitPath(const std::string& path) {
  auto slash = path.rfind('/');
  return {path.substr(0, slash), path.substr(slash + 1)};
}

// Removes the index file and what SQLite keeps beside it.
void removeIndexFiles(const std::string& path) {
  auto [dir, name] = splitPath(path);
  auto folder = Root::open(dir);
  if (!folder) return;
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) (void)folder->remove(name + suffix);
}

Result<std::int64_t> pragma(Database& db, const char* sql) {
  ASSIGN_OR_RETURN(auto st, db.prepare(sql));
  ASSIGN_OR_RETURN(auto has, st.step());
  return has ? st.integer(0) : 0;
}

// Opens the index at path for hub; a file of another format or hub counts as damaged.
Result<Database> openChecked(const std::string& path, const std::string& hub) {
  ASSIGN_OR_RETURN(auto db, Database::open(path, Database::Mode::ReadWrite));
  db.busyTimeout(kBusyMs);
  auto id = pragma(db, "PRAGMA application_id");
  if (!id) return std::move(id).error();
  auto format = pragma(db, "PRAGMA user_version");
  if (!format) return std::move(format).error();
  if (*id == 0 && *format == 0) {
    // A new file: its tables, then the marks that make it ours, in one transaction. Another opener
    // of the same new file waits here for that one and then finds the marks: making them again
    // would restart the numbering of what it has already indexed.
    RETURN_IF_ERROR(db.exec("BEGIN IMMEDIATE"));
    id = pragma(db, "PRAGMA application_id");
    if (id) format = pragma(db, "PRAGMA user_version");
    Result<void> made = !id ? Result<void>(id.error()) : !format ? Result<void>(format.error()) : Result<void>();
    if (made && *id == 0 && *format == 0) {
      made = db.exec(kSchema);
      if (made) {
        auto put = db.prepare("INSERT OR REPLACE INTO meta(key, value) VALUES('hub', ?1), ('nextdoc', 1)");
        if (!put) {
          made = std::move(put).error();
        } else {
          put->bindBlob(1, hub);
          made = put->run();
        }
      }
      if (made)
        made = db.exec(("PRAGMA application_id=" + std::to_string(kApplicationId) +
                        "; PRAGMA user_version=" + std::to_string(kFormat) + "; COMMIT")
                           .c_str());
      if (made) id = kApplicationId, format = kFormat;
    } else if (made) {
      made = db.exec("COMMIT");
    }
    if (!made) {
      (void)db.exec("ROLLBACK");
      return std::move(made).error();
    }
  }
  if (*id != kApplicationId || *format != kFormat) {
    return damage("another format");
  } else {
    ASSIGN_OR_RETURN(auto who, db.prepare("SELECT value FROM meta WHERE key = 'hub'"));
    ASSIGN_OR_RETURN(auto has, who.step());
    if (!has || who.bytes(0) != hub) return damage("another hub");
  }
  RETURN_IF_ERROR(db.useWal(kBusyMs));
  RETURN_IF_ERROR(db.exec("PRAGMA synchronous=NORMAL"));
  return db;
}

}  // namespace

std::unique_ptr<RecordIndex> RecordIndex::open(const std::string& hub) {
  auto path = fileFor(hub);
  if (!path) return nullptr;
  if (!Root::openOrCreate(splitPath(*path).first)) return nullptr;
  auto db = openChecked(*path, hub);
  if (!db && damaged(db.error())) {
    removeIndexFiles(*path);
    db = openChecked(*path, hub);
  }
  if (!db) return nullptr;
  std::unique_ptr<RecordIndex> ix(new RecordIndex(std::move(*db), *path));
  if (auto ok = ix->prepare(); !ok) {
    if (damaged(ok.error())) removeIndexFiles(*path);
    return nullptr;
  }
  return ix;
}

namespace {

std::mutex sharedMu;
std::map<std::string, std::shared_ptr<RecordIndex>>& sharedIndexes() {
  static auto* all = new std::map<std::string, std::shared_ptr<RecordIndex>>();
  return *all;
}

}  // namespace

std::shared_ptr<RecordIndex> RecordIndex::forHub(const std::string& hub) {
  std::lock_guard lock(sharedMu);
  auto& all = sharedIndexes();
  if (auto it = all.find(hub); it != all.end() && it->second->usable()) return it->second;
  std::shared_ptr<RecordIndex> ix = open(hub);
  if (ix)
    all[hub] = ix;
  else
    all.erase(hub);
  return ix;
}

void RecordIndex::closeShared() {
  std::map<std::string, std::shared_ptr<RecordIndex>> gone;
  std::lock_guard lock(sharedMu);
  gone.swap(sharedIndexes());
}

bool RecordIndex::usable() {
  std::lock_guard lock(mu_);
  return usable_;
}

Result<void> RecordIndex::prepare() {
  auto s = std::make_unique<Statements>();
  struct {
    Statement* st;
    const char* sql;
  } all[] = {
      {&s->folderGet, "SELECT data FROM folder WHERE area = ?1 AND name = ?2"},
      {&s->folderPut, "INSERT OR REPLACE INTO folder(area, name, data) VALUES(?1, ?2, ?3)"},
      {&s->docPut, "INSERT OR REPLACE INTO doc(area, name, data) VALUES(?1, ?2, ?3)"},
      {&s->bodyGet, "SELECT data FROM body WHERE doc = ?1"},
      {&s->bodyPut, "INSERT OR REPLACE INTO body(doc, data) VALUES(?1, ?2)"},
      {&s->bodyGone, "DELETE FROM body WHERE doc = ?1"},
      {&s->reserve, "UPDATE meta SET value = value + ?1 WHERE key = 'nextdoc' RETURNING value - ?1"},
      {&s->postGet, "SELECT seg, data FROM post WHERE term = ?1 ORDER BY seg"},
      {&s->postPrefix, "SELECT DISTINCT term FROM post WHERE term >= ?1 AND term < ?2"},
      {&s->postPut, "INSERT OR REPLACE INTO post(term, seg, data) VALUES(?1, ?2, ?3)"},
      {&s->segAll, "SELECT seg, docs FROM seg ORDER BY seg"},
      {&s->segPut, "INSERT OR REPLACE INTO seg(seg, docs) VALUES(?1, ?2)"},
  };
  for (auto& a : all) {
    ASSIGN_OR_RETURN(auto st, db_.prepare(a.sql));
    *a.st = std::move(st);
  }
  st_ = std::move(s);
  return {};
}

void RecordIndex::giveUp() {
  usable_ = false;
  writable_ = false;
  pending_ = std::make_unique<Pending>();
  docs_.clear();
  st_.reset();
  db_ = Database();
  removeIndexFiles(path_);
}

std::uint32_t RecordIndex::newDoc() {
  if (nextDoc_ == endDoc_ && usable_ && writable_) {
    constexpr std::int64_t kBlock = 4096;
    bool got = false;
    if (db_.exec("BEGIN IMMEDIATE")) {
      st_->reserve.bind(1, kBlock);
      auto row = st_->reserve.step();
      std::int64_t first = row && *row ? st_->reserve.integer(0) : 0;
      st_->reserve.reset();
      if (first > 0 && first + kBlock < kLocalDocs && db_.exec("COMMIT")) {
        nextDoc_ = static_cast<std::uint32_t>(first);
        endDoc_ = static_cast<std::uint32_t>(first + kBlock);
        got = true;
      } else {
        (void)db_.exec("ROLLBACK");
        if (!row && damaged(row.error())) giveUp();
      }
    }
    // without numbers of the index's own, nothing read from now on can be kept
    if (!got) writable_ = false;
  }
  if (nextDoc_ < endDoc_ && writable_) return nextDoc_++;
  return localDoc_++;
}

Result<void> RecordIndex::writePending() {
  Pending& p = *pending_;
  RETURN_IF_ERROR(db_.exec("BEGIN IMMEDIATE"));
  auto put = [&]() -> Result<void> {
    for (const auto& r : p.Folders)
      RETURN_IF_ERROR(st_->folderPut.bindBlob(1, r.Area).bindBlob(2, r.Name).bindBlob(3, r.Data).run());
    for (const auto& r : p.Docs)
      RETURN_IF_ERROR(st_->docPut.bindBlob(1, r.Area).bindBlob(2, r.Name).bindBlob(3, r.Data).run());
    for (const auto& [doc, data] : p.Bodies) RETURN_IF_ERROR(st_->bodyPut.bind(1, doc).bindBlob(2, data).run());
    for (auto doc : p.Gone) RETURN_IF_ERROR(st_->bodyGone.bind(1, doc).run());
    return db_.exec("COMMIT");
  };
  auto done = put();
  if (!done) (void)db_.exec("ROLLBACK");
  return done;
}

void RecordIndex::flush() {
  std::lock_guard lock(mu_);
  if (!usable_ || pending_->empty()) return;
  auto done = writePending();
  // busy or full: those files are simply read again next time
  if (!done && damaged(done.error())) giveUp();
  pending_ = std::make_unique<Pending>();
}

namespace {

// A kind folder's entries as listStamped() orders them, without their stamps.
Result<std::vector<StampedEntry>> plainListing(const Root& dir, const std::string& label) {
  ASSIGN_OR_RETURN(auto entries, dir.list(label));
  std::vector<StampedEntry> out;
  out.reserve(entries.size());
  for (auto& e : entries) out.push_back({std::move(e.name), e.type, {}});
  return out;
}

}  // namespace

Result<std::vector<FileRead>> RecordIndex::projectFiles(const Ref& key, const Root& dir, BodyUse use,
                                                        const CountsAsRecord& counts, const ReadRecordFile& read) {
  const Bodies bodies = use == BodyUse::None ? Bodies::Skip : Bodies::Keep;
  const std::int64_t checked = nanosNow();  // before the listing: see provesUnchanged
  std::vector<EntryInfo> kept;
  std::vector<FileRead> keptReads;
  bool known = false;  // the index holds a listing of the project
  {
    std::lock_guard lock(mu_);
    if (usable_) {
      st_->folderGet.bindBlob(1, key.Area).bindBlob(2, key.Project);
      auto row = st_->folderGet.step();
      known = row && *row;
      bool good = row && (!*row || decodeEntries(st_->folderGet.bytes(0), kept, keptReads));
      st_->folderGet.reset();
      if (!good) {
        kept.clear();
        keptReads.clear();
        giveUp();
      }
    }
  }

  std::vector<FileRead> out;
  std::vector<EntryInfo> infos;       // beside out
  std::vector<std::size_t> wantBody;  // indexes in out whose body the index holds
  std::vector<std::pair<std::uint32_t, std::string>> newBodies;
  std::vector<std::uint32_t> gone;
  bool changed = false;
  std::size_t j = 0;  // kept is in the order of the listings: kinds, then names
  auto dropKept = [&](std::size_t i) {
    changed = true;
    if (kept[i].Stored) gone.push_back(keptReads[i].Doc);
  };
  // Every file of a project the index does not know is read, and the reader gives each one's stamp
  // from the open file where it can: the stat of each entry is spared then.
  std::vector<std::vector<StampedEntry>> listings(kKinds.size());
  std::size_t listed = 0;
  for (std::uint8_t k = 0; k < kKinds.size(); ++k) {
    const std::string label(kKinds[k].label);
    auto entries = known ? dir.listStamped(label) : plainListing(dir, label);
    if (!entries) {
      if (entries.error().kind != ErrorKind::NotFound) return std::move(entries).error();
      continue;
    }
    listings[k] = std::move(*entries);
    listed += listings[k].size();
  }
  out.reserve(listed);
  infos.reserve(listed);
  for (std::uint8_t k = 0; k < kKinds.size(); ++k) {
    const std::string label(kKinds[k].label);
    std::optional<std::vector<StampedEntry>> stamped;  // the stamps the readers did not give
    for (auto& e : listings[k]) {
      if (!counts(e)) continue;
      while (j < kept.size() && (kept[j].Kind < k || (kept[j].Kind == k && kept[j].Name < e.name))) dropKept(j++);
      const bool had = j < kept.size() && kept[j].Kind == k && kept[j].Name == e.name;
      const std::size_t o = had ? j++ : 0;
      const bool same = had && provesUnchanged(kept[o].Stamp, kept[o].Checked, e.stamp);
      if (same && (use != BodyUse::All || !keptReads[o].IsRecord || kept[o].Stored)) {
        if (use == BodyUse::All && keptReads[o].IsRecord) wantBody.push_back(out.size());
        out.push_back(std::move(keptReads[o]));
        out.back().HasBody = false;
        infos.push_back(std::move(kept[o]));
        continue;
      }
      std::string path = label + "/" + e.name;
      FileRead f = read(dir, path, bodies);
      f.Path = std::move(path);
      f.HasBody = f.IsRecord && use != BodyUse::None;
      {
        std::lock_guard lock(mu_);
        ++filesRead_;
        if (f.IsRecord) {
          // unchanged but for the body it lacked: the same record, under its number
          bool sameRecord = same && keptReads[o].IsRecord && keptReads[o].Rec.ID == f.Rec.ID;
          f.Doc = sameRecord ? keptReads[o].Doc : newDoc();
        }
      }
      if (!known && f.Keep) {
        if (f.Stamp) {
          e.stamp = *f.Stamp;
        } else {
          if (!stamped) {
            auto all = dir.listStamped(label);
            stamped = all ? std::move(*all) : std::vector<StampedEntry>();
          }
          auto it = std::lower_bound(stamped->begin(), stamped->end(), e.name,
                                     [](const StampedEntry& s, const std::string& n) { return s.name < n; });
          // gone since it was read: read again next time
          if (it != stamped->end() && it->name == e.name)
            e.stamp = it->stamp;
          else
            f.Keep = false;
        }
      }
      f.Stamp.reset();
      if (had && kept[o].Stored && keptReads[o].Doc != f.Doc) gone.push_back(keptReads[o].Doc);
      changed = true;
      // bodies are kept for the views that want them all
      const bool store = f.Keep && f.HasBody && use == BodyUse::All;
      if (store) newBodies.emplace_back(f.Doc, sealText(f.Rec.Body));
      infos.push_back(EntryInfo{k, std::move(e.name), e.stamp, checked, f.Keep, store});
      out.push_back(std::move(f));
    }
  }
  while (j < kept.size()) dropKept(j++);

  // bodies the index holds; one it lacks after all is read from the file
  std::vector<std::size_t> missing;
  if (!wantBody.empty()) {
    std::lock_guard lock(mu_);
    for (std::size_t i : wantBody) {
      bool got = false;
      if (usable_) {
        st_->bodyGet.bind(1, out[i].Doc);
        auto row = st_->bodyGet.step();
        if (row && *row && codec::Reader::unseal(st_->bodyGet.bytes(0)).ok()) {
          out[i].Rec.Body.assign(st_->bodyGet.bytes(0).substr(8));
          out[i].HasBody = got = true;
        }
        st_->bodyGet.reset();
      }
      if (!got) missing.push_back(i);
    }
  }
  for (std::size_t i : missing) {
    FileRead f = read(dir, out[i].Path, bodies);
    f.Path = out[i].Path;
    f.HasBody = f.IsRecord;
    {
      std::lock_guard lock(mu_);
      ++filesRead_;
      f.Doc = f.IsRecord && f.Rec.ID == out[i].Rec.ID ? out[i].Doc : (f.IsRecord ? newDoc() : 0);
    }
    if (f.Keep && f.HasBody) newBodies.emplace_back(f.Doc, sealText(f.Rec.Body));
    infos[i].Checked = checked;
    infos[i].Keep = f.Keep;
    infos[i].Stored = f.Keep && f.HasBody;
    out[i] = std::move(f);
    changed = true;
  }

  if (changed) {
    std::string row = encodeEntries(infos, out);
    std::lock_guard lock(mu_);
    if (usable_ && writable_) {
      Pending& p = *pending_;
      p.Bytes += row.size();
      p.Folders.push_back({key.Area, key.Project, std::move(row)});
      for (auto& b : newBodies) {
        p.Bytes += b.second.size();
        p.Bodies.push_back(std::move(b));
      }
      p.Gone.insert(p.Gone.end(), gone.begin(), gone.end());
      if (p.Bytes > kFlushBytes) {
        auto done = writePending();
        if (!done && damaged(done.error())) giveUp();
        pending_ = std::make_unique<Pending>();
      }
    }
  }
  return out;
}

void RecordIndex::loadDocs() {
  auto all = db_.prepare("SELECT area, name, data FROM doc");
  if (!all) {
    if (damaged(all.error())) giveUp();
    return;
  }
  docsLoaded_ = true;
  for (;;) {
    auto row = all->step();
    if (!row) {
      // busy: the documents are read from their files this time, the rows loaded at the next use
      if (damaged(row.error())) giveUp();
      docs_.clear();
      docsLoaded_ = false;
      return;
    }
    if (!*row) break;
    KeptDoc k;
    if (!decodeDoc(all->bytes(2), k.Stamp, k.Checked, k.Read)) {
      all->reset();
      giveUp();
      return;
    }
    docs_.insert_or_assign({std::string(all->bytes(0)), std::string(all->bytes(1))}, std::move(k));
  }
}

std::optional<DocRead> RecordIndex::projectDoc(const std::string& area, const Root& dir, const std::string& name,
                                               const ReadProjectDoc& read) {
  const std::int64_t checked = nanosNow();
  const std::string docPath = name + "/项目.md";
  auto st = dir.stampOf(docPath);
  if (!st || st->type != EntryType::File) return std::nullopt;
  std::pair<std::string, std::string> key{area, name};
  {
    std::lock_guard lock(mu_);
    if (usable_ && !docsLoaded_) loadDocs();
    if (usable_) {
      auto it = docs_.find(key);
      if (it != docs_.end() && provesUnchanged(it->second.Stamp, it->second.Checked, st->stamp)) return it->second.Read;
    }
  }
  DocRead d = read(dir, docPath);
  std::lock_guard lock(mu_);
  ++filesRead_;
  if (d.Keep && usable_ && writable_) {
    pending_->Docs.push_back({area, name, encodeDoc(st->stamp, checked, d)});
    pending_->Bytes += pending_->Docs.back().Data.size();
    docs_.insert_or_assign(std::move(key), KeptDoc{st->stamp, checked, d});
  }
  return d;
}

// ---- search postings

namespace {

struct Segment {
  std::uint32_t Id;
  std::vector<SegDoc> Docs;
};

Result<std::vector<Segment>> loadSegments(Statement& segAll) {
  std::vector<Segment> out;
  for (;;) {
    ASSIGN_OR_RETURN(auto row, segAll.step());
    if (!row) break;
    Segment s{static_cast<std::uint32_t>(segAll.integer(0)), {}};
    if (!decodeSegDocs(segAll.bytes(1), s.Docs)) {
      segAll.reset();
      return damage("segment");
    }
    out.push_back(std::move(s));
  }
  segAll.reset();
  return out;
}

// The first segment (by number) holding doc, and where in it.
const SegDoc* holding(const std::vector<Segment>& segs, std::uint32_t doc, std::uint32_t& id) {
  for (const auto& s : segs) {
    auto it =
        std::lower_bound(s.Docs.begin(), s.Docs.end(), doc, [](const SegDoc& d, std::uint32_t v) { return d.Doc < v; });
    if (it != s.Docs.end() && it->Doc == doc) {
      id = s.Id;
      return &*it;
    }
  }
  return nullptr;
}

}  // namespace

namespace {

// Whether the segments are to be merged before one more is added: too many of them, or (live
// holding every record of the hub) too many of the records they hold gone.
bool mergeDue(const std::vector<Segment>& segs, bool adding, const std::vector<std::uint32_t>* live) {
  if (segs.size() + (adding ? 1 : 0) > kMaxSegments) return true;
  if (!live) return false;
  std::size_t held = 0, gone = 0;
  for (const auto& s : segs)
    for (const auto& d : s.Docs) {
      ++held;
      gone += !std::binary_search(live->begin(), live->end(), d.Doc);
    }
  return static_cast<double>(gone) > kMaxDeadShare * static_cast<double>(held);
}

// Writes the records of table (added, by Doc) as a new segment, after merging the segments into one
// when there are too many or, when live holds every record of the hub, too many of their records
// are gone (then bodies no record uses are dropped too). One transaction; nothing on failure.
Result<void> storeSegment(Database& db, Statement& segAll, Statement& postPut, Statement& segPut, Statement& bodyGone,
                          const TermTable& table, const std::vector<SegDoc>& added,
                          const std::vector<std::uint32_t>* live) {
  RETURN_IF_ERROR(db.exec("BEGIN IMMEDIATE"));
  ASSIGN_OR_RETURN(auto segs, loadSegments(segAll));
  std::uint32_t next = segs.empty() ? 1 : segs.back().Id + 1;
  auto isLive = [&](std::uint32_t doc) { return !live || std::binary_search(live->begin(), live->end(), doc); };
  if (mergeDue(segs, !added.empty(), live)) {
    // every live record's postings, from the first segment holding it, into one segment
    std::unordered_map<std::uint32_t, std::uint32_t> firstSeg;
    std::vector<SegDoc> kept;
    for (const auto& s : segs)
      for (const auto& d : s.Docs)
        if (isLive(d.Doc) && firstSeg.emplace(d.Doc, s.Id).second) kept.push_back(d);
    std::sort(kept.begin(), kept.end(), [](const SegDoc& a, const SegDoc& b) { return a.Doc < b.Doc; });
    auto all = db.prepare("SELECT term, seg, data FROM post WHERE seg < ?1 ORDER BY term, seg");
    if (!all) return std::move(all).error();
    all->bind(1, next);
    std::string term;
    PostingList merged, part;
    auto putTerm = [&]() -> Result<void> {
      if (merged.empty()) return {};
      std::sort(merged.begin(), merged.end(), [](const Posting& a, const Posting& b) { return a.Doc < b.Doc; });
      RETURN_IF_ERROR(postPut.bindBlob(1, term).bind(2, next).bindBlob(3, sealPostings(merged)).run());
      merged.clear();
      return {};
    };
    for (;;) {
      ASSIGN_OR_RETURN(auto row, all->step());
      if (!row) break;
      if (all->bytes(0) != term) {
        RETURN_IF_ERROR(putTerm());
        term.assign(all->bytes(0));
      }
      auto seg = static_cast<std::uint32_t>(all->integer(1));
      if (!unsealPostings(all->bytes(2), part)) return damage("postings");
      for (const auto& p : part)
        if (auto it = firstSeg.find(p.Doc); it != firstSeg.end() && it->second == seg) merged.push_back(p);
    }
    RETURN_IF_ERROR(putTerm());
    all = Statement();
    for (const char* sql : {"DELETE FROM post WHERE seg < ?1", "DELETE FROM seg WHERE seg < ?1"}) {
      ASSIGN_OR_RETURN(auto drop, db.prepare(sql));
      RETURN_IF_ERROR(drop.bind(1, next).run());
    }
    RETURN_IF_ERROR(segPut.bind(1, next).bindBlob(2, encodeSegDocs(kept)).run());
    if (live) {
      auto bodies = db.prepare("SELECT doc FROM body");
      if (!bodies) return std::move(bodies).error();
      std::vector<std::uint32_t> unused;
      for (;;) {
        ASSIGN_OR_RETURN(auto row, bodies->step());
        if (!row) break;
        auto doc = static_cast<std::uint32_t>(bodies->integer(0));
        if (!isLive(doc)) unused.push_back(doc);
      }
      bodies = Statement();
      for (auto doc : unused) RETURN_IF_ERROR(bodyGone.bind(1, doc).run());
    }
    ++next;
  }
  if (!added.empty()) {
    std::vector<std::pair<std::string_view, const PostingList*>> terms;
    table.each([&](const std::string& t, const PostingList& l) { terms.emplace_back(t, &l); });
    std::sort(terms.begin(), terms.end());
    for (const auto& [t, l] : terms)
      RETURN_IF_ERROR(postPut.bindBlob(1, t).bind(2, next).bindBlob(3, sealPostings(*l)).run());
    RETURN_IF_ERROR(segPut.bind(1, next).bindBlob(2, encodeSegDocs(added)).run());
  }
  return db.exec("COMMIT");
}

}  // namespace

SearchPostings::SearchPostings(RecordIndex* index, std::vector<RankDoc>& docs, const Text& text, bool wholeHub)
    : ix_(index) {
  std::vector<Segment> segs;
  auto lose = [&](const Error& e) {
    if (damaged(e)) ix_->giveUp();
    ix_ = nullptr;
    segs.clear();
  };
  if (ix_) {
    std::lock_guard lock(ix_->mu_);
    if (!ix_->usable_) {
      ix_ = nullptr;
    } else if (auto s = loadSegments(ix_->st_->segAll)) {
      segs = std::move(*s);
    } else {
      lose(s.error());
    }
  }
  // The records no segment holds go into a table, by Doc.
  std::vector<SegDoc> added;
  std::vector<char> inTable(docs.size(), 0);
  auto addDocs = [&](TermTable& table, std::vector<SegDoc>& out) {
    for (std::size_t i = 0; i < docs.size(); ++i) {
      std::uint32_t id = 0;
      if (inTable[i] || holding(segs, docs[i].Doc, id)) continue;
      auto [title, body] = text(i);
      out.push_back({docs[i].Doc, table.add(docs[i].Doc, title, body)});
      inTable[i] = 1;
    }
  };
  addDocs(memory_, added);
  added_ = added.size();

  if (ix_) {
    std::lock_guard lock(ix_->mu_);
    RecordIndex::Statements& st = *ix_->st_;
    Database& db = ix_->db_;
    std::vector<std::uint32_t> live;
    if (wholeHub) {
      for (const auto& d : docs) live.push_back(d.Doc);
    }
    if (ix_->usable_ && ix_->writable_ && (!added.empty() || mergeDue(segs, false, wholeHub ? &live : nullptr))) {
      auto stored =
          storeSegment(db, st.segAll, st.postPut, st.segPut, st.bodyGone, memory_, added, wholeHub ? &live : nullptr);
      if (!stored) {
        (void)db.exec("ROLLBACK");
        if (damaged(stored.error())) lose(stored.error());
      }
    }
    // What is counted from here is one snapshot of the index.
    if (ix_) {
      if (auto begun = db.exec("BEGIN"); !begun) {
        lose(begun.error());
      } else if (auto s = loadSegments(st.segAll)) {
        reading_ = true;
        segs = std::move(*s);
      } else {
        (void)db.exec("COMMIT");
        lose(s.error());
      }
    }
  }
  // A record that no segment of the snapshot holds and the table lacks (the index was lost, or
  // another process dropped it): into a table of its own.
  std::vector<SegDoc> late;
  bool missing = false;
  for (std::size_t k = 0; k < docs.size() && !missing; ++k) {
    std::uint32_t id = 0;
    missing = !inTable[k] && !holding(segs, docs[k].Doc, id);
  }
  if (missing) {
    late_.emplace_back();
    addDocs(late_.back(), late);
  }
  std::sort(added.begin(), added.end(), [](const SegDoc& a, const SegDoc& b) { return a.Doc < b.Doc; });
  added.insert(added.end(), late.begin(), late.end());
  std::sort(added.begin(), added.end(), [](const SegDoc& a, const SegDoc& b) { return a.Doc < b.Doc; });
  // Each record counts once: from the first segment holding it, else from the tables (segment 0).
  for (std::size_t i = 0; i < docs.size(); ++i) {
    RankDoc& d = docs[i];
    std::uint32_t id = 0;
    const SegDoc* s = inTable[i] ? nullptr : holding(segs, d.Doc, id);
    if (s) {
      d.Segment = id;
      d.Lengths = s->Lengths;
    } else {
      auto it = std::lower_bound(added.begin(), added.end(), d.Doc,
                                 [](const SegDoc& a, std::uint32_t v) { return a.Doc < v; });
      d.Segment = 0;
      d.Lengths = it != added.end() && it->Doc == d.Doc ? it->Lengths : DocLengths{};
    }
  }
  if (ix_) ix_->mu_.lock();  // held while the snapshot is read; released in the destructor
}

SearchPostings::~SearchPostings() {
  if (!ix_) return;
  if (reading_ && ix_->usable_) (void)ix_->db_.exec("COMMIT");
  ix_->mu_.unlock();
}

void SearchPostings::find(std::string_view term, const std::function<void(std::uint32_t, const PostingList&)>& fn) {
  if (ix_ && ix_->usable_) {
    auto& get = ix_->st_->postGet;
    get.bindBlob(1, term);
    PostingList l;
    bool bad = false;
    for (;;) {
      auto row = get.step();
      if (!row) bad = true;
      if (!row || !*row) break;
      if (!unsealPostings(get.bytes(1), l)) {
        bad = true;
        break;
      }
      fn(static_cast<std::uint32_t>(get.integer(0)), l);
    }
    get.reset();
    if (bad) {
      intact_ = false;
      ix_->giveUp();
    }
  }
  if (auto* l = memory_.find(term)) fn(0, *l);
  for (const auto& t : late_)
    if (auto* l = t.find(term)) fn(0, *l);
}

std::vector<std::string> SearchPostings::withPrefix(std::string_view prefix) {
  std::vector<std::string> out = memory_.withPrefix(prefix);
  for (const auto& t : late_)
    for (auto& w : t.withPrefix(prefix)) out.push_back(std::move(w));
  if (ix_ && ix_->usable_ && !prefix.empty()) {
    std::string end(prefix);
    // the first key after every one that begins with prefix
    while (!end.empty() && static_cast<unsigned char>(end.back()) == 0xFF) end.pop_back();
    auto& q = ix_->st_->postPrefix;
    q.bindBlob(1, prefix);
    if (end.empty()) {
      end.assign(1, '\xFF');
      end += std::string(8, '\xFF');
    } else {
      end.back() = static_cast<char>(static_cast<unsigned char>(end.back()) + 1);
    }
    q.bindBlob(2, end);
    for (;;) {
      auto row = q.step();
      if (!row) intact_ = false;
      if (!row || !*row) break;
      out.emplace_back(q.bytes(0));
    }
    q.reset();
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<std::size_t> rankRecords(RecordIndex* index, const std::vector<QueryTerm>& query,
                                     const std::vector<SearchDoc>& docs, const std::vector<std::string>& places,
                                     const SearchPostings::Text& text, bool wholeHub, std::size_t limit) {
  if (query.empty() || docs.empty() || limit == 0) return {};
  std::vector<RankDoc> ranked(docs.size());
  std::vector<std::size_t> byDoc(docs.size());
  for (std::size_t i = 0; i < docs.size(); ++i) byDoc[i] = i;
  std::sort(byDoc.begin(), byDoc.end(), [&](std::size_t a, std::size_t b) { return docs[a].Doc < docs[b].Doc; });
  for (std::size_t k = 0; k < byDoc.size(); ++k) {
    const SearchDoc& d = docs[byDoc[k]];
    RankDoc& r = ranked[k];
    r.Doc = d.Doc;
    r.Place = d.Place;
    r.Created = std::chrono::duration_cast<std::chrono::nanoseconds>(d.Created.time_since_epoch()).count();
    r.Order = static_cast<std::uint32_t>(byDoc[k]);
  }
  auto textOf = [&](std::size_t k) { return text(byDoc[k]); };
  for (RecordIndex* ix : {index, static_cast<RecordIndex*>(nullptr)}) {
    std::vector<std::size_t> hits;
    {
      SearchPostings postings(ix, ranked, textOf, wholeHub);
      hits = rankDocs(query, ranked, places, postings, limit);
      // postings the index held that turned out damaged: again from the texts alone
      if (!postings.intact()) continue;
    }
    for (auto& h : hits) h = byDoc[h];
    return hits;
  }
  return {};
}

}  // namespace threadle
