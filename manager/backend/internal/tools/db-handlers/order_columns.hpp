#pragma once
// The two orderings in which a dataset's columns are loaded, as ORDER BY clauses.

#include <string_view>

namespace manager::internal::tools::db_handlers {

// Position ordering: every repository that loads datasets with their columns uses it.
inline constexpr std::string_view kOrderColumnsDefault = R"("column"."order" ASC)";
// Base-type ordering, chosen by the name "base_type".
inline constexpr std::string_view kOrderColumnsBaseType = R"("column".base_type ASC, "column"."order" ASC)";

// The ordering of a name: "base_type" gives the base-type ordering, any other name ("default", empty,
// anything) the position ordering.
constexpr std::string_view OrderColumns(std::string_view name) {
  return name == "base_type" ? kOrderColumnsBaseType : kOrderColumnsDefault;
}

}  // namespace manager::internal::tools::db_handlers
