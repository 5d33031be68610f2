#include "manager/backend/internal/use-cases/datasource-use-case/datasource_use_case.hpp"

#include <gtest/gtest.h>

namespace manager::internal::use_cases::datasource_use_case {
namespace {

TEST(RedactCredentials, MasksUrlPasswordsKeyValuePairsAndTheSourcesOwnSecrets) {
  struct Case {
    std::string in;
    std::vector<std::string> secrets;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"dial postgres://kv:hunter2@10.0.0.1:5432/db failed", {}, "dial postgres://kv:***@10.0.0.1:5432/db failed"},
      {"clickhouse://default:p%40ss@h:9000", {}, "clickhouse://default:***@h:9000"},
      {"DRIVER=FreeTDS;SERVER=h;UID=sa;PWD=Top$ecret;DATABASE=x",
       {},
       "DRIVER=FreeTDS;SERVER=h;UID=sa;PWD=***;DATABASE=x"},
      {"host=h user=u password='a b' dbname=d", {}, "host=h user=u password=*** dbname=d"},
      {"auth failed for s3cr3t-value (s3cr3t-value)", {"s3cr3t-value", ""}, "auth failed for *** (***)"},
      {"no credentials here", {}, "no credentials here"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactCredentials(c.in, c.secrets), c.want) << c.in;
}

}  // namespace
}  // namespace manager::internal::use_cases::datasource_use_case
