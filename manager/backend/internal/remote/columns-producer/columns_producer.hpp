#pragma once
// The replication producer of the manager's table "column", as the use cases that write it hold it: check
// Broken() before a write, call the event operation after the commit.
#include <memory>

#include "manager/backend/internal/remote/synchronizer/synchronizer.hpp"

namespace manager::internal::remote::columns_producer {

using Interface = ::tools::synchronizer::producer::ProducerInterface;

// Ends the process ("di - NewColumnProducer NewProducer failed: %s") when the publisher cannot be opened.
std::unique_ptr<Interface> NewColumnProducer(const synchronizer::Deps& deps);

}  // namespace manager::internal::remote::columns_producer
