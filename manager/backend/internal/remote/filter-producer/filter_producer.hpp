#pragma once
// The replication producer of the manager's table "filter", as the use cases that write it hold it: check
// Broken() before a write, call the event operation after the commit.
#include <memory>

#include "manager/backend/internal/remote/synchronizer/synchronizer.hpp"

namespace manager::internal::remote::filter_producer {

using Interface = ::tools::synchronizer::producer::ProducerInterface;

// Ends the process ("di - NewFilterProducer NewProducer failed: %s") when the publisher cannot be opened.
std::unique_ptr<Interface> NewFilterProducer(const synchronizer::Deps& deps);

}  // namespace manager::internal::remote::filter_producer
