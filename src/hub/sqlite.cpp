#include "hub/sqlite.h"

#include <sqlite3.h>

#include <chrono>
#include <thread>
#include <utility>

namespace threadle {

namespace {

constexpr std::string_view kDamaged = "index damaged: ";

Error sqlError(sqlite3* db, int rc) {
  const int primary = rc & 0xFF;
  const char* text = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  const bool bad = primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB || primary == SQLITE_FORMAT;
  std::string msg = bad ? std::string(kDamaged) : std::string("index: ");
  msg += text ? text : sqlite3_errstr(rc);
  return Error{bad ? ErrorKind::Damaged : ErrorKind::Other, std::move(msg)};
}

}  // namespace

bool damaged(const Error& e) {
  return e.kind == ErrorKind::Damaged;
}

Statement::Statement(Statement&& o) noexcept : s_(std::exchange(o.s_, nullptr)), db_(o.db_) {}

Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    sqlite3_finalize(s_);
    s_ = std::exchange(o.s_, nullptr);
    db_ = o.db_;
  }
  return *this;
}

Statement::~Statement() {
  sqlite3_finalize(s_);
}

Statement& Statement::bind(int i, std::int64_t v) {
  sqlite3_bind_int64(s_, i, v);
  return *this;
}

Statement& Statement::bind(int i, std::string_view text) {
  sqlite3_bind_text64(s_, i, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  return *this;
}

Statement& Statement::bindBlob(int i, std::string_view data) {
  // an empty blob, not NULL
  sqlite3_bind_blob64(s_, i, data.empty() ? "" : data.data(), data.size(), SQLITE_TRANSIENT);
  return *this;
}

Result<bool> Statement::step() {
  int rc = sqlite3_step(s_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  Error e = sqlError(db_, rc);
  sqlite3_reset(s_);
  return e;
}

Result<void> Statement::run() {
  RETURN_IF_ERROR(step());
  sqlite3_reset(s_);
  return {};
}

void Statement::reset() {
  sqlite3_reset(s_);
}

std::int64_t Statement::integer(int col) const {
  return sqlite3_column_int64(s_, col);
}

std::string_view Statement::bytes(int col) const {
  const void* p = sqlite3_column_blob(s_, col);
  int n = sqlite3_column_bytes(s_, col);
  return p ? std::string_view(static_cast<const char*>(p), static_cast<std::size_t>(n)) : std::string_view();
}

Result<Database> Database::open(const std::string& path, Mode mode) {
  sqlite3* db = nullptr;
  int flags = (mode == Mode::ReadOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) |
              SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_PRIVATECACHE;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    Error e = sqlError(db, rc);
    sqlite3_close(db);
    return e;
  }
  sqlite3_extended_result_codes(db, 1);
  return Database(db);
}

Database::Database(Database&& o) noexcept : db_(std::exchange(o.db_, nullptr)) {}

Database& Database::operator=(Database&& o) noexcept {
  if (this != &o) {
    sqlite3_close_v2(db_);
    db_ = std::exchange(o.db_, nullptr);
  }
  return *this;
}

Database::~Database() {
  sqlite3_close_v2(db_);
}

Result<void> Database::exec(const char* sql) {
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return sqlError(db_, rc);
  return {};
}

Result<Statement> Database::prepare(std::string_view sql) {
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &s, nullptr);
  if (rc != SQLITE_OK) return sqlError(db_, rc);
  return Statement(s, db_);
}

void Database::busyTimeout(int ms) {
  sqlite3_busy_timeout(db_, ms);
}

Result<void> Database::useWal(int ms) {
  // Two first openers of a new file both switch it; on Windows the loser is told "busy" at once,
  // without the busy handler, so the wait is ours.
  constexpr int kStepMs = 10;
  for (int waited = 0;; waited += kStepMs) {
    int rc = sqlite3_exec(db_, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) return {};
    if ((rc & 0xFF) != SQLITE_BUSY || waited >= ms) return sqlError(db_, rc);
    std::this_thread::sleep_for(std::chrono::milliseconds(kStepMs));
  }
}

}  // namespace threadle
