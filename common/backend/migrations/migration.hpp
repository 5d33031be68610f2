#pragma once
// One schema migration as a service registers it with the runner (runner.hpp).
//
//   migrations::Migration m{.version = "1.0.7.5", .kind = migrations::Kind::Versioned,
//                           .description = "Add user auth method column",
//                           .migrate = [](migrations::Tx& tx) -> Status { ... },
//                           .downgrade = [](migrations::Tx& tx) -> Status { ... }};
//
// `migrate` and `downgrade` get the connection with the migration's own transaction already open: they
// run their statements on it and return; the runner commits on success and rolls back on an error (or an
// exception). They never begin, commit or roll back themselves.

#include <cstdint>
#include <functional>
#include <source_location>
#include <string>
#include <string_view>

#include "common/backend/tools/db/conn.hpp"
#include "common/backend/tools/platform/ctx.hpp"
#include "common/backend/tools/platform/error.hpp"

namespace migrations {

using tools::platform::Result;
using tools::platform::Status;

// The transaction handle a migration step works on: the runner's connection (the migration's own
// transaction open on it) and the run's context, which bounds every statement the step runs.
class Tx {
 public:
  Tx(tools::db::Conn& conn, tools::platform::Ctx ctx) : conn_(conn), ctx_(std::move(ctx)) {}

  tools::db::Conn& conn() const { return conn_; }
  const tools::platform::Ctx& ctx() const { return ctx_; }
  tools::db::Dialect dialect() const { return conn_.dialect(); }

  Result<tools::db::QueryResult> query(std::string_view sql, const tools::db::Params& params = {},
                                       std::source_location where = std::source_location::current()) const {
    return conn_.query(ctx_, sql, params, where);
  }
  Result<tools::db::Row> query_row(std::string_view sql, const tools::db::Params& params = {},
                                   std::source_location where = std::source_location::current()) const {
    return conn_.query_row(ctx_, sql, params, where);
  }
  Result<int64_t> exec(std::string_view sql, const tools::db::Params& params = {},
                       std::source_location where = std::source_location::current()) const {
    return conn_.exec(ctx_, sql, params, where);
  }
  Status exec_script(std::string_view sql, std::source_location where = std::source_location::current()) const {
    return conn_.exec_script(ctx_, sql, where);
  }

 private:
  tools::db::Conn& conn_;
  tools::platform::Ctx ctx_;
};
using Step = std::function<Status(Tx&)>;

enum class Kind { Baseline, Versioned, Repeatable };

// "baseline", "versioned", "repeatable": the text stored in migrations.type.
std::string_view kind_text(Kind k);

struct Migration {
  std::string version;  // four numbers joined by dots, e.g. "1.0.7.3" (see version.hpp)
  Kind kind = Kind::Versioned;
  std::string description;     // stored at registration
  Step migrate;                // forward step (required)
  Step downgrade;              // backward step of a versioned migration; empty = none
  std::string checksum;        // empty for baseline and versioned migrations
  bool transactional = true;   // run inside a transaction of its own
  bool unconditional = false;  // repeatable only: run on every migrate
  bool allow_failure = false;
};

}  // namespace migrations
