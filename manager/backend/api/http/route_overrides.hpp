#pragma once
// Test support: the manager's whole route surface (routes.hpp), each route unbuilt (501) unless a test
// serves it, by its name, with a handler of its own or with routes bound to a real handler.
//
//   testing::ResourceHandlers h;
//   h.set("client-api/dataset List", [](Context& c) { c.text(200, "ok"); });
//   h.add(bind(*user_handler, user_routes()));
//   auto router = NewRouter(deps, h.routes());
//
// A name or a bound route that is not in the table is refused (std::invalid_argument): a test never
// serves a path the manager does not have.

#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "manager/backend/api/http/routes.hpp"

namespace manager::api::http::testing {

class ResourceHandlers {
 public:
  void set(std::string name, ::tools::http::Handler h) { by_name_[std::move(name)] = std::move(h); }
  void add(std::vector<Route> bound) {
    for (auto& r : bound) bound_.push_back(std::move(r));
  }

  std::vector<Route> routes() const {
    auto all = unbound_routes();
    std::map<std::string, int> used;
    for (auto& r : all) {
      for (const auto& b : bound_) {
        if (b.api == r.api && b.method == r.method && b.path == r.path) {
          r = b;
          ++used[b.method + " " + b.path];
        }
      }
      if (auto it = by_name_.find(r.name); it != by_name_.end() && !r.built) {
        r.built = true;
        r.handler = it->second;
        ++used[r.name];
      }
    }
    for (const auto& [name, h] : by_name_) {
      if (!used.contains(name)) throw std::invalid_argument("no route named " + name);
    }
    for (const auto& b : bound_) {
      if (!used.contains(b.method + " " + b.path)) throw std::invalid_argument("no route " + b.method + " " + b.path);
    }
    return all;
  }

 private:
  std::map<std::string, ::tools::http::Handler> by_name_;
  std::vector<Route> bound_;
};

}  // namespace manager::api::http::testing
