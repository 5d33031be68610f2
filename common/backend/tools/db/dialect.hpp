#pragma once
// The SQL dialects of the metadata databases, identifier quoting and the translation of '?' placeholders.

#include <string>
#include <string_view>

#include "common/backend/tools/platform/error.hpp"

namespace tools::db {

enum class Dialect { Postgres, Sqlite, Mysql };

// "postgres", "sqlite", "mysql".
std::string_view dialect_name(Dialect d);

// An identifier quoted by the dialect's rule: "a""b" for PostgreSQL and SQLite, `a``b` for MySQL.
// A dotted name ("schema.table") is quoted part by part.
std::string quote_ident(Dialect d, std::string_view name);

// The number of '?' placeholders in a statement (outside quotes and comments; "??" is a literal '?').
size_t count_placeholders(std::string_view sql);

// '?' placeholders rewritten for the dialect: $1, $2 ... for PostgreSQL; for SQLite and MySQL the text is
// returned as it is except that "??" becomes a literal '?'. Quoted texts, quoted identifiers,
// dollar-quoted bodies and comments are left alone.
std::string translate_placeholders(Dialect d, std::string_view sql);

}  // namespace tools::db
