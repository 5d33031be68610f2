#include "manager/plugins/trello-source/trello.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>

namespace trello_source {

namespace {

using tools::platform::fail;

struct CardField {
  const char* name;
  const char* type;
};

// clang-format off
constexpr std::array<CardField, 18> kCardFields = {{
    {"ID", "string"}, {"IDShort", "int"}, {"Name", "string"}, {"Pos", "float64"}, {"Email", "string"},
    {"ShortLink", "string"}, {"ShortURL", "string"}, {"URL", "string"}, {"Desc", "string"}, {"Due", "*time.Time"},
    {"DueComplete", "bool"}, {"Closed", "bool"}, {"Subscribed", "bool"}, {"DateLastActivity", "*time.Time"},
    {"IDBoard", "string"}, {"IDList", "string"}, {"IDAttachmentCover", "string"}, {"ManualCoverAttachment", "bool"},
}};
// clang-format on

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The card keys a row takes, by their lower-case form (the card fields' names lower-cased).
bool kept(std::string_view lower_key) {
  static const auto keys = [] {
    std::vector<std::string> out;
    for (const auto& f : kCardFields) out.push_back(lower(f.name));
    std::sort(out.begin(), out.end());
    return out;
  }();
  return std::binary_search(keys.begin(), keys.end(), lower_key);
}

service::Value value_of(const nlohmann::ordered_json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::boolean: return service::Value(j.get<bool>());
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float: return service::Value(j.get<double>());
    case nlohmann::json::value_t::string: return service::Value(j.get_ref<const std::string&>());
    case nlohmann::json::value_t::array: {
      service::ValueList l;
      for (const auto& e : j) l.push_back(value_of(e));
      return service::Value(std::move(l));
    }
    case nlohmann::json::value_t::object: {
      service::ValueMap m;
      for (const auto& [k, v] : j.items()) m.emplace(k, value_of(v));
      return service::Value(std::move(m));
    }
    default: return service::Value();
  }
}

}  // namespace

Result<nlohmann::ordered_json> Api::get(const std::string& path, const std::string& key,
                                        const std::string& token) const {
  const std::string url = tools::http_client::build_url(base_, path, {{"key", {key}}, {"token", {token}}});
  auto r = web_.get(url, {{"Accept", "application/json"}});
  if (!r) return fail(source_plugins::RequestError(r.error(), url));
  if (r->status < 200 || r->status > 299) return fail("Bad request, " + r->status_line());
  if (!source_plugins::IsJson(*r)) return fail("Bad request, " + r->status_line() + ", the answer is not JSON");
  auto j = nlohmann::ordered_json::parse(r->body, nullptr, false);
  if (j.is_discarded()) return fail("decode answer: not valid JSON");
  if (!j.is_array()) return fail("decode answer: not a list");
  return j;
}

Result<std::vector<Board>> Api::boards(const std::string& key, const std::string& token) const {
  auto j = get("/1/members/me/boards", key, token);
  if (!j) return fail(j.error());
  std::vector<Board> out;
  for (const auto& b : *j) {
    if (!b.is_object()) return fail("decode answer: a board is not an object");
    Board board;
    for (auto [field, member] : {std::pair{"id", &board.id}, std::pair{"name", &board.name}}) {
      auto it = b.find(field);
      if (it == b.end() || it->is_null()) continue;
      if (!it->is_string()) return fail(fmt::format("decode answer: a board's {} is not text", field));
      *member = it->get<std::string>();
    }
    out.push_back(std::move(board));
  }
  return out;
}

Result<std::vector<Card>> Api::cards(const std::string& board, const std::string& key, const std::string& token) const {
  auto j = get("/1/boards/" + source_plugins::PathSegment(board) + "/cards", key, token);
  if (!j) return fail(j.error());
  std::vector<Card> out;
  out.reserve(j->size());
  for (auto& c : *j) {
    if (!c.is_object()) return fail("decode answer: a card is not an object");
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<service::ColumnInfo> CardColumns() {
  std::vector<service::ColumnInfo> out;
  for (std::size_t i = 0; i < kCardFields.size(); ++i)
    out.push_back({kCardFields[i].name, "col_" + std::to_string(i), kCardFields[i].type, {}});
  return out;
}

PathsByName PathsOf(const std::vector<service::ColumnInfo>& columns) {
  PathsByName out;
  for (const auto& c : columns) out[lower(c.Name)].push_back(c.Path);
  return out;
}

service::DataItem ParseValue(const Card& card, const PathsByName& paths) {
  service::DataItem row;
  for (const auto& [key, value] : card.items()) {
    const std::string k = lower(key);
    if (!kept(k)) continue;
    auto it = paths.find(k);
    if (it == paths.end()) continue;
    for (const auto& path : it->second) row.insert_or_assign(path, value_of(value));
  }
  return row;
}

}  // namespace trello_source
