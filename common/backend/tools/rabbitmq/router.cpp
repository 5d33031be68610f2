#include "common/backend/tools/rabbitmq/router.hpp"

namespace tools::rabbitmq {

namespace {
std::vector<std::string_view> split_words(std::string_view key) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t dot = key.find('.', start);
    if (dot == std::string_view::npos) {
      out.push_back(key.substr(start));
      return out;
    }
    out.push_back(key.substr(start, dot - start));
    start = dot + 1;
  }
}
}  // namespace

void TopicRouterEngine::AddBinding(const std::string& key, std::vector<ControllerFunc> handlers) {
  Node* n = &root_;
  for (auto w : split_words(key)) {
    auto it = n->children.find(std::string(w));
    if (it == n->children.end()) {
      auto child = std::make_unique<Node>();
      child->word = std::string(w);
      it = n->children.emplace(std::string(w), std::move(child)).first;
    }
    n = it->second.get();
  }
  n->bindings = std::move(handlers);
}

void TopicRouterEngine::search(const Node& n, const std::vector<std::string_view>& words, size_t pos,
                               std::vector<ControllerFunc>& out) const {
  if (pos < words.size()) {
    if (auto it = n.children.find("#"); it != n.children.end())
      for (size_t i = pos; i <= words.size(); ++i) search(*it->second, words, i, out);
    if (auto it = n.children.find("*"); it != n.children.end()) search(*it->second, words, pos + 1, out);
    if (auto it = n.children.find(std::string(words[pos])); it != n.children.end())
      search(*it->second, words, pos + 1, out);
    return;
  }
  if (auto it = n.children.find("#"); it != n.children.end()) search(*it->second, words, pos, out);
  out.insert(out.end(), n.bindings.begin(), n.bindings.end());
}

std::vector<ControllerFunc> TopicRouterEngine::Route(const std::string& routing_key) const {
  std::vector<ControllerFunc> out;
  search(root_, split_words(routing_key), 0, out);
  return out;
}

std::unique_ptr<RouterEngine> NewTopicRouterEngine() { return std::make_unique<TopicRouterEngine>(); }

RouterGroup::RouterGroup(QueueParams q, ExchangeParams e, QualityOfService qos, ConsumerParams c)
    : engine_(NewTopicRouterEngine()),
      queue_(std::move(q)),
      exchange_(std::move(e)),
      qos_(qos),
      consumer_(std::move(c)) {}

RouterGroup& RouterGroup::Route(const std::string& key, std::vector<ControllerFunc> handlers) {
  bindings_.push_back(key);
  engine_->AddBinding(key, std::move(handlers));
  return *this;
}

GroupOption WithWorkers(int n) {
  return [n](RouterGroup& g) { g.workers = n < 1 ? 1 : n; };
}

RouterGroup& Router::Group(QueueParams q, ExchangeParams e, QualityOfService qos, ConsumerParams c,
                           std::vector<GroupOption> options) {
  auto g = std::make_shared<RouterGroup>(std::move(q), std::move(e), qos, std::move(c));
  for (auto& o : options)
    if (o) o(*g);
  groups_.push_back(g);
  return *g;
}

std::shared_ptr<Router> NewRouter() { return std::make_shared<Router>(); }

}  // namespace tools::rabbitmq
