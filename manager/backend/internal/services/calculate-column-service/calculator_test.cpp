/*
 * Tests the script text, the cycle checks, the cascade's order and the calculator's calls, with no
 * datashaper running. Small builders make variables, calculated records and columns in memory.
 * FakeDatashaper picks its arithmetic by the formula text it finds in the script and logs its
 * calls. The calculator tests drain that log after each step and compare it whole, so they check
 * the number and order of calls as well as the results.
 */
#include "manager/backend/internal/services/calculate-column-service/calculator.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "common/backend/tools/logging/writers.hpp"
#include "common/backend/tools/server-errors/server_errors.hpp"
#include "manager/backend/internal/services/calculate-column-service/checks.hpp"
#include "manager/backend/internal/services/calculate-column-service/variables.hpp"

namespace manager::internal::services::calculate_column_service {
namespace {

namespace se = ::tools::server_errors;
namespace ds = ::tools::remote::datashaper_client;
using ::cache_connector::common::Value;

// Without a source the variable refers to no column, which is enough for the tests that only build
// script text.
models::CalculateColumnVariable var(std::uint64_t id, std::string name, std::int64_t order,
                                    std::optional<std::uint64_t> source = std::nullopt) {
  models::CalculateColumnVariable v;
  v.Base.Id = id;
  v.Name = std::move(name);
  v.Order = order;
  v.VariableColumnId = source;
  return v;
}

// id is that of the calculated record, not of the column that owns it. The datasets below use ten
// times the column's id, so mixing up the two would show.
models::CalculateColumn calc(std::uint64_t id, std::string formula, std::vector<models::CalculateColumnVariable> vars,
                             bool saved = false) {
  models::CalculateColumn c;
  c.Base.Id = id;
  c.Formula.Text = std::move(formula);
  c.Variables = std::move(vars);
  c.SaveResult = saved;
  return c;
}

models::Column column(std::uint64_t id, std::string path, std::optional<models::CalculateColumn> c = std::nullopt) {
  models::Column col;
  col.Base.Id = id;
  col.Path = std::move(path);
  if (c) {
    // The id has to be copied before the next line moves the record away.
    col.CalculateId = c->Base.Id;
    col.Calculate = std::move(c);
  }
  return col;
}

// The first case lists b before a, but a has order 0 and b order 1, so the parameters come out as
// (a, b): order decides, not position in the list.
TEST(CalculatedColumnScript, TextKeysAndNames) {
  struct Case {
    std::string name;
    models::CalculateColumn column;
    std::string text;  // empty: fails with error
    std::string error;
  } cases[] = {
      {"two parameters", calc(1, "return a + b", {var(1, "b", 1), var(2, "a", 0)}),
       "def main(a, b):\r\n\treturn a + b"},
      {"later lines tab-led, an empty line a lone tab, CR kept", calc(1, "s = a\r\n\nreturn s", {var(1, "a", 0)}),
       "def main(a):\r\n\ts = a\r\n\t\n\treturn s"},
      {"no variables", calc(1, "return 1", {}), "def main():\r\n\treturn 1"},
      {"Unicode parameter", calc(1, "return цена", {var(1, "цена", 0)}), "def main(цена):\r\n\treturn цена"},
      {"orders 1 and 2", calc(1, "", {var(1, "a", 1), var(2, "b", 2)}), "", "cantFoundVariable with order: 0"},
      {"name that leaves the parameter list", calc(1, "", {var(1, "a): import os #", 0)}), "",
       "invalid variable name: a): import os #"},
      {"keyword", calc(1, "", {var(1, "lambda", 0)}), "", "invalid variable name: lambda"},
      {"leading digit", calc(1, "", {var(1, "1a", 0)}), "", "invalid variable name: 1a"},
      {"empty", calc(1, "", {var(1, "", 0)}), "", "invalid variable name: "},
      {"repeated", calc(1, "", {var(1, "a", 0), var(2, "a", 1)}), "", "duplicate variable name: a"},
  };
  for (const auto& c : cases) {
    auto text = BuildPythonMainFunc(c.column);
    // An empty expected text marks a case that must fail. The message is searched for a part of
    // it, as callers may wrap errors in further words.
    if (c.text.empty()) {
      ASSERT_FALSE(text) << c.name;
      EXPECT_NE(std::string(text.error().what()).find(c.error), std::string::npos)
          << c.name << ": " << text.error().what();
      if (c.error.starts_with("invalid") || c.error.starts_with("duplicate")) {
        // Bad and repeated names must reach the user as a 400. The gap in the orders is only held
        // to its message.
        auto* e = se::find_service_error(text.error());
        ASSERT_NE(e, nullptr) << c.name;
        EXPECT_EQ(e->HttpCode, 400) << c.name;
      }
    } else {
      ASSERT_TRUE(text) << c.name << ": " << text.error().what();
      EXPECT_EQ(*text, c.text) << c.name;
    }
  }
  // A variable's id makes the key when it has one. With id 0 the name takes its place.
  EXPECT_EQ(VariableToKey(var(17, "x", 0)), "_calculation_variable_17");
  EXPECT_EQ(VariableToKey(var(0, "price", 0)), "_calculation_variable_price");
  // Virtual means calculated and not saved: a saved calculated column and a plain one both fail
  // the test.
  EXPECT_TRUE(IsVirtualColumn(column(1, "c", calc(1, "", {}))));
  EXPECT_FALSE(IsVirtualColumn(column(1, "c", calc(1, "", {}, true))));
  EXPECT_FALSE(IsVirtualColumn(column(1, "c")));
}

TEST(CalculatedColumnChecks, CycleReferences) {
  // 8 reads 7; 8 and 9 both read 10 (saved); 11 reads the unknown 999.
  models::Dataset d;
  // Column 10 is reached from both 9 and 12, which gives two chains that meet without forming a
  // loop.
  d.Columns = {column(7, "c7"),
               column(8, "c8", calc(80, "", {var(81, "a", 0, 7)})),
               column(9, "c9", calc(90, "", {var(91, "a", 0, 10)})),
               column(10, "c10", calc(100, "", {}, true)),
               column(12, "c12", calc(120, "", {var(121, "a", 0, 10)})),
               column(11, "c11", calc(110, "", {var(111, "a", 0, 999)}))};
  struct Case {
    std::string name;
    std::vector<Variable> variables;
    std::uint64_t column;
    std::string error;  // empty: accepted
  } cases[] = {
      {"reads itself", {{7, "", "x"}}, 7, "reference cycle not allowed. other column alredy references on column 7"},
      {"reads one that reads it back",
       {{8, "", "x"}},
       7,
       "reference cycle not allowed. other column alredy references on column 7"},
      {"chains that only meet", {{9, "", "x"}, {12, "", "y"}}, 7, ""},
      {"same column twice", {{10, "", "x"}, {10, "", "y"}}, 7, ""},
      {"unknown source", {{999, "", "x"}}, 7, "variable column not found in dataset id: 999"},
      {"unknown source further down", {{11, "", "x"}}, 7, "variable column not found in dataset id: 999"},
      {"new column (id 0)", {{8, "", "x"}}, 0, ""},
  };
  // Meeting the same column twice is no cycle; only a path back to the column being edited is.
  // With id 0 the chain 8 to 7 is accepted, since no existing column can refer to one that has no
  // id yet.
  for (const auto& c : cases) {
    auto s = ValidateCycleReferences(c.variables, c.column, d);
    if (c.error.empty()) {
      EXPECT_TRUE(s) << c.name << ": " << s.error().what();
      continue;
    }
    ASSERT_FALSE(s) << c.name;
    auto* e = se::find_service_error(s.error());
    ASSERT_NE(e, nullptr) << c.name;
    EXPECT_EQ(e->HttpCode, 400) << c.name;
    // Compared in full, spelling included, so a change to the wording has to be made here too.
    EXPECT_EQ(e->Message, c.error) << c.name;
  }
}

// C reads virtual D, D reads stored E; F reads D twice; G and H read each other.
models::Dataset nested_dataset() {
  // With E = 2, D gives 2 * 10 = 20, C gives 20 + 1 = 21 and F gives 20 + 20 = 40. D must stay
  // second in the list, because a test below reaches it as Columns[1].
  models::Dataset d;
  d.Columns.push_back(column(5, "col_e"));
  d.Columns.push_back(column(4, "col_d", calc(40, "return y * 10", {var(41, "y", 0, 5)})));
  d.Columns.push_back(column(3, "col_c", calc(30, "return x + 1", {var(31, "x", 0, 4)})));
  d.Columns.push_back(column(6, "col_f", calc(60, "return p + q", {var(61, "p", 0, 4), var(62, "q", 1, 4)})));
  d.Columns.push_back(column(7, "col_g", calc(70, "return h", {var(71, "h", 0, 8)})));
  d.Columns.push_back(column(8, "col_h", calc(80, "return g", {var(81, "g", 0, 7)})));
  return d;
}

std::vector<std::string> names(const std::vector<models::CalculateColumnVariable>& vs) {
  std::vector<std::string> out;
  for (const auto& v : vs) out.push_back(v.Name);
  return out;
}

TEST(CalculatedColumnScript, Cascade) {
  auto d = nested_dataset();
  auto of = [&](std::uint64_t id) { return *d.GetColumnById().at(id)->Calculate; };
  // D's input y comes before x, the variable through which C reads D.
  EXPECT_EQ(names(*GetAllUsedVariablesCascade(of(3), d)), (std::vector<std::string>{"y", "x"}));
  // D is walked anew for each variable that reads it, so y appears twice. The calculator relies on
  // its own checks to avoid opening D's script twice.
  EXPECT_EQ(names(*GetAllUsedVariablesCascade(of(6), d)), (std::vector<std::string>{"y", "p", "y", "q"}));

  // G reads H and H reads G, so the walk has to stop with an error instead of going round without
  // end.
  auto cycle = GetAllUsedVariablesCascade(of(7), d);
  ASSERT_FALSE(cycle);
  auto* e = se::find_service_error(cycle.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->HttpCode, 400);
  EXPECT_EQ(e->Message, "reference cycle not allowed. other column alredy references on column 7");

  auto missing = GetAllUsedVariablesCascade(calc(90, "", {var(91, "z", 0, 999)}), d);
  ASSERT_FALSE(missing);
  // This message carries no id, unlike the one ValidateCycleReferences gives for an unknown
  // source.
  EXPECT_EQ(se::find_service_error(missing.error())->Message, "variable column not found in dataset");
}

// Scripts computed in C++ by their formula, with every call recorded.
class FakeDatashaper : public ds::Interface {
 public:
  Result<ds::OpenScriptResponse> OpenScript(const Ctx&, const std::string& code) override {
    std::lock_guard l(mu_);
    // Refused before a uid is used up or a log line written, so a failed opening leaves no trace
    // in the expected calls.
    if (code.find("boom") != std::string::npos) return std::unexpected(se::BadRequest("invalid syntax").error());
    std::string uid = "u" + std::to_string(++n_);
    scripts_[uid] = code;
    log_.push_back("open " + uid);
    return ds::OpenScriptResponse{uid};
  }
  Result<std::vector<ds::ExecScriptResult>> ExecScript(const Ctx&, const std::string& uid, const std::string& fn,
                                                       const std::vector<std::vector<nlohmann::json>>& args) override {
    std::lock_guard l(mu_);
    log_.push_back("exec " + uid + " " + fn + " " + nlohmann::json(args).dump());
    // Throws for a uid that was never opened, so running an unprepared script can't pass
    // unnoticed.
    const std::string& code = scripts_.at(uid);
    std::vector<ds::ExecScriptResult> out;
    for (const auto& a : args) {
      ds::ExecScriptResult r;
      // A null first argument sets an error and leaves the result null, as a failing row would.
      // The rest go by formula text, so a new formula in the test datasets needs a branch here or
      // it answers null.
      if (!a.empty() && a[0].is_null()) r.error = "TypeError";
      else if (code.find("y * 10") != std::string::npos) r.result = a[0].get<double>() * 10;
      else if (code.find("x + 1") != std::string::npos) r.result = a[0].get<double>() + 1;
      else if (code.find("p + q") != std::string::npos) r.result = a[0].get<double>() + a[1].get<double>();
      else r.result = nullptr;
      out.push_back(r);
    }
    return out;
  }
  Status CloseScript(const Ctx&, const std::string& uid) override {
    std::lock_guard l(mu_);
    // Logged before the possible failure, so the log shows attempts to close, not successes.
    log_.push_back("close " + uid);
    if (uid == "u1" && fail_first_close) return std::unexpected(::tools::platform::Error("gone"));
    return {};
  }
  // Empties the log as it reads it, so each comparison sees only the calls made since the last
  // one.
  std::vector<std::string> taken() {
    std::lock_guard l(mu_);
    return std::exchange(log_, {});
  }
  bool fail_first_close = false;

 private:
  std::mutex mu_;
  int n_ = 0;
  std::map<std::string, std::string> scripts_;
  std::vector<std::string> log_;
};

class CalculatorTest : public ::testing::Test {
 protected:
  // Each test gets a new fake, so its uids start again at u1.
  std::shared_ptr<FakeDatashaper> ds_ = std::make_shared<FakeDatashaper>();
  std::shared_ptr<::tools::logging::MemoryWriter> lines_ = std::make_shared<::tools::logging::MemoryWriter>();
  // Uses lines_, so it has to be declared after it: members are initialized in the order of
  // declaration.
  std::shared_ptr<::tools::logging::Logger> log_ = [this] {
    auto l = std::make_shared<::tools::logging::Logger>();
    l->set_output(lines_);
    return l;
  }();
  Ctx ctx_;
};

TEST_F(CalculatorTest, NestedColumnsOpenOnceAndComputeFirst) {
  auto d = nested_dataset();
  const auto c = *d.GetColumnById().at(3)->Calculate;
  Calculator calc(d, ds_, log_, ctx_);
  ASSERT_TRUE(calc.PrepareScriptCascade(ctx_, c));
  ASSERT_TRUE(calc.PrepareScriptCascade(ctx_, c));  // already open: nothing more
  EXPECT_EQ(ds_->taken(), (std::vector<std::string>{"open u1", "open u2"}));

  // Only E's values are given, under y's key. Nothing stands under x's key 31, which is what makes
  // the calculator compute D first.
  std::vector<Row> rows = {{{"_calculation_variable_41", Value(2.0)}}, {{"_calculation_variable_41", Value()}}};
  auto results = calc.CalculateByPythonCascade(ctx_, rows, c);
  ASSERT_TRUE(results) << results.error().what();
  // D first from E's values under y's key, stored under x's key; its failing row leaves null; then C.
  EXPECT_EQ(ds_->taken(),
            (std::vector<std::string>{R"(exec u2 main [[2.0],[null]])", R"(exec u1 main [[20.0],[null]])"}));
  // The rows themselves have changed: 2 * 10 is stored as D's value, and C then makes 21 of it.
  EXPECT_EQ(rows[0].at("_calculation_variable_31"), Value(20.0));
  EXPECT_TRUE(rows[1].at("_calculation_variable_31").is_null());
  ASSERT_EQ(results->size(), 2u);
  EXPECT_EQ((*results)[0].result, 21.0);
  // The first row succeeded, so the error found is that of the second.
  EXPECT_EQ(FindResultError(*results), "TypeError");

  // Values already present (decided on the first row) are not computed again.
  ASSERT_TRUE(calc.CalculateByPythonCascade(ctx_, rows, c));
  // The single call is C's own. Key 31 is already in the first row, so D isn't run.
  EXPECT_EQ(ds_->taken().size(), 1u);

  // No rows: no nested run, an empty call.
  std::vector<Row> none;
  ASSERT_TRUE(calc.CalculateByPythonCascade(ctx_, none, c));
  EXPECT_EQ(ds_->taken(), (std::vector<std::string>{"exec u1 main []"}));

  calc.Close(ctx_);
  auto closed = ds_->taken();
  // Sorted so that the test doesn't depend on the order in which scripts are closed.
  std::sort(closed.begin(), closed.end());
  EXPECT_EQ(closed, (std::vector<std::string>{"close u1", "close u2"}));
  EXPECT_EQ(calc.open_scripts(), 0u);
}

TEST_F(CalculatorTest, OneNestedColumnTwoVariablesRunsTwice) {
  auto d = nested_dataset();
  const auto f = *d.GetColumnById().at(6)->Calculate;
  Calculator calc(d, ds_, log_, ctx_);
  ASSERT_TRUE(calc.PrepareScriptCascade(ctx_, f));
  // p and q both read D, yet D is opened just once, as u2.
  EXPECT_EQ(ds_->taken(), (std::vector<std::string>{"open u1", "open u2"}));
  std::vector<Row> rows = {{{"_calculation_variable_41", Value(1.0)}}};
  auto results = calc.CalculateByPythonCascade(ctx_, rows, f);
  ASSERT_TRUE(results) << results.error().what();
  // D runs once for p's key 61 and once for q's key 62, each time giving 1 * 10 = 10. F then adds
  // the two to 20.
  EXPECT_EQ(ds_->taken(), (std::vector<std::string>{R"(exec u2 main [[1.0]])", R"(exec u2 main [[1.0]])",
                                                    R"(exec u1 main [[10.0,10.0]])"}));
  EXPECT_EQ((*results)[0].result, 20.0);
}

// However the operation ends, what it opened is closed; a failed close is logged and closing goes on.
TEST_F(CalculatorTest, ClosesOnEveryPath) {
  auto d = nested_dataset();
  // Changed before the calculator takes its copy of the dataset. C's own formula stays valid, so C
  // opens as u1 and the failure comes at the nested column.
  d.Columns[1].Calculate->Formula.Text = "boom";  // D's script is refused
  const auto c = *d.GetColumnById().at(3)->Calculate;
  ds_->fail_first_close = true;
  {
    // The inner scope ends this calculator without a call to Close, so the "close u1" expected
    // after it can only come from the destructor.
    Calculator calc(d, ds_, log_, ctx_);
    auto s = calc.PrepareScriptCascade(ctx_, c);
    ASSERT_FALSE(s);
    EXPECT_EQ(se::find_service_error(s.error())->HttpCode, 400);
    // C's script is still held after the failure; D's never got a uid.
    EXPECT_EQ(calc.open_scripts(), 1u);
  }
  EXPECT_EQ(ds_->taken(), (std::vector<std::string>{"open u1", "close u1"}));
  EXPECT_NE(lines_->text().find("calculate_column_service calculator close c.service.datashaperClient.CloseScript "
                                "failed: gone"),
            std::string::npos)
      << lines_->text();

  // A bad variable name is refused before any script is opened.
  Calculator again(d, ds_, log_, ctx_);
  // The calculator is called again here because a variable named calc would hide the builder of
  // that name used on this line.
  auto bad = again.PrepareScriptCascade(ctx_, calc(1, "", {var(1, "a b", 0)}));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(ds_->taken().empty());
}

}  // namespace
}  // namespace manager::internal::services::calculate_column_service
