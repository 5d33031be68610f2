/*
 * Describes the tracker's record kinds as constant tables and walks them to build a request's
 * `fields` value, a dataset's columns and an entity's row. Columns and rows meet by name: the
 * column walk makes names from prefix and key, and the row walk builds the same names to find the
 * path to store under. A change to a table therefore changes request, columns and rows together,
 * and moves the column numbers after it. Custom fields are not in the tables; their columns come
 * from the tracker's own answer and are numbered after the fixed ones. The remaining functions
 * take apart ids joined with "@" and turn them into path segments.
 */
#include "manager/plugins/youtrack-source/entities.hpp"

#include <array>

namespace youtrack_source {

namespace {

// The empty key marks a splice: the fields of the base record are walked as if they stood in the
// owner's table, without a prefix or brackets.
constexpr Field base{"", "", Val::Record, Rec::EntityBase};
constexpr Field text(std::string_view k) { return {k, "", Val::Text}; }
constexpr Field boolean(std::string_view k) { return {k, "", Val::Bool}; }
constexpr Field int64(std::string_view k) { return {k, "", Val::Int64}; }
constexpr Field integer(std::string_view k) { return {k, "", Val::Int}; }
constexpr Field record(std::string_view k, Rec r, std::uint8_t marks = kNoMark) {
  return {k, "", Val::Record, r, marks};
}
constexpr Field list(std::string_view k, Rec r, std::uint8_t marks = kNoMark) { return {k, "", Val::List, r, marks}; }

// clang-format off
constexpr std::array kEntityBase = {Field{"id", "", Val::Text}, Field{"$type", "type", Val::Text}};
constexpr std::array kUser = {base, text("login"), text("fullName"), text("email"), text("jabberAccountName"),
                              text("ringId"), boolean("guest"), boolean("online"), boolean("banned"),
                              text("avatarUrl")};
constexpr std::array kUserGroup = {base, text("name"), text("ringId"), int64("usersCount"), text("icon"),
                                   boolean("allUsersGroup"), record("teamForProject", Rec::EntityBase)};
// The marked records are requested even when a project is itself nested, as in an agile's
// `projects`. CollectFields has no other limit on depth, so marked fields must not lead back to
// their own kind, or it would not end.
constexpr std::array kProject = {base, text("name"), text("shortName"), text("description"),
                                 record("leader", Rec::User, kBypassNestLimit),
                                 record("createdBy", Rec::User, kBypassNestLimit), boolean("archived"),
                                 text("fromEmail"), text("replyToEmail"), boolean("template"), text("iconUrl"),
                                 record("team", Rec::UserGroup, kBypassNestLimit)};
constexpr std::array kAgile = {base, text("name"), record("owner", Rec::User), record("visibleFor", Rec::UserGroup),
                               boolean("visibleForProjectBased"), record("updateableBy", Rec::UserGroup),
                               boolean("updateableByProjectBased"), boolean("orphansAtTheTop"),
                               boolean("hideOrphansSwimlane"), list("projects", Rec::Project),
                               record("currentSprint", Rec::Sprint), record("status", Rec::AgileStatus)};
constexpr std::array kAgileStatus = {base, boolean("valid"), boolean("has_jobs")};
// `issues` has no mark, so it is requested for a sprint at the top but left out of an agile's
// `currentSprint`; `previousSprint` is marked and stays in both.
constexpr std::array kSprint = {base, text("name"), text("goal"), int64("start"), int64("finish"),
                                boolean("archived"), boolean("isDefault"), list("issues", Rec::Issue),
                                integer("unresolvedIssuesCount"),
                                record("previousSprint", Rec::EntityBase, kBypassNestLimit)};
constexpr std::array kIssue = {base, text("idReadable"), int64("created"), int64("updated"), int64("resolved"),
                               int64("numberInPoject"), text("summary"), text("description"),
                               boolean("usesMarkdown"), text("wikifiedDescription"),
                               record("reporter", Rec::User, kBypassNestLimit),
                               record("updater", Rec::User, kBypassNestLimit),
                               record("draftOwner", Rec::User, kBypassNestLimit), boolean("isDraft"),
                               integer("votes"), integer("commentsCount"),
                               list("customFields", Rec::CustomFieldInterface, kCustomFields)};
// `value` can be text, number, object or array, so it is Any: the walks pass it over,
// nested_fields writes its request and parse_custom_fields reads it.
constexpr std::array kCustomFieldInterface = {text("name"), Field{"value", "", Val::Any}};
constexpr std::array kCustomField = {text("name"), record("fieldType", Rec::FieldType),
                                     list("instances", Rec::CustomFieldInstance)};
constexpr std::array kFieldType = {text("valueType"), boolean("isMultiValue")};
// The mark is needed because this record is reached only inside `instances`, at depth 1. Without
// it the project ids that FilterCustomFields compares would not be requested.
constexpr std::array kCustomFieldInstance = {record("project", Rec::EntityBase, kBypassNestLimit)};
constexpr std::array kLocaleSetting = {record("locale", Rec::LocaleEntity)};
constexpr std::array kLocaleEntity = {text("name"), text("locale"), text("language")};
// clang-format on

// The whole value of a kind nested in another's request, when it is not built from its table.
std::string_view nested_fields(Rec r) { return r == Rec::CustomFieldInterface ? "customFields(name,value(name))" : ""; }

bool has(const Field& f, Mark m) { return (f.marks & m) != 0; }

// The size of the shared `out` gives the next number, so numbering runs on through nested records.
// For a project: "id" is col_0, "$type" col_1, "name" col_2, "shortName" col_3, "description"
// col_4 and "leader_id" col_5. Records nested deeper than one level give no columns, even where
// their mark puts them in the request.
void collect_columns(Rec r, const std::string& prefix, int depth, std::vector<service::ColumnInfo>& out) {
  for (const auto& f : FieldsOf(r)) {
    if (f.val == Val::Any || f.val == Val::List) continue;
    if (f.val == Val::Record) {
      if (f.key.empty()) collect_columns(f.rec, prefix, depth + 1, out);
      else if (depth == 0) collect_columns(f.rec, prefix + std::string(f.key) + "_", depth + 1, out);
      continue;
    }
    out.push_back({prefix + std::string(f.key), "col_" + std::to_string(out.size()), std::string(TypeName(f.val)), {}});
  }
}

using Paths = std::map<std::string, std::string, std::less<>>;

// A value that is absent, null or of another JSON type becomes "", 0 or false rather than null. An
// issue whose `resolved` is null thus gets 0.
service::Value scalar(const Field& f, const nlohmann::json* v) {
  switch (f.val) {
    case Val::Text: return service::Value(v && v->is_string() ? v->get<std::string>() : std::string());
    case Val::Int64:
    case Val::Int: return service::Value(v && v->is_number() ? v->get<int64_t>() : int64_t{0});
    case Val::Bool: return service::Value(v && v->is_boolean() ? v->get<bool>() : false);
    default: return service::Value();
  }
}

// Null stands for "not an object" as well as "no such key", so lookups can be chained on
// unexpected answers. The pointer leads into `j` and lives no longer than it does; a key holding
// JSON null still gives a pointer.
const nlohmann::json* member(const nlohmann::json& j, std::string_view key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

// Fields are matched to load columns by name. One that is skipped here keeps the null that
// ParseValue put in the row beforehand.
void parse_custom_fields(const nlohmann::json* values, const Paths& paths, service::DataItem& row) {
  if (!values || !values->is_array()) return;
  for (const auto& cf : *values) {
    const auto* name = member(cf, "name");
    if (!name || !name->is_string()) continue;
    auto path = paths.find(name->get<std::string>());
    if (path == paths.end()) continue;
    const auto* v = member(cf, "value");
    if (!v || v->is_null() || v->is_boolean()) continue;
    // Whole numbers are stored as double too.
    if (v->is_number()) row[path->second] = service::Value(v->get<double>());
    else if (v->is_string()) row[path->second] = service::Value(v->get<std::string>());
    else if (v->is_object()) {
      // An object is stood for by its name: {"name": "Critical"} gives "Critical", and an object
      // without a text name gives null.
      const auto* n = member(*v, "name");
      row[path->second] = n && n->is_string() ? service::Value(n->get<std::string>()) : service::Value();
    } else if (v->is_array()) {
      // Elements without a text name are dropped, so the list can be shorter than the array; an
      // empty array gives an empty list, not null.
      service::ValueList names;
      for (const auto& e : *v)
        if (const auto* n = member(e, "name"); n && n->is_string()) names.emplace_back(n->get<std::string>());
      row[path->second] = service::Value(std::move(names));
    }
  }
}

// Must follow the same prefix and depth rules as collect_columns. If they drift apart, a name is
// not found and its column silently stays null.
void parse_value(Rec r, const nlohmann::json& entity, const std::string& prefix, int depth, const Paths& paths,
                 service::DataItem& row) {
  for (const auto& f : FieldsOf(r)) {
    // This test has to come before the one for lists: the custom fields are a List field and would
    // otherwise be passed over.
    if (has(f, kCustomFields)) {
      parse_custom_fields(member(entity, f.key), paths, row);
      continue;
    }
    if (f.val == Val::Any || f.val == Val::List) continue;
    if (f.val == Val::Record) {
      // Stands in for a nested record the entity lacks, so that its columns are still visited. A
      // project without a leader gets "" under leader_login, not null.
      static const nlohmann::json none = nlohmann::json::object();
      if (f.key.empty()) parse_value(f.rec, entity, prefix, depth + 1, paths, row);
      else if (depth == 0) {
        const auto* sub = member(entity, f.key);
        parse_value(f.rec, sub ? *sub : none, prefix + std::string(f.key) + "_", depth + 1, paths, row);
      }
      continue;
    }
    // Columns the load did not ask for are not in `paths` and are left out of the row.
    auto path = paths.find(prefix + std::string(f.key));
    if (path != paths.end()) row[path->second] = scalar(f, member(entity, f.key));
  }
}

// Gives at least one part, an empty one for an empty id; "a@" gives "a" and "". The parts are
// views into the id and must not outlive it.
std::vector<std::string_view> split(std::string_view id) {
  std::vector<std::string_view> out;
  for (;;) {
    auto at = id.find('@');
    out.push_back(id.substr(0, at));
    if (at == std::string_view::npos) return out;
    id.remove_prefix(at + 1);
  }
}

}  // namespace

// The spans point at constants, so they stay valid for the whole run. A new kind needs a case
// here, otherwise it has an empty table and so no fields or columns.
std::span<const Field> FieldsOf(Rec r) {
  switch (r) {
    case Rec::EntityBase: return kEntityBase;
    case Rec::User: return kUser;
    case Rec::UserGroup: return kUserGroup;
    case Rec::Project: return kProject;
    case Rec::Agile: return kAgile;
    case Rec::AgileStatus: return kAgileStatus;
    case Rec::Sprint: return kSprint;
    case Rec::Issue: return kIssue;
    case Rec::CustomFieldInterface: return kCustomFieldInterface;
    case Rec::CustomField: return kCustomField;
    case Rec::FieldType: return kFieldType;
    case Rec::CustomFieldInstance: return kCustomFieldInstance;
    case Rec::LocaleSetting: return kLocaleSetting;
    case Rec::LocaleEntity: return kLocaleEntity;
  }
  return {};
}

std::string_view TypeName(Val v) {
  switch (v) {
    case Val::Text: return "string";
    case Val::Int64: return "int64";
    case Val::Int: return "int";
    case Val::Bool: return "bool";
    default: return "";
  }
}

// For CustomField the result is
// "name,fieldType(valueType,isMultiValue),instances(project(id,type))". Nested kinds are put in
// brackets after their name, while the base record's fields join the same level.
std::string CollectFields(Rec r, int depth) {
  std::string out;
  auto add = [&](std::string_view element) {
    if (!out.empty()) out += ',';
    out += element;
  };
  for (const auto& f : FieldsOf(r)) {
    if (f.val == Val::Any || has(f, kSkip)) continue;
    if (f.val != Val::Record && f.val != Val::List) {
      add(f.request_name());
      continue;
    }
    // Comes before the depth test, so custom fields are requested for issues inside a sprint as
    // well as for a single issue.
    if (auto nested = nested_fields(f.rec); !nested.empty()) {
      add(nested);
      continue;
    }
    // Below the top level only marked records go in, which keeps the request from growing with
    // each kind that refers to another.
    if (!f.key.empty() && depth > 0 && !has(f, kBypassNestLimit)) continue;
    if (f.key.empty()) add(CollectFields(f.rec, depth + 1));
    else add(std::string(f.request_name()) + "(" + CollectFields(f.rec, depth + 1) + ")");
  }
  return out;
}

std::vector<service::ColumnInfo> CollectColumns(Rec r) {
  std::vector<service::ColumnInfo> out;
  collect_columns(r, "", 0, out);
  return out;
}

// An answer that is no array gives an empty list, and fields without readable instances are passed
// over. The matches are copies, independent of the answer.
std::vector<nlohmann::json> FilterCustomFields(const nlohmann::json& custom_fields, std::string_view project) {
  std::vector<nlohmann::json> out;
  if (!custom_fields.is_array()) return out;
  for (const auto& cf : custom_fields) {
    const auto* instances = member(cf, "instances");
    if (!instances || !instances->is_array()) continue;
    for (const auto& in : *instances) {
      const auto* p = member(in, "project");
      const auto* id = p ? member(*p, "id") : nullptr;
      if (id && id->is_string() && id->get<std::string>() == project) out.push_back(cf);
    }
  }
  return out;
}

// `first` has to be the number of columns already given out, or paths would collide: with 12 fixed
// columns the custom ones start at col_12. Several values win over the value type, so a
// multi-value date is an "array"; value types not named here become "string".
std::vector<service::ColumnInfo> CollectCustomColumns(const std::vector<nlohmann::json>& custom_fields,
                                                      std::size_t first) {
  std::vector<service::ColumnInfo> out;
  for (const auto& cf : custom_fields) {
    const auto* name = member(cf, "name");
    const auto* type = member(cf, "fieldType");
    const auto* multi = type ? member(*type, "isMultiValue") : nullptr;
    const auto* value_type = type ? member(*type, "valueType") : nullptr;
    const std::string vt = value_type && value_type->is_string() ? value_type->get<std::string>() : "";
    std::string t = "string";
    if (multi && multi->is_boolean() && multi->get<bool>()) t = "array";
    else if (vt == "date") t = "date";
    else if (vt == "date and time") t = "datetime";
    else if (vt == "integer") t = "int64";
    out.push_back({name && name->is_string() ? name->get<std::string>() : "",
                   "col_" + std::to_string(first + out.size()),
                   t,
                   {}});
  }
  return out;
}

// The row is filled with null under every path first, then overwritten where the entity has a
// matching field. When two columns share a name, `emplace` keeps the first one's path and the
// second stays null.
service::DataItem ParseValue(Rec r, const nlohmann::json& entity, const std::vector<service::ColumnInfo>& columns) {
  Paths paths;
  service::DataItem row;
  for (const auto& c : columns) {
    paths.emplace(c.Name, c.Path);
    row.emplace(c.Path, service::Value());
  }
  parse_value(r, entity, "", 0, paths, row);
  return row;
}

// Tells how many levels of the id are chosen. "0-1@all" is cut to "0-1" and gives 1,
// "0-1@108-2@all" gives 2, and "all" or an empty id gives 0. The cut text serves for counting only
// and is not returned.
Result<int> GetStepByMultiID(std::string_view id) {
  while (!id.empty() && (id.back() == 'a' || id.back() == 'l')) id.remove_suffix(1);
  while (!id.empty() && id.back() == '@') id.remove_suffix(1);
  if (id.empty()) return 0;
  const auto parts = split(id).size();
  if (parts > 3) return tools::platform::fail("Bad request, invalid id");
  return static_cast<int>(parts);
}

// `k` counts from 0, the project; a part the id does not have comes back empty, and "all" comes
// back as written.
std::string GetIDByEntity(std::string_view id, std::size_t k) {
  auto parts = split(id);
  return k < parts.size() ? std::string(parts[k]) : std::string();
}

// The project part of the id is not used in any path. For an agile, "0-1@all" gives {"agiles",
// ""}, the list of boards, and "0-1@108-2" gives {"agiles", "108-2"}, a single one. Only the last
// level may be "all"; the board part of a sprint path is taken as it is.
std::vector<std::string> PathOf(Rec r, std::string_view id) {
  auto level = [](std::string part) { return part == "all" ? std::string() : part; };
  switch (r) {
    case Rec::Project: return {"admin", "projects"};
    case Rec::Agile: return {"agiles", level(GetIDByEntity(id, 1))};
    case Rec::Sprint: return {"agiles", GetIDByEntity(id, 1), "sprints", level(GetIDByEntity(id, 2))};
    case Rec::CustomField: return {"admin", "customFieldSettings", "customFields"};
    // No segments means that Base::url answers the bare API base.
    default: return {};
  }
}

}  // namespace youtrack_source
