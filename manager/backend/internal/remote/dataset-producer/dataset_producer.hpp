#pragma once
// The replication producer of the manager's table "dataset", as the use cases that write it hold it: check
// Broken() before a write, call the event operation after the commit.
#include <memory>

#include "manager/backend/internal/remote/synchronizer/synchronizer.hpp"

namespace manager::internal::remote::dataset_producer {

using Interface = ::tools::synchronizer::producer::ProducerInterface;

// Ends the process ("di - NewDatasetProducer NewProducer failed: %s") when the publisher cannot be opened.
std::unique_ptr<Interface> NewDatasetProducer(const synchronizer::Deps& deps);

}  // namespace manager::internal::remote::dataset_producer
