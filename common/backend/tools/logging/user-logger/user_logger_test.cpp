#include "common/backend/tools/logging/user-logger/user_logger.hpp"

#include <gtest/gtest.h>

#include "common/backend/tools/logging/hooks/hooks.hpp"

namespace tools::logging::user_logger {
namespace {

// An audit hook that formats with the entry's own logger, as the exchange hook does.
struct Capture : Hook {
  std::vector<std::string> records;
  std::vector<Level> levels() const override { return {Level::Audit}; }
  Status fire(Entry& e) override {
    auto s = e.logger->formatter()->format_entry(e);
    if (!s) return std::unexpected(s.error());
    records.push_back(*s);
    return {};
  }
};

TEST(UserLogger, RecordLayoutTagsAndParams) {
  auto cap = std::make_shared<Capture>();
  auto ul = NewUserLogger("manager", 18446744073709551615ull, "1.0.0", {cap});
  ASSERT_TRUE(ul);
  auto u = ul->WithTagsMap(TagsMap{{"DatasetUpdateData", {"UpdateData", "Dataset"}}})
               .WithFields({{"remote", "127.0.0.1:6001"}, {"userID", 5}, {"userLogin", "ann<x>"}});
  u.Log("DatasetUpdateData", {{"id", "12"}, {"password", "hunter2"}});
  u.Log("Unknown");
  u.WithFields({{"Datetime", 1700000000000}}).Log("Login");
  ul->Log("Login");  // the base entry was not changed by the derived ones

  ASSERT_EQ(cap->records.size(), 4u);
  auto first = nlohmann::json::parse(cap->records[0]);
  EXPECT_TRUE(first["Datetime"].is_number_integer());
  first.erase("Datetime");
  EXPECT_EQ(first.dump(), R"({"instanceID":"18446744073709551615","name":"DatasetUpdateData",)"
                          R"("params":[{"Name":"id","Value":"12"},{"Name":"password","Value":"[REDACTED]"}],)"
                          R"("remote":"127.0.0.1:6001","serviceName":"manager","serviceVersion":"1.0.0",)"
                          R"("tags":["UpdateData","Dataset"],"userID":5,"userLogin":"ann<x>"})");
  EXPECT_NE(cap->records[0].find(R"("userLogin":"ann\u003cx\u003e"})"
                                 "\n"),
            std::string::npos)
      << cap->records[0];
  auto second = nlohmann::json::parse(cap->records[1]);
  EXPECT_TRUE(second["tags"].is_null());
  EXPECT_TRUE(second["params"].is_null());
  EXPECT_EQ(nlohmann::json::parse(cap->records[2])["Datetime"], 1700000000000);
  EXPECT_FALSE(nlohmann::json::parse(cap->records[3]).contains("remote"));
}

}  // namespace
}  // namespace tools::logging::user_logger
