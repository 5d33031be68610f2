/*
 * Builds migration steps as closures over a transaction and packs them into a migration record.
 * The builders run no SQL themselves: work starts when the returned step is called with a Tx, and
 * a failure travels back as a Status.
 */
#include "manager/backend/internal/migrations/units.hpp"

#include <utility>

namespace manager::internal::migrations {

Step sql(std::string script) {
  return [script = std::move(script)](Tx& tx) -> Status { return tx.exec_script(script); };
}

Step wrap(Step step, std::string context) {
  // Both arguments are moved into the closure, so the returned step owns them and may outlive this
  // call.
  return [step = std::move(step), context = std::move(context)](Tx& tx) -> Status {
    auto done = step(tx);
    if (!done) return ::tools::platform::fail_wrap(done.error(), context);
    return {};
  };
}

Step nothing() {
  return [](Tx&) -> Status { return {}; };
}

Migration versioned(std::string version, std::string description, Step migrate, Step downgrade) {
  Migration m;
  m.version = std::move(version);
  m.kind = ::migrations::Kind::Versioned;
  m.description = std::move(description);
  m.migrate = std::move(migrate);
  m.downgrade = std::move(downgrade);
  return m;
}

}  // namespace manager::internal::migrations
