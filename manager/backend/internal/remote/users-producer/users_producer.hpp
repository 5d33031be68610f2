#pragma once
// The replication producer of the manager's table "app_users", as the use cases that write it hold it: check
// Broken() before a write, call the event operation after the commit.
#include <memory>

#include "manager/backend/internal/remote/synchronizer/synchronizer.hpp"

namespace manager::internal::remote::users_producer {

using Interface = ::tools::synchronizer::producer::ProducerInterface;

// Ends the process ("di - NewUserProducer NewProducer failed: %s") when the publisher cannot be opened.
std::unique_ptr<Interface> NewUserProducer(const synchronizer::Deps& deps);

}  // namespace manager::internal::remote::users_producer
