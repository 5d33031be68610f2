/*
 * Opens the "filter" event producer; the entity name picks the table, the constructor name appears
 * only on failure.
 */
#include "manager/backend/internal/remote/filter-producer/filter_producer.hpp"

namespace manager::internal::remote::filter_producer {

std::unique_ptr<Interface> NewFilterProducer(const synchronizer::Deps& deps) {
  return synchronizer::NewProducerOrExit(deps, "filter", "NewFilterProducer");
}

}  // namespace manager::internal::remote::filter_producer
