/*
 * Builds the producers of the replicated tables and, as a separate start-up step, their answerers.
 * Both sides get their database, Redis, broker, logging and tracing handles from one helper, so
 * they work over the same connections of the core.
 */
#include "manager/backend/cmd/modules/replication.hpp"

#include "manager/backend/internal/remote/columns-producer/columns_producer.hpp"
#include "manager/backend/internal/remote/dataset-producer/dataset_producer.hpp"
#include "manager/backend/internal/remote/filter-producer/filter_producer.hpp"
#include "manager/backend/internal/remote/synchronizer/synchronizer.hpp"
#include "manager/backend/internal/remote/users-producer/users_producer.hpp"

namespace manager::cmd::modules {

namespace internal = ::manager::internal;

namespace {
// The fatal-line callback captures its own copy of the log, so it stays usable after this
// function's local is gone.
internal::remote::synchronizer::Deps deps_of(Core& core) {
  auto log = core.log;
  return {core.metadata_db,
          core.redis_db,
          core.rabbit,
          core.log.line_logger(),
          [log](const std::string& line) { log.fatal_line(line); },
          core.tracer};
}
}  // namespace

Replication::Replication(Core& core) : core_(core) {
  const auto deps = deps_of(core);
  users_producer = internal::remote::users_producer::NewUserProducer(deps);
  columns_producer = internal::remote::columns_producer::NewColumnProducer(deps);
  filter_producer = internal::remote::filter_producer::NewFilterProducer(deps);
  dataset_producer = internal::remote::dataset_producer::NewDatasetProducer(deps);
}

Replication::~Replication() = default;

// The returned answerers must be kept, as the vector owns them. A second call would start a new
// set before the assignment destroys the old one.
void Replication::start_answerers(const Ctx& ctx) {
  answerers_ = internal::remote::synchronizer::startSynchronizerProducer(ctx, deps_of(core_), core_.app_log);
}

}  // namespace manager::cmd::modules
