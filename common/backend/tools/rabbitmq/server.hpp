#pragma once
// The consumer server: declares every group of the router on the broker, consumes each group's queue on
// its channels with one worker per channel, routes each delivery through the group's trie and runs the
// chain; after a reconnection it declares and consumes everything again on the new link.

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "common/backend/tools/rabbitmq/connection.hpp"
#include "common/backend/tools/rabbitmq/delivery_context.hpp"
#include "common/backend/tools/rabbitmq/router.hpp"
#include "common/backend/tools/platform/executor.hpp"

namespace tools::rabbitmq {

class Server {
 public:
  // The server's lines and those of its deliveries (settlement) go to log (required: a null one stops the
  // process).
  static std::shared_ptr<Server> NewServer(std::shared_ptr<Connection> conn, std::shared_ptr<Router> router,
                                           std::shared_ptr<tools::logging::Logger> log);
  ~Server();

  // Runs until the connection is closed (success) or a step fails; also ends when ctx ends.
  Status ListenAndServe(const Ctx& ctx);
  // Cancels the consumers, waits for the workers (or ctx: "shutdown interrupted"), closes the connection.
  Status Shutdown(const Ctx& ctx);

  int running_workers() const;

 private:
  Server(std::shared_ptr<Connection> conn, std::shared_ptr<Router> router, std::shared_ptr<tools::logging::Logger> log);
  Status bind_group(const std::shared_ptr<RouterGroup>& g);
  void worker(Ctx ctx, std::shared_ptr<RouterGroup> g, std::shared_ptr<Channel> ch,
              std::shared_ptr<DeliveryStream> stream);

  std::shared_ptr<Connection> conn_;
  std::shared_ptr<Router> router_;
  std::shared_ptr<tools::logging::Logger> log_;
  mutable std::mutex m_;
  std::map<RouterGroup*, std::vector<std::shared_ptr<Channel>>> group_channels_;
  std::condition_variable_any workers_cv_;
  int workers_ = 0;
  bool shutting_down_ = false;  // Shutdown began: a consumer started after its cancels cancels itself
  // One long-running task per consuming channel; idle workers are reused after a reconnection.
  tools::platform::Executor pool_;
};

}  // namespace tools::rabbitmq
