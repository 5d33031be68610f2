/*
 * Opens the "app_users" event producer, whose rows are cut to the columns WireColumns lists for
 * that table.
 */
#include "manager/backend/internal/remote/users-producer/users_producer.hpp"

namespace manager::internal::remote::users_producer {

std::unique_ptr<Interface> NewUserProducer(const synchronizer::Deps& deps) {
  return synchronizer::NewProducerOrExit(deps, "app_users", "NewUserProducer");
}

}  // namespace manager::internal::remote::users_producer
