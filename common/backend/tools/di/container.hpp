#pragma once
// A small dependency container for composition roots: each type (optionally with a name) has one
// constructor, run on first request; the instance is then shared. GetFromDI asks the container for a
// type and stops start-up with the container's error when it cannot be supplied.
//
//   tools::di::Container c;
//   c.provide<Db>([](Container&) -> Result<std::shared_ptr<Db>> { return open_db(); });
//   c.provide<Repo>([](Container& c) -> Result<std::shared_ptr<Repo>> {
//     auto db = KV_TRY(c.resolve<Db>());
//     return std::make_shared<Repo>(db);
//   });
//   std::shared_ptr<Repo> repo = tools::di::GetFromDI<Repo>(c);
//
// Used during start-up on one thread; resolve() is also safe to call from several threads.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <typeindex>
#include <utility>

#include <fmt/format.h>

#include "common/backend/tools/di/not_nil.hpp"
#include "common/backend/tools/platform/error.hpp"

namespace tools::di {

using tools::platform::Error;
using tools::platform::Result;

class Container {
 public:
  template <class T>
  using Factory = std::function<Result<std::shared_ptr<T>>(Container&)>;

  // Registers (or replaces) the constructor of T under the name.
  template <class T>
  void provide(Factory<T> factory, const std::string& name = "") {
    std::lock_guard lock(m_);
    Key k{std::type_index(typeid(T)), name};
    entries_[k] = Entry{[f = std::move(factory)](Container& c) -> Result<std::shared_ptr<void>> {
                          auto r = f(c);
                          if (!r) return std::unexpected(r.error());
                          if (*r == nullptr) return std::unexpected(Error("constructor returned nothing"));
                          return std::shared_ptr<void>(std::move(*r));
                        },
                        nullptr};
  }
  // Registers an instance that already exists.
  template <class T>
  void supply(std::shared_ptr<T> instance, const std::string& name = "") {
    provide<T>([instance](Container&) -> Result<std::shared_ptr<T>> { return instance; }, name);
  }

  // The instance of T (built on first request), or why it cannot be built: no constructor, a failing
  // constructor, or a dependency cycle.
  template <class T>
  Result<std::shared_ptr<T>> resolve(const std::string& name = "") {
    Key k{std::type_index(typeid(T)), name};
    std::unique_lock lock(m_);
    auto it = entries_.find(k);
    if (it == entries_.end()) return std::unexpected(Error(fmt::format("missing type: {}", describe(k))));
    if (it->second.instance) return std::static_pointer_cast<T>(it->second.instance);
    if (building_.count(k)) return std::unexpected(Error(fmt::format("cycle detected while building {}", describe(k))));
    building_.insert(k);
    auto factory = it->second.factory;
    auto r = factory(*this);  // the lock is recursive: constructors resolve their dependencies
    building_.erase(k);
    if (!r) return std::unexpected(r.error().wrap(fmt::format("could not build arguments for {}", describe(k))));
    entries_[k].instance = *r;
    return std::static_pointer_cast<T>(*r);
  }

 private:
  using Key = std::pair<std::type_index, std::string>;
  struct Entry {
    std::function<Result<std::shared_ptr<void>>(Container&)> factory;
    std::shared_ptr<void> instance;
  };
  static std::string describe(const Key& k) {
    return k.second.empty() ? std::string(k.first.name()) : fmt::format("{}[name=\"{}\"]", k.first.name(), k.second);
  }
  std::recursive_mutex m_;
  std::map<Key, Entry> entries_;
  std::set<Key> building_;
};

// The container's instance of T; a container that cannot supply it stops start-up with its error.
template <class T, class C>
std::shared_ptr<T> GetFromDI(C& container, const std::string& name = "") {
  auto r = container.template resolve<T>(name);
  if (!r) abort_with(r.error().what().c_str());
  return *r;
}

}  // namespace tools::di
