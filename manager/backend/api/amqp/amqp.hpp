#pragma once
// The manager's AMQP router and consumer server: the router has no groups, so the server declares and
// consumes nothing, but it runs, follows the connection's notices and closes the connection on shutdown.

#include <memory>

#include "common/backend/tools/rabbitmq/server.hpp"

namespace manager::api::amqp {

std::shared_ptr<tools::rabbitmq::Router> ProvideRabbitRouter();
std::shared_ptr<tools::rabbitmq::Server> ProvideRabbitServer(std::shared_ptr<tools::rabbitmq::Connection> conn,
                                                             std::shared_ptr<tools::rabbitmq::Router> router,
                                                             std::shared_ptr<tools::logging::Logger> log);

}  // namespace manager::api::amqp
