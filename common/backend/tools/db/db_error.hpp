#pragma once
// The typed payloads a database error carries on platform::Error, and the "no rows" marker of single-row
// look-ups.
//
//   auto r = conn.exec("INSERT INTO users (login) VALUES (?)", {login});
//   if (!r) if (auto* e = r.error().find<DbError>(); e && e->unique_violation()) ...
//   auto row = conn.query_row("SELECT ... WHERE id = ?", {id});
//   if (!row && is_no_rows(row.error())) ...

#include <string>

#include "common/backend/tools/platform/error.hpp"

namespace tools::db {

struct DbError : platform::ErrorPayload {
  // Five-character SQLSTATE ("23505"); for SQLite, the closest SQLSTATE of a constraint failure, else "".
  std::string sqlstate;
  // The violated constraint's name where the server names it (PostgreSQL constraint, MySQL key name,
  // SQLite "table.column" list).
  std::string constraint;
  // The client library's numeric code (MySQL error number, SQLite extended result code; 0 for PostgreSQL).
  int code = 0;
  std::string message;

  DbError() = default;
  DbError(std::string sqlstate_, std::string constraint_, int code_, std::string message_)
      : sqlstate(std::move(sqlstate_)), constraint(std::move(constraint_)), code(code_), message(std::move(message_)) {}

  std::string text() const override { return message; }
  bool unique_violation() const { return sqlstate == "23505"; }
  bool foreign_key_violation() const { return sqlstate == "23503"; }
  bool not_null_violation() const { return sqlstate == "23502"; }
  // The statement's data was refused (data exception, class 22, or integrity constraint violation,
  // class 23): the same statement gets the same answer, unlike a lost connection or a time-out.
  bool data_refused() const {
    return sqlstate.size() == 5 && (sqlstate.starts_with("22") || sqlstate.starts_with("23"));
  }
};

// A single-row look-up that found nothing.
struct NoRows : platform::ErrorPayload {
  std::string text() const override { return "record not found"; }
};

inline bool is_no_rows(const platform::Error& e) { return e.is<NoRows>(); }
inline const DbError* find_db_error(const platform::Error& e) { return e.find<DbError>(); }

}  // namespace tools::db
