/*
 * Builds migrations out of callable steps: two functions return closures that take a transaction,
 * and the third pairs an upgrade step with a downgrade step in one Migration.
 */
#include "dashboard/backend/internal/migrations/steps.hpp"

namespace dashboard::internal::migrations {

::migrations::Step sql(std::string script) {
  // The closure owns the script, since it runs after sql has returned.
  return [script = std::move(script)](::migrations::Tx& tx) -> ::tools::platform::Status {
    return tx.exec_script(script);
  };
}

::migrations::Step nothing() {
  return [](::migrations::Tx&) -> ::tools::platform::Status { return {}; };
}

::migrations::Migration versioned(std::string version, std::string description, ::migrations::Step up,
                                  ::migrations::Step down) {
  ::migrations::Migration m;
  m.version = std::move(version);
  m.kind = ::migrations::Kind::Versioned;
  m.description = std::move(description);
  m.migrate = std::move(up);
  m.downgrade = std::move(down);
  return m;
}

}  // namespace dashboard::internal::migrations
