/*
 * Walks a rule group and stops at the first table or column name that the known tables do not
 * hold. For each rule it looks up the table first, because the later lookups use that table's
 * column set, then goes through the join names, groups, columns and filters. A sort gets no check
 * of its own, as the builder sorts only by names of rule columns.
 */
#include "common/backend/cache-connector/abstract-sql-builder/rule_check.hpp"

#include <cctype>

#include <fmt/format.h>

namespace cache_connector::abstract_sql_builder {

using tools::platform::fail;
using tools::platform::Status;

namespace {

// Empty parts are left out, as the builder does when it writes a path: {"", "collection_1"} gives
// "collection_1", the key looked up in the known tables.
std::string path_of(const std::vector<std::string>& parts) {
  std::string s;
  for (const auto& p : parts) {
    if (p.empty()) continue;
    if (!s.empty()) s += '.';
    s += p;
  }
  return s;
}

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A filter naming a table of its own is checked against that table's columns.
Status check_filters(const std::vector<common::RuleFilter>& items, const std::set<std::string>& cols,
                     const std::string& path, const KnownColumns& known) {
  for (const auto& f : items) {
    // Members inherit the table of the enclosing rule; a Name or Table set on the group itself is
    // not looked at.
    if (!f.Child.empty()) {
      if (auto st = check_filters(f.Child, cols, path, known); !st) return st;
      continue;
    }
    if (f.Name.empty()) {
      // A group left without members selects nothing more; a condition on no column cannot be applied.
      if (f.Action.empty() || upper(f.Action) == common::kActionNoRows) continue;
      return fail(fmt::format("filter {} names no column in table {}", f.Action, path));
    }
    if (f.Table) {
      const auto table = path_of(*f.Table);
      auto it = known.find(table);
      if (it == known.end()) return fail(fmt::format("unknown table {}", table));
      if (!it->second.contains(f.Name)) return fail(fmt::format("unknown column {} in table {}", f.Name, table));
      continue;
    }
    if (!cols.contains(f.Name)) return fail(fmt::format("unknown column {} in table {}", f.Name, path));
  }
  return {};
}

}  // namespace

Status CheckRuleNames(const common::RuleGroup& rules, const KnownColumns& known) {
  // Returns a pointer into known, or null for an unknown table, so the caller can give its own
  // error text.
  auto columns_of = [&](const std::vector<std::string>& parts) -> const std::set<std::string>* {
    auto it = known.find(path_of(parts));
    return it == known.end() ? nullptr : &it->second;
  };
  for (const auto& r : rules) {
    const auto path = path_of(r.TableName);
    const auto* cols = columns_of(r.TableName);
    if (cols == nullptr) return fail(fmt::format("unknown table {}", path));
    // Looks in the rule's own table. The join column belongs to the joined table, so it is checked
    // separately below.
    auto need = [&](const std::string& name) -> Status {
      if (cols->contains(name)) return {};
      return fail(fmt::format("unknown column {} in table {}", name, path));
    };
    if (r.ForeignKey)
      if (auto st = need(*r.ForeignKey); !st) return st;
    if (r.JoinTable) {
      const auto* other = columns_of(*r.JoinTable);
      if (other == nullptr) return fail(fmt::format("unknown table {}", path_of(*r.JoinTable)));
      if (r.JoinColumn && !other->contains(*r.JoinColumn))
        return fail(fmt::format("unknown column {} in table {}", *r.JoinColumn, path_of(*r.JoinTable)));
    }
    for (const auto& g : r.Group)
      if (auto st = need(g); !st) return st;
    for (const auto& c : r.Column)
      if (auto st = need(c.Name); !st) return st;
    if (auto st = check_filters(r.Filter, *cols, path, known); !st) return st;
  }
  return {};
}

}  // namespace cache_connector::abstract_sql_builder
