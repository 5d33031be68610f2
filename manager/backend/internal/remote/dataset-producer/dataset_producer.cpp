/*
 * Opens the "dataset" event producer through the common helper, which ends the process instead of
 * returning an error.
 */
#include "manager/backend/internal/remote/dataset-producer/dataset_producer.hpp"

namespace manager::internal::remote::dataset_producer {

std::unique_ptr<Interface> NewDatasetProducer(const synchronizer::Deps& deps) {
  return synchronizer::NewProducerOrExit(deps, "dataset", "NewDatasetProducer");
}

}  // namespace manager::internal::remote::dataset_producer
