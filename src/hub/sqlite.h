// A thin owner of SQLite connections and statements for the record index. Errors read
// "index: <SQLite's message>"; damaged() tells a file SQLite found damaged or not a database at all.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace threadle {

class Statement {
 public:
  Statement() = default;
  Statement(sqlite3_stmt* s, sqlite3* db) : s_(s), db_(db) {}
  Statement(Statement&& o) noexcept;
  Statement& operator=(Statement&& o) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters count from 1. Text and blobs are copied.
  Statement& bind(int i, std::int64_t v);
  Statement& bind(int i, std::string_view text);
  Statement& bindBlob(int i, std::string_view data);
  // true while a row is there, false at the end.
  Result<bool> step();
  // step() for a statement that returns no row.
  Result<void> run();
  // Ready to run again, parameters kept.
  void reset();

  std::int64_t integer(int col) const;
  // The bytes of a text or blob column, valid until the next step or reset.
  std::string_view bytes(int col) const;

 private:
  sqlite3_stmt* s_ = nullptr;
  sqlite3* db_ = nullptr;
};

class Database {
 public:
  enum class Mode { ReadWrite, ReadOnly };
  // Opens (and with ReadWrite creates) the database file at path; ":memory:" is a private one in memory.
  static Result<Database> open(const std::string& path, Mode mode);
  Database() = default;
  Database(Database&& o) noexcept;
  Database& operator=(Database&& o) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  Result<void> exec(const char* sql);
  Result<Statement> prepare(std::string_view sql);
  // How long a write waits for another connection's before giving up.
  void busyTimeout(int ms);
  // Turns on write-ahead logging, waiting up to ms while another connection holds the file.
  Result<void> useWal(int ms);
  explicit operator bool() const { return db_ != nullptr; }

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

// Whether an error from here says the file is damaged or no database of ours (as opposed to busy,
// full or read-only), so that it is to be made anew.
bool damaged(const Error& e);

}  // namespace threadle
