#include <atomic>
#include <mutex>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/backend/tools/entities/service.hpp"

namespace tools::entities {
namespace {

using tools::platform::Ctx;
using tools::platform::Result;

class EntitiesTest : public ::testing::Test {
 protected:
  WarningSink sink() {
    return [this](const std::string& m) {
      std::lock_guard lock(m_);
      warnings_.push_back(m);
    };
  }
  std::mutex m_;
  std::vector<std::string> warnings_;
};

TEST_F(EntitiesTest, UnknownTypeDiffersFromEmptyLookups) {
  Service s(sink());
  s.BindListener("role", [&](const EntityEventParams& p) {
    return BindRepoHelper(
        "group", [](const Ctx&, std::uint64_t) -> Result<std::vector<EntityInfo>> { return {}; }, p, s.warnings());
  });
  EXPECT_FALSE(s.GetDependencies(Ctx(), "widget", 1).has_value());
  ASSERT_EQ(warnings_.size(), 1u);
  EXPECT_EQ(warnings_[0], "got unknown entity widget");

  auto r = s.GetDependencies(Ctx(), "role", 1);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ(nlohmann::json((*r)[0]), nlohmann::json::parse(R"({"entity_type": "group"})"));
  EXPECT_EQ(warnings_.size(), 1u);
}

TEST_F(EntitiesTest, FailingLookupKeepsOtherResults) {
  Service s(sink());
  std::atomic<std::uint64_t> seen_id{0};
  s.BindListener("datasource", [&](const EntityEventParams& p) {
    return BindRepoHelper(
        "dataset",
        [&](const Ctx&, std::uint64_t id) -> Result<std::vector<EntityInfo>> {
          seen_id = id;
          return std::vector<EntityInfo>{{1, "sales"}, {2, "stock"}};
        },
        p, s.warnings());
  });
  s.BindListener("datasource", [&](const EntityEventParams& p) {
    return BindRepoHelper(
        "role",
        [](const Ctx&, std::uint64_t) -> Result<std::vector<EntityInfo>> {
          return tools::platform::fail(
              tools::platform::Error("connection refused").wrap("roles_repo GetByDatasource failed"));
        },
        p, s.warnings());
  });
  s.BindListener("datasource", [](const EntityEventParams&) -> Entity { throw std::runtime_error("bug"); });

  auto r = s.GetDependencies(Ctx(), "datasource", 42);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ(seen_id.load(), 42u);
  std::set<std::string> got;
  for (const auto& e : *r) got.insert(nlohmann::json(e).dump());
  EXPECT_EQ(got, (std::set<std::string>{
                     R"({"entity_type":"dataset","rows":[{"id":1,"name":"sales"},{"id":2,"name":"stock"}]})",
                     R"({"entity_type":"role","error":"roles_repo GetByDatasource failed: connection refused"})",
                     R"({"entity_type":"","error":"bug"})"}));
  ASSERT_EQ(warnings_.size(), 1u);
  EXPECT_EQ(warnings_[0], "roles_repo GetByDatasource failed: connection refused");

  Entity back = nlohmann::json::parse(R"({"entity_type":"dataset","rows":[{"id":1,"name":"a"}]})").get<Entity>();
  EXPECT_EQ(back.rows, (std::vector<EntityInfo>{{1, "a"}}));
}

}  // namespace
}  // namespace tools::entities
