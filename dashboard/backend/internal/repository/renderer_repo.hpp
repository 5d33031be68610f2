#pragma once
// The export payloads the page renderer's browser fetches back from the dashboard, held in memory until
// they are taken or their lifetime (a constructor argument, 300 s in the service) has passed. The store is
// bounded in entries and bytes: a save beyond either bound fails and stores nothing.
//
//   auto repo = NewRendererRepository(rt.timers, std::chrono::seconds(300), {.max_entries = 1000});
//   KV_CHECK(repo->SavePayload("k1", json));      // RendererRepo::kFull when the store is full
//   auto once = repo->TakePayload("k1");          // read and removed under one lock: served once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "common/backend/tools/platform/error.hpp"
#include "common/backend/tools/platform/timer_service.hpp"

namespace dashboard::internal::repository {

struct RendererBounds {
  std::size_t max_entries = 1000;
  std::size_t max_bytes = std::size_t(256) << 20;
};

class RendererRepo {
 public:
  // The text of a save refused by the bounds.
  static constexpr const char* kFull = "repository rendererInMemoryRepo SavePayload store full";

  virtual ~RendererRepo() = default;
  // Removes the key; a missing key is no error.
  virtual void DropPayload(const std::string& key) = 0;
  virtual std::optional<std::string> GetPayload(const std::string& key) const = 0;
  // Reads and removes the payload under one lock.
  virtual std::optional<std::string> TakePayload(const std::string& key) = 0;
  // Stores the payload (replacing one under the key) and arms its removal after the lifetime; the first
  // timer of a key removes it, also when it was saved again since.
  virtual ::tools::platform::Status SavePayload(const std::string& key, std::string payload) = 0;
};

// The timer service outlives the repository (the composition root owns both, the timers first); timers
// of a repository that is gone do nothing.
std::shared_ptr<RendererRepo> NewRendererRepository(::tools::platform::TimerService& timers,
                                                    std::chrono::nanoseconds lifetime, RendererBounds bounds = {});

}  // namespace dashboard::internal::repository
