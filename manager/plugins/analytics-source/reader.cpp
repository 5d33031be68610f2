/*
 * Runs one scenario and delivers its result table as rows keyed by column identifier. Read first
 * calls prepare, which runs the scenario, lays the table out and fills the members that read_pages
 * depends on; read_pages then fetches the table page by page and feeds the chunk cutter. Densify
 * fills empty cells from the row above, also across a page boundary.
 */
#include "manager/plugins/analytics-source/reader.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

namespace analytics_source {

namespace {

using tools::platform::fail;

bool empty_cell(const nlohmann::json& c) {
  return c.is_null() || (c.is_string() && c.get_ref<const std::string&>().empty());
}

// Same kind and same value (numbers compare by value).
bool same(const nlohmann::json& a, const nlohmann::json& b) {
  if (a.is_number() != b.is_number()) return false;
  if (!a.is_number() && a.type() != b.type()) return false;
  return a == b;
}

}  // namespace

std::string CellText(const nlohmann::json& cell) {
  if (cell.is_string()) return cell.get<std::string>();
  if (cell.is_null()) return "";
  if (cell.is_number_float()) return fmt::format("{}", cell.get<double>());
  return cell.dump();
}

// Each number becomes a double, so an integer cell 1001 is delivered as 1001.0; arrays and objects
// go out as their JSON text.
service::Value CellValue(const nlohmann::json& cell) {
  if (cell.is_null()) return {};
  if (cell.is_string()) return cell.get<std::string>();
  if (cell.is_boolean()) return cell.get<bool>();
  if (cell.is_number()) return cell.get<double>();
  return cell.dump();
}

void Densify(std::vector<Cells>& rows, const Cells* above, const std::vector<std::size_t>& date_positions,
             const DatePattern& pattern) {
  auto is_date = [&](std::size_t c) {
    return std::find(date_positions.begin(), date_positions.end(), c) != date_positions.end();
  };
  for (std::size_t r = 0; r < rows.size(); ++r) {
    Cells& row = rows[r];
    const Cells* prev = r > 0 ? &rows[r - 1] : above;
    for (std::size_t c = 0; c < row.size(); ++c) {
      if (empty_cell(row[c]) && prev) {
        // An empty cell is filled only if its left neighbour equals the one above. Under [A, x]
        // the row [null, null] becomes [A, x], but [B, null] keeps its null, since x was shown
        // under A. Working left to right matters: the neighbour has already been filled when it is
        // compared.
        if (c >= 1 && (c - 1 >= prev->size() || !same(row[c - 1], (*prev)[c - 1]))) break;
        if (c < prev->size()) row[c] = (*prev)[c];
      }
      // A null date cell stays null; anything else becomes its (reformatted) text.
      if (is_date(c) && !row[c].is_null()) row[c] = FormatDatetime(pattern, CellText(row[c]));
    }
  }
}

void ScenarioLoad::Close() {
  // A fresh context without the load's stop token, so a stopped load can still log out.
  if (client_) client_->CloseConnection(Ctx().with_timeout(kLogoutLimit));
}

Status ScenarioLoad::prepare(const Ctx& ctx) {
  const Ctx run = ctx.with_timeout(kRunLimit);
  auto module = client_->RunScenario(ctx, run, req_.scenario);
  if (!module) return fail(module.error());
  module_ = *module;
  auto meta = client_->ExecuteGetCommand(ctx, module_, "get", 0, 0, 1, 1);
  if (!meta) return fail(meta.error());
  const bool had_top = !meta->top_dims.empty();
  if (had_top) KV_CHECK(client_->MoveUpDimsToLeft(ctx, module_, *meta));
  const auto n = static_cast<int64_t>(meta->left_dims.size() + meta->top_dims.size());
  // A single dimension is not expanded. With more, expansion also happens when top dimensions were
  // moved, whatever expand_dims says.
  if (n > 1 && (had_top || req_.expand_dims)) KV_CHECK(client_->ExpandAllLeftDims(ctx, module_, n));

  auto num = client_->GetNumRow(req_.limit);
  if (!num) return fail(num.error());
  num_rows_ = *num;
  // Moving and expanding dimensions can change the table's size, so the totals are read only after
  // both.
  auto size = client_->ExecuteGetCommand(ctx, module_, "get_2", 0, 0, 1, 1);
  if (!size) return fail(size.error());
  total_row_ = size->total_row;
  total_col_ = size->total_col;

  auto scenario = client_->GetScenarioMetadata(ctx, req_.scenario);
  if (!scenario) return fail(scenario.error());
  if (scenario->modules.empty()) return fail(kNoMetadata);
  std::map<std::string, std::string> by_name;
  for (const auto& d : scenario->modules[0].used_dimensions) by_name.insert_or_assign(d.name, d.id);
  // Measures go in second, so on a shared name the measure's id replaces the dimension's.
  for (const auto& m : scenario->modules[0].used_measures) by_name.insert_or_assign(m.name, m.id);
  auto header = client_->ExecuteGetCommand(ctx, module_, "get_2", 0, 0, 1, static_cast<int64_t>(by_name.size()));
  if (!header) return fail(header.error());
  if (header->data.empty()) return fail(kNoHeaderRow);
  std::map<std::string, std::size_t> id_position;
  for (std::size_t i = 0; i < header->data[0].size(); ++i) {
    auto it = by_name.find(CellText(header->data[0][i]));
    // A header text that matches no name gets no entry, and read_pages then leaves that column out
    // of its rows.
    if (it == by_name.end()) continue;
    index_to_id_[i] = it->second;
    id_position.emplace(it->second, i);
  }

  // A date column's cells are found where its identifier (its Path) is shown.
  bool dates = false;
  for (const auto& c : req_.columns) {
    if (c.Type != "date" && c.Type != "datetime") continue;
    dates = true;
    if (auto it = id_position.find(c.Path); it != id_position.end()) date_positions_.push_back(it->second);
  }
  if (dates) {
    auto format = client_->GetCurrentDatetimeFormat(ctx);
    if (!format) return fail(format.error());
    pattern_ = DatePattern(*format);
  }
  return {};
}

Status ScenarioLoad::read_pages(const Ctx& ctx, source_plugins::ChunkCutter& cut, bool& ended) {
  const int64_t limit = req_.limit;
  int64_t remaining = total_row_;
  Cells above;  // the previous page's last row, dense
  bool has_above = false;
  // With limit 1000 and 2000 rows the bound allows p = 0, 1 and 2, but remaining goes 1000, 0 and
  // the loop stops after p = 1. With 2500 rows it goes 1500, 500, -500 and three pages are read.
  // The bound divides by limit, so limit must not be 0.
  for (int64_t p = 0; p <= total_row_ / limit; ++p) {
    auto page = client_->ExecuteGetCommand(ctx, module_, "get_2", p * limit, 0, num_rows_, total_col_);
    if (!page) return fail(page.error());
    if (page->data.empty()) return fail(kNoHeaderRow);
    // The first row of each page is dropped as its header; the check above keeps begin() + 1
    // valid.
    std::vector<Cells> rows(std::make_move_iterator(page->data.begin() + 1), std::make_move_iterator(page->data.end()));
    Densify(rows, has_above ? &above : nullptr, date_positions_, pattern_);
    for (const auto& cells : rows) {
      service::DataItem row;
      for (std::size_t c = 0; c < cells.size(); ++c)
        if (auto it = index_to_id_.find(c); it != index_to_id_.end())
          row.insert_or_assign(it->second, CellValue(cells[c]));
      if (!cut.add(std::move(row))) {
        // The cutter takes no more rows. This is not reported as an error, so ended tells Read to
        // skip finish.
        ended = true;
        return {};
      }
    }
    // A page with nothing below its header keeps the earlier row as the one to fill from.
    if (!rows.empty()) {
      above = std::move(rows.back());
      has_above = true;
    }
    remaining -= limit;
    if (remaining < 1) break;
  }
  return {};
}

void ScenarioLoad::Read(source_plugins::ChunkQueue& chunks, source_plugins::ErrorQueue& errors, std::stop_token stop) {
  source_plugins::ChunkCutter cut(chunks, errors, stop, req_.limit);
  const Ctx ctx = Ctx().with_stop_token(stop);
  // A failure goes out through cut.fail, a complete read through cut.finish, and a read that the
  // cutter ended through neither.
  if (auto st = prepare(ctx); !st) return cut.fail(st.error().what());
  bool ended = false;
  if (auto st = read_pages(ctx, cut, ended); !st) return cut.fail(st.error().what());
  if (!ended) cut.finish();
}

}  // namespace analytics_source
