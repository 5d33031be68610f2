#pragma once
// What a service consumes: an ordered list of consumer groups, each one queue bound to one exchange with
// a set of binding keys, and per binding key a chain of handlers found through a topic trie
// ("*" matches one word, "#" zero or more; "#" before "*" before the exact word, depth first, results
// concatenated without de-duplication).

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/backend/tools/rabbitmq/broker.hpp"

namespace tools::rabbitmq {

class DeliveryContext;
using ControllerFunc = std::function<void(DeliveryContext&)>;

struct QualityOfService {
  int PrefetchCount = 0;
  int PrefetchSize = 0;
};

struct ConsumerParams {
  std::string ConsumerName{};
  bool AutoAck = false;
  Table ConsumerArgs{};
};

class RouterEngine {
 public:
  virtual ~RouterEngine() = default;
  virtual void AddBinding(const std::string& key, std::vector<ControllerFunc> handlers) = 0;
  virtual std::vector<ControllerFunc> Route(const std::string& routing_key) const = 0;
};

class TopicRouterEngine : public RouterEngine {
 public:
  void AddBinding(const std::string& key, std::vector<ControllerFunc> handlers) override;
  std::vector<ControllerFunc> Route(const std::string& routing_key) const override;

 private:
  struct Node {
    std::string word;
    std::map<std::string, std::unique_ptr<Node>> children;
    std::vector<ControllerFunc> bindings;
  };
  void search(const Node& n, const std::vector<std::string_view>& words, size_t pos,
              std::vector<ControllerFunc>& out) const;
  Node root_;
};
std::unique_ptr<RouterEngine> NewTopicRouterEngine();

class RouterGroup {
 public:
  RouterGroup(QueueParams q, ExchangeParams e, QualityOfService qos, ConsumerParams c);

  // Appends the key to the bindings and routes it to the handlers (replacing earlier handlers of the key).
  RouterGroup& Route(const std::string& key, std::vector<ControllerFunc> handlers);
  template <class... H>
  RouterGroup& Route(const std::string& key, H&&... h) {
    return Route(key, std::vector<ControllerFunc>{ControllerFunc(std::forward<H>(h))...});
  }

  RouterEngine& engine() const { return *engine_; }
  const QueueParams& queue_params() const { return queue_; }
  const ExchangeParams& exchange_params() const { return exchange_; }
  const QualityOfService& qos() const { return qos_; }
  const ConsumerParams& consumer_params() const { return consumer_; }
  const std::vector<std::string>& bindings() const { return bindings_; }
  int workers = 1;

 private:
  std::unique_ptr<RouterEngine> engine_;
  QueueParams queue_;
  ExchangeParams exchange_;
  QualityOfService qos_;
  ConsumerParams consumer_;
  std::vector<std::string> bindings_;
};

using GroupOption = std::function<void(RouterGroup&)>;
GroupOption WithWorkers(int n);

class Router {
 public:
  RouterGroup& Group(QueueParams q, ExchangeParams e, QualityOfService qos, ConsumerParams c,
                     std::vector<GroupOption> options = {});
  const std::vector<std::shared_ptr<RouterGroup>>& groups() const { return groups_; }

 private:
  std::vector<std::shared_ptr<RouterGroup>> groups_;
};
std::shared_ptr<Router> NewRouter();

}  // namespace tools::rabbitmq
