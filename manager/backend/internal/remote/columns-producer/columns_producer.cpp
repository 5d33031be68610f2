/*
 * Opens the "column" event producer with the shared manager settings; the last argument only
 * labels the fatal line.
 */
#include "manager/backend/internal/remote/columns-producer/columns_producer.hpp"

namespace manager::internal::remote::columns_producer {

std::unique_ptr<Interface> NewColumnProducer(const synchronizer::Deps& deps) {
  return synchronizer::NewProducerOrExit(deps, "column", "NewColumnProducer");
}

}  // namespace manager::internal::remote::columns_producer
