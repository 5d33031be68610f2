#pragma once
// One computing operation's scripts at datashaper: each calculated column involved is opened once, run on
// lists of rows any number of times, and closed when the operation ends.
//
//   Calculator calc(dataset, datashaper, log, ctx);
//   KV_CHECK(calc.PrepareScriptCascade(ctx, column));
//   auto results = KV_TRY(calc.CalculateByPythonCascade(ctx, rows, column));   // one result per row
//   calc.Close(ctx);                                                            // else the destructor does
//
// A calculator belongs to one task and takes no lock.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/backend/tools/logging/logger.hpp"
#include "common/backend/tools/platform/ctx.hpp"
#include "common/backend/tools/remote/datashaper-client/client.hpp"
#include "manager/backend/internal/services/calculate-column-service/script.hpp"

namespace manager::internal::services::calculate_column_service {

using ::tools::platform::Ctx;
using ::tools::platform::Status;
using ExecScriptResult = ::tools::remote::datashaper_client::ExecScriptResult;

class Calculator {
 public:
  // dataset: with its columns, their calculated records and those records' variables. ctx: the operation's;
  // the destructor closes what is still open on it, past its cancellation and within a bound of its own.
  Calculator(models::Dataset dataset, ::tools::remote::datashaper_client::InterfacePtr datashaper,
             std::shared_ptr<::tools::logging::Logger> log, const Ctx& ctx);
  ~Calculator();
  Calculator(const Calculator&) = delete;
  Calculator& operator=(const Calculator&) = delete;

  // Opens column's script; answers its uid.
  Result<std::string> PrepareScript(const Ctx& ctx, const models::CalculateColumn& column);
  // Opens column's script and those of the unsaved columns its cascade reaches, each once. A failure stops
  // the walk; what was opened stays for Close.
  Status PrepareScriptCascade(const Ctx& ctx, const models::CalculateColumn& column);
  // Runs column's script on the rows: one result per row, in row order.
  Result<std::vector<ExecScriptResult>> CalculateByPython(const Ctx& ctx, const std::vector<Row>& rows,
                                                          const models::CalculateColumn& column);
  // As CalculateByPython, computing first the nested unsaved columns whose values the rows lack (decided on
  // the first row) into the rows under their variables' keys.
  Result<std::vector<ExecScriptResult>> CalculateByPythonCascade(const Ctx& ctx, std::vector<Row>& rows,
                                                                 const models::CalculateColumn& column);
  // Closes every open script; failures are logged and closing goes on.
  void Close(const Ctx& ctx);

  // How many scripts are open (for tests).
  std::size_t open_scripts() const { return script_uids_.size(); }

 private:
  const models::Column* column_by_id(std::uint64_t id) const;

  models::Dataset dataset_;
  ::tools::remote::datashaper_client::InterfacePtr datashaper_;
  std::shared_ptr<::tools::logging::Logger> log_;
  Ctx close_ctx_;
  std::map<std::uint64_t, std::string> script_uids_;  // calculated record id -> script uid
};

}  // namespace manager::internal::services::calculate_column_service
