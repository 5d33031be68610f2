#pragma once
// Request records several client routes bind alike: an entity's id in the path and the ids of a multiple
// delete in the query.

#include <cstdint>
#include <vector>

#include "common/backend/tools/rest-service/rest_service.hpp"

namespace dashboard::api::http::client_api::requests {

// :id, a positive whole number.
struct RequestURI {
  std::uint64_t ID = 0;
  static auto fields() {
    return std::make_tuple(
        ::tools::rest_service::field("ID", &RequestURI::ID, {.uri = "id", .binding = "required,gt=0"}));
  }
};

// ?ids=1&ids=2, at least one given.
struct RequestDelete {
  std::vector<std::uint64_t> Ids;
  static auto fields() {
    return std::make_tuple(
        ::tools::rest_service::field("Ids", &RequestDelete::Ids, {.form = "ids", .binding = "required"}));
  }
};

}  // namespace dashboard::api::http::client_api::requests
