// trello-source: the cards of a board of the board service as a dataset.

#include <memory>

#include "common/backend/source-plugins/fields.hpp"
#include "common/backend/source-plugins/web.hpp"
#include "manager/plugins/trello-source/trello.hpp"

namespace trello_source {
namespace {

using service::FieldValue;
using tools::platform::fail;

// The board's cards, fetched by LoadData, turned into rows one by one.
class CardReader : public source_plugins::Reader {
 public:
  CardReader(std::vector<Card> cards, const std::vector<service::ColumnInfo>& columns, int64_t limit)
      : cards_(std::move(cards)), paths_(PathsOf(columns)), limit_(limit) {}
  void Read(source_plugins::ChunkQueue& chunks, source_plugins::ErrorQueue& errors, std::stop_token stop) override {
    source_plugins::ChunkCutter cut(chunks, errors, stop, limit_);
    for (const auto& card : cards_)
      if (!cut.add(ParseValue(card, paths_))) return;
    cut.finish();
  }

 private:
  std::vector<Card> cards_;
  PathsByName paths_;
  int64_t limit_;
};

class Handlers : public service::MsHandlers {
 public:
  Handlers()
      : web_(source_plugins::WebBounds::from_environment()),
        api_(web_, source_plugins::ServiceAddress(kApiEnv, kPublicApi)),
        runner_({.name = "trello-load"}) {}

  source_plugins::LoadRunner& runner() { return runner_; }

  service::MsTransportInfoResponse Info() override {
    service::MsTransportInfoResponse r;
    r.Name = {{"ru", "trello.com"}, {"en", "trello.com"}};
    r.Version = "1.0.1";
    r.Type = {0, 1};
    r.Handlers = {0};
    r.ConnectView = 0;
    r.QueryView = 3;
    r.ConnectFields = {source_plugins::FormField("key", "string", "Ключ", "Key"),
                       source_plugins::FormField("token", "password", "Токен", "Token", true, true)};
    r.QueryFields = {};
    return r;
  }

  Status CheckConnection(service::MsTransportConnectRequest r) override {
    auto [key, token] = credentials(r.ConnectFields);
    if (key.empty() || token.empty()) return fail("Bad request, Invalid params");
    auto boards = api_.boards(key, token);
    if (!boards) return fail(boards.error());
    return {};
  }

  Result<service::MsTransportDatasetListResponse> DatasetList(service::MsTransportDatasetListRequest r) override {
    auto [key, token] = credentials(r.ConnectFields);
    if (key.empty() || token.empty()) return fail("Bad request, invalid params");
    service::MsTransportDatasetListResponse out;
    if (!source_plugins::FieldValue(r.QueryFields, "id").empty()) return out;  // a board has no further level
    auto boards = api_.boards(key, token);
    if (!boards) return fail(boards.error());
    for (auto& b : *boards) out.Rows.push_back({std::move(b.id), std::move(b.name), false});
    out.Total = static_cast<int64_t>(out.Rows.size());
    return out;
  }

  Result<service::MsTransportGetColumnsResponse> GetColumns(service::MsTransportGetColumnsRequest r) override {
    auto [key, token] = credentials(r.ConnectFields);
    if (key.empty() || token.empty()) return fail("Bad request, invalid params");
    service::MsTransportGetColumnsResponse out;
    out.Columns = CardColumns();
    return out;
  }

  Status LoadData(service::MsTransportLoadDataRequest r) override {
    auto [key, token] = credentials(r.ConnectFields);
    if (key.empty() || token.empty()) return fail("Bad request, invalid params");
    auto cards = api_.cards(source_plugins::FieldValue(r.QueryFields, "id"), key, token);
    if (!cards) return fail(cards.error());
    auto reader = std::make_shared<CardReader>(std::move(*cards), r.Columns, r.Limit);
    return runner_.Start(std::move(reader), std::move(r));
  }

 private:
  static std::pair<std::string, std::string> credentials(const std::vector<FieldValue>& fields) {
    return {source_plugins::FieldValue(fields, "key"), source_plugins::FieldValue(fields, "token")};
  }

  source_plugins::WebClient web_;
  Api api_;
  source_plugins::LoadRunner runner_;
};

}  // namespace
}  // namespace trello_source

int main(int argc, char** argv) {
  auto handlers = std::make_shared<trello_source::Handlers>();
  return source_plugins::RunWebSource(argc, argv, handlers, handlers->runner());
}
