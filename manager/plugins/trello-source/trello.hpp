#pragma once
// The board service as trello-source reads it: the member's boards, a board's cards, the 18 card columns
// and the row of a card.

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/backend/service/records.hpp"
#include "common/backend/source-plugins/web.hpp"
#include "common/backend/tools/platform/error.hpp"

namespace trello_source {

using tools::platform::Result;
using tools::platform::Status;

// The service's API address; the public one unless the environment moves it.
inline constexpr const char* kApiEnv = "KV_TRELLO_API_URL";
inline constexpr const char* kPublicApi = "https://api.trello.com";

struct Board {
  std::string id;
  std::string name;
};

// A card as answered: key to any JSON value, in answer order.
using Card = nlohmann::ordered_json;

// Requests to the service with the application key and token as query values. A refused answer (not 2xx)
// or one that is not JSON is the error "Bad request, <status>"; a transport or decoding failure is its own
// text, with the URL written without its query.
class Api {
 public:
  Api(const source_plugins::WebClient& web, std::string base) : web_(web), base_(std::move(base)) {}
  Result<std::vector<Board>> boards(const std::string& key, const std::string& token) const;
  Result<std::vector<Card>> cards(const std::string& board, const std::string& key, const std::string& token) const;

 private:
  Result<nlohmann::ordered_json> get(const std::string& path, const std::string& key, const std::string& token) const;
  const source_plugins::WebClient& web_;
  std::string base_;
};

// The 18 card columns: "col_<n>", base type 0, the card record's field types.
std::vector<service::ColumnInfo> CardColumns();

// Lower-cased column name -> the paths of the load's columns of that name.
using PathsByName = std::map<std::string, std::vector<std::string>, std::less<>>;
PathsByName PathsOf(const std::vector<service::ColumnInfo>& columns);

// The row of a card: each kept key (its lower-case form among the 18 card keys) fills the columns of that
// name with the card's value; nothing else reaches the row.
service::DataItem ParseValue(const Card& card, const PathsByName& paths);

}  // namespace trello_source
