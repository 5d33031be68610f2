#pragma once
// One schema migration as a service registers it with the runner (runner.hpp).
//
//   migrations::Migration m{.version = "1.0.7.5", .kind = migrations::Kind::Versioned,
//                           .description = "Add user auth method column",
//                           .migrate = [](tools::db::Conn& tx) -> Status { ... },
//                           .downgrade = [](tools::db::Conn& tx) -> Status { ... }};
//
// `migrate` and `downgrade` get the connection with the migration's own transaction already open: they
// run their statements on it and return; the runner commits on success and rolls back on an error (or an
// exception). They never begin, commit or roll back themselves.

#include <functional>
#include <string>
#include <string_view>

#include "common/backend/tools/db/conn.hpp"
#include "common/backend/tools/platform/error.hpp"

namespace migrations {

using tools::platform::Result;
using tools::platform::Status;

// The transaction handle a migration step works on.
using Tx = tools::db::Conn;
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
