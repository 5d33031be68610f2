/*
 * Passes construction on to the rabbitmq tools. The server factory makes no router itself, so the
 * caller hands it the one to serve, along with the connection and the logger.
 */
#include "manager/backend/api/amqp/amqp.hpp"

namespace manager::api::amqp {

std::shared_ptr<tools::rabbitmq::Router> ProvideRabbitRouter() { return tools::rabbitmq::NewRouter(); }

std::shared_ptr<tools::rabbitmq::Server> ProvideRabbitServer(std::shared_ptr<tools::rabbitmq::Connection> conn,
                                                             std::shared_ptr<tools::rabbitmq::Router> router,
                                                             std::shared_ptr<tools::logging::Logger> log) {
  return tools::rabbitmq::Server::NewServer(std::move(conn), std::move(router), std::move(log));
}

}  // namespace manager::api::amqp
