#pragma once
// What the component migrations need of the component service: install a system component package and
// update a stored component from one. The migrations decide which packages and when; the operations run
// in the migration's transaction.

#include <cstdint>
#include <functional>
#include <mutex>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/backend/migrations/migration.hpp"

namespace dashboard::internal::migrations {

class DefaultComponents {
 public:
  virtual ~DefaultComponents() = default;
  // Installs the package at path as a new default component.
  virtual ::tools::platform::Status install(::migrations::Tx& tx, const std::string& path) = 0;
  // Updates the stored component from the package at path; gives the component's former storage files,
  // which stay until the migration's transaction has committed. A failed update removes what it uploaded
  // itself (no row refers to it).
  virtual ::tools::platform::Result<std::vector<std::string>> update(::migrations::Tx& tx, const std::string& path,
                                                                     std::int64_t component_id) = 0;
};

// Storage files to delete once the migration that replaced them has committed. The migrations stage
// them; settle() runs after the runner, deletes the files of the migrations whose row reads "success"
// and drops the others (their transaction rolled back, so the rows still name those files).
class StorageCleanup {
 public:
  using DeleteFn = std::function<::tools::platform::Status(const ::tools::platform::Ctx&, const std::string& path)>;
  explicit StorageCleanup(DeleteFn del) : delete_(std::move(del)) {}

  void stage(::migrations::Kind kind, const std::string& version, std::vector<std::string> files);
  // Every deletion is tried; the first failure is returned.
  ::tools::platform::Status settle(const ::tools::platform::Ctx& ctx, ::tools::db::Conn& conn);

 private:
  struct Staged {
    ::migrations::Kind kind;
    std::string version;
    std::vector<std::string> files;
  };
  DeleteFn delete_;
  std::mutex mu_;
  std::vector<Staged> staged_;
};

// Stands in until the component service exists: every call fails.
std::shared_ptr<DefaultComponents> unavailable_default_components();

}  // namespace dashboard::internal::migrations
