// Unsaved calculated columns on query rows, computed by a datashaper started as a child process.
#include "manager/backend/internal/services/calculate-column-service/query_result.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "common/backend/tools/http-client/client.hpp"
#include "common/backend/tools/remote/gateway-client/test_gateway.hpp"
#include "common/backend/tools/server-errors/server_errors.hpp"
#include "common/backend/tools/testing/child.hpp"
#include "common/backend/tools/testing/databases.hpp"
#include "common/backend/tools/testing/servers.hpp"
#include "manager/backend/internal/services/calculate-column-service/testing_datashaper.hpp"

namespace manager::internal::services::calculate_column_service {
namespace {

namespace fs = std::filesystem;
namespace ds = ::tools::remote::datashaper_client;
namespace gw = ::tools::remote::gateway_client::testing;
namespace mc = ::tools::remote::manager_client;
using ::cache_connector::common::Value;
using nlohmann::json;
using namespace std::chrono_literals;

// Passes every call on, noting opens, closes and each call's number of argument lists.
class Counting : public ds::Interface {
 public:
  explicit Counting(ds::InterfacePtr inner) : inner_(std::move(inner)) {}
  Result<ds::OpenScriptResponse> OpenScript(const Ctx& ctx, const std::string& code) override {
    note("open");
    return inner_->OpenScript(ctx, code);
  }
  Result<std::vector<ds::ExecScriptResult>> ExecScript(const Ctx& ctx, const std::string& uid, const std::string& fn,
                                                       const std::vector<std::vector<json>>& args) override {
    // Noted before the forced failure below, so a failing call still shows up in the list.
    note("exec " + std::to_string(args.size()));
    if (fail_exec) return std::unexpected(::tools::platform::Error("ExecScript return status code: 500"));
    return inner_->ExecScript(ctx, uid, fn, args);
  }
  Status CloseScript(const Ctx& ctx, const std::string& uid) override {
    note("close");
    return inner_->CloseScript(ctx, uid);
  }
  // Hands over the notes and leaves the list empty, so each expectation sees only the calls made
  // since the previous one.
  std::vector<std::string> taken() {
    std::lock_guard l(mu_);
    return std::exchange(seen_, {});
  }
  // When set, ExecScript fails without reaching datashaper, while opening and closing still go
  // through to it.
  bool fail_exec = false;

 private:
  void note(std::string s) {
    std::lock_guard l(mu_);
    seen_.push_back(std::move(s));
  }
  ds::InterfacePtr inner_;
  std::mutex mu_;
  std::vector<std::string> seen_;
};

// Orders within one column must run from 0 without gaps, since the script builder looks up each
// position from 0 to n-1. The id matters too: it is the number in the row key
// "_calculation_variable_<id>" that rows() fills.
models::CalculateColumnVariable var(std::uint64_t id, std::string name, std::int64_t order, std::uint64_t source) {
  models::CalculateColumnVariable v;
  v.Base.Id = id;
  v.Name = std::move(name);
  v.Order = order;
  v.VariableColumnId = source;
  return v;
}

// Without a calculation this is a plain stored column; with one it is the unsaved kind that the
// code under test computes.
models::Column column(std::uint64_t id, std::optional<models::CalculateColumn> c = std::nullopt) {
  models::Column col;
  col.Base.Id = id;
  col.Path = "col_" + std::to_string(id);
  if (c) {
    // The id is read before the calculation is moved away on the next line.
    col.CalculateId = c->Base.Id;
    col.Calculate = std::move(c);
  }
  return col;
}

models::CalculateColumn calc(std::uint64_t id, std::string formula, std::vector<models::CalculateColumnVariable> vars) {
  models::CalculateColumn c;
  c.Base.Id = id;
  c.Formula.Text = std::move(formula);
  c.Variables = std::move(vars);
  return c;
}

// Stored a (1) and b (2); ratio (3) = a / b; twice (4) = ratio * 2, reading the unsaved ratio.
models::Dataset dataset() {
  models::Dataset d;
  d.Columns = {column(1), column(2), column(3, calc(30, "return a / b", {var(31, "a", 0, 1), var(32, "b", 1, 2)})),
               column(4, calc(40, "r = ratio\nreturn r * 2", {var(41, "ratio", 0, 3)}))};
  return d;
}

// Rows as the rule builders would leave them: "k1" stands for a shown column, while 31 and 32 are
// the ids of ratio's variables a and b. There is no key for 41, the variable of twice, because its
// value has to come from computing ratio first.
std::vector<Row> rows(int n) {
  std::vector<Row> out;
  for (int i = 0; i < n; ++i) {
    const double b = i % 10 == 0 ? 0 : 2;  // every tenth row divides by zero
    out.push_back({{"k1", Value(double(i))},
                   {"_calculation_variable_31", Value(double(i))},
                   {"_calculation_variable_32", Value(b)}});
  }
  return out;
}

class QueryResultTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so a datashaper that did not start
  // is reported with its own output instead of as a string of failed calls.
  void SetUp() override { ASSERT_TRUE(ds_.up) << ds_.child->err_text() << ds_.child->out_text(); }
  testing::RealDatashaper ds_;
  std::shared_ptr<Counting> counting_ = std::make_shared<Counting>(ds_.client);
  gw::MemoryLog log_;
  // One deadline covers all calls of a test, so a stuck child process ends in an error rather than
  // a hang.
  Ctx ctx_ = Ctx().with_timeout(60s);
};

TEST_F(QueryResultTest, TableMethodComputesEveryUnsavedColumnInChunks) {
  auto r = rows(2500);
  mc::DataOption option;
  option.method = "table";
  // "k1" names stored column 1, which is not virtual, so the values under it must come through
  // unchanged.
  std::vector<ColumnKey> keys = {{"k1", column(1)}, {"k3", dataset().Columns[2]}, {"k4", dataset().Columns[3]}};
  auto s = CalculateFromAggrResult(ctx_, option, dataset(), r, keys, counting_, log_.logger);
  ASSERT_TRUE(s) << s.error().what();
  // ratio: opened, three calls; twice: its own script (ratio's is open already), each chunk computing ratio's
  // values for it first; each script closed once.
  EXPECT_EQ(counting_->taken(),
            (std::vector<std::string>{"open", "exec 1000", "exec 1000", "exec 500", "open", "exec 1000", "exec 1000",
                                      "exec 1000", "exec 1000", "exec 500", "exec 500", "close", "close"}));
  // The picks cover the first row, an ordinary one, both sides of the first chunk edge (999 and
  // 1000) and the last row. Rows 0 and 1000 are multiples of ten, so they also check the division
  // by zero.
  for (int i : {0, 1, 999, 1000, 2499}) {
    const auto& row = r[static_cast<std::size_t>(i)];
    if (i % 10 == 0) {
      EXPECT_TRUE(row.at("k3").is_null()) << i;  // the formula raised there
      EXPECT_TRUE(row.at("k4").is_null()) << i;
    } else {
      // Here b is 2, so row 999 gives 499.5 for ratio, and twice brings it back to 999. A value
      // shifted by one row at a chunk edge would show up here.
      EXPECT_EQ(row.at("k3"), Value(i / 2.0)) << i;
      EXPECT_EQ(row.at("k4"), Value(double(i))) << i;
    }
    for (const auto& [k, v] : row) EXPECT_EQ(k.find("_calculation_variable_"), std::string::npos) << k;
    // Just k1, k3 and k4 remain. The nested ratio values written for twice must be gone as well,
    // not only the two keys rows() put in.
    EXPECT_EQ(row.size(), 3u);
  }
}

TEST_F(QueryResultTest, BlocksPickColumnsOnceAndWriteEveryKey) {
  auto r = rows(3);
  mc::DataOption option;
  option.method = "pivot";
  mc::DataOptionBlock b1, b2;
  b1.columns = {{.column_id = 3}, {.column_id = 999}};  // an id outside the dataset is skipped
  // Column 3 is named by both blocks, yet the calls below show one script and one execution for
  // it.
  b2.columns = {{.column_id = 3}, {.column_id = 1}};
  option.blocks = {b1, b2};
  std::vector<ColumnKey> keys = {{"1", dataset().Columns[2]}, {"3", dataset().Columns[2]}};
  ASSERT_TRUE(CalculateFromAggrResult(ctx_, option, dataset(), r, keys, counting_, log_.logger));
  EXPECT_EQ(counting_->taken(), (std::vector<std::string>{"open", "exec 3", "close"}));
  // Row 1 has a = 1 and b = 2, so the single computed value 0.5 must appear under both keys.
  EXPECT_EQ(r[1].at("1"), Value(0.5));
  EXPECT_EQ(r[1].at("3"), Value(0.5));

  // Only stored columns: no script, only the variable keys go.
  r = rows(2);
  option.blocks = {b2};
  option.blocks[0].columns = {{.column_id = 1}};
  ASSERT_TRUE(CalculateFromAggrResult(ctx_, option, dataset(), r, keys, counting_, log_.logger));
  EXPECT_TRUE(counting_->taken().empty());
  // The variable keys leave the rows even when no column was computed.
  EXPECT_EQ(r[0], (Row{{"k1", Value(0.0)}}));

  // No key names the column: it is not computed.
  r = rows(2);
  option.method = "table";
  // The "table" method chooses columns 3 and 4, but an empty key list means neither has a place to
  // be written.
  ASSERT_TRUE(CalculateFromAggrResult(ctx_, option, dataset(), r, {}, counting_, log_.logger));
  EXPECT_TRUE(counting_->taken().empty());

  // No rows: scripts opened and closed, no call.
  std::vector<Row> none;
  ASSERT_TRUE(
      CalculateFromAggrResult(ctx_, option, dataset(), none, {{"k3", dataset().Columns[2]}}, counting_, log_.logger));
  // Opening happens before the chunk loop, and the loop has no turn for an empty row list.
  EXPECT_EQ(counting_->taken(), (std::vector<std::string>{"open", "close"}));
}

TEST_F(QueryResultTest, FailuresEndTheOperationAndCloseTheScripts) {
  auto r = rows(2);
  mc::DataOption option;
  option.method = "table";
  // Only the execution fails, so the script is already open and the closing note shows that the
  // error path still releases it.
  counting_->fail_exec = true;
  auto s = CalculateFromAggrResult(ctx_, option, dataset(), r, {{"k3", dataset().Columns[2]}}, counting_, log_.logger);
  ASSERT_FALSE(s);
  // The original message has to survive the wrapping added at each level.
  EXPECT_NE(std::string(s.error().what()).find("ExecScript return status code: 500"), std::string::npos);
  EXPECT_EQ(counting_->taken(), (std::vector<std::string>{"open", "exec 2", "close"}));

  // A formula that does not compile: datashaper refuses the script with Python's message (400).
  counting_->fail_exec = false;
  auto d = dataset();
  // The trailing operator makes the whole script a syntax error, so it fails on opening, before
  // any row is sent.
  d.Columns[2].Calculate->Formula.Text = "return a +";
  s = CalculateFromAggrResult(ctx_, option, d, r, {{"k3", d.Columns[2]}}, counting_, log_.logger);
  ASSERT_FALSE(s);
  // Finds the service error beneath the wrapping messages, so the status code is still reachable
  // for the caller.
  const auto* e = ::tools::server_errors::find_service_error(s.error());
  ASSERT_NE(e, nullptr) << s.error().what();
  EXPECT_EQ(e->HttpCode, 400);
  // An open that failed gave no script, so there is nothing to execute or close.
  EXPECT_EQ(counting_->taken(), (std::vector<std::string>{"open"}));

  // The sandbox refuses a formula that imports os or opens a file at each call: null there, the operation
  // goes on.
  for (std::string formula : {"import os\nreturn os.getcwd()", "return open('/etc/passwd').read()"}) {
    d.Columns[2].Calculate->Formula.Text = formula;
    // Fresh rows are needed each time, since a successful run removes the variable keys from them.
    r = rows(2);
    s = CalculateFromAggrResult(ctx_, option, d, r, {{"k3", d.Columns[2]}}, counting_, log_.logger);
    ASSERT_TRUE(s) << formula << ": " << s.error().what();
    // Row 1 is the one to look at: its b is 2, so the null cannot come from a division by zero.
    EXPECT_TRUE(r[1].at("k3").is_null()) << formula << ": " << r[1].at("k3").debug_string();
  }
}

}  // namespace
}  // namespace manager::internal::services::calculate_column_service
