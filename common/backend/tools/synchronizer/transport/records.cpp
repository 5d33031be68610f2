/*
 * Converts replication records to and from JSON text, and ends the process when start-up cannot go
 * on. The encoders build ordered JSON, so keys leave in the order they are assigned. The decoders
 * parse without exceptions and report malformed text or a wrong type as a failed Result.
 * Timestamps go through the same pair of functions in both directions.
 */
#include "common/backend/tools/synchronizer/transport/records.hpp"

#include "common/backend/tools/db/time_text.hpp"
#include "common/backend/tools/db/value.hpp"

namespace tools::synchronizer::transport {

using tools::platform::fail;

std::string FormatTime(tools::db::Time t) { return tools::db::format_rfc3339_utc(t); }

Result<tools::db::Time> ParseTime(const std::string& text) { return tools::db::Value(text).as_time(); }

std::string EncodeRequest(const Request& r) {
  nlohmann::ordered_json j;
  j["Value"] = r.Value;
  j["Epoch"] = r.Epoch;
  // Invalid UTF-8 inside Value is written as the replacement character; the default handler would
  // throw here.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<Request> DecodeRequest(const std::string& body) {
  // The false turns parse exceptions off, so bad text yields a discarded value, tested next.
  nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded()) return fail("invalid character in JSON text");
  if (!j.is_object()) return fail("cannot unmarshal " + std::string(j.type_name()) + " into Request");
  Request r;
  if (auto it = j.find("Value"); it != j.end()) r.Value = *it;
  if (auto it = j.find("Epoch"); it != j.end() && !it->is_null()) {
    // A number with a fraction part is refused even when whole: 5 passes, 5.0 does not.
    if (!it->is_number_integer())
      return fail("cannot unmarshal " + std::string(it->type_name()) + " into Request.Epoch");
    r.Epoch = it->get<int64_t>();
  }
  return r;
}

std::string EncodeSyncRequest(const SyncRequest& r) {
  nlohmann::ordered_json j;
  // An unset list is written as null and a set but empty one as [], and decoding keeps the two
  // apart.
  if (!r.ExistEntities) {
    j["ExistEntities"] = nullptr;
  } else {
    auto arr = nlohmann::ordered_json::array();
    for (const auto& e : *r.ExistEntities) {
      nlohmann::ordered_json o;
      o["id"] = e.Id;
      o["update_date"] = FormatTime(e.UpdateDate);
      arr.push_back(std::move(o));
    }
    j["ExistEntities"] = std::move(arr);
  }
  return j.dump();
}

Result<SyncRequest> DecodeSyncRequest(const std::string& body) {
  nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded()) return fail("invalid character in JSON text");
  if (!j.is_object()) return fail("cannot unmarshal " + std::string(j.type_name()) + " into SyncRequest");
  SyncRequest r;
  auto it = j.find("ExistEntities");
  if (it == j.end() || it->is_null()) return r;
  if (!it->is_array())
    return fail("cannot unmarshal " + std::string(it->type_name()) + " into SyncRequest.ExistEntities");
  std::vector<BaseEntity> list;
  list.reserve(it->size());
  for (const auto& e : *it) {
    if (!e.is_object()) return fail("cannot unmarshal " + std::string(e.type_name()) + " into BaseEntity");
    // A missing or null field keeps its default, so {} reads as id 0. One malformed entity refuses
    // the whole request.
    BaseEntity be;
    auto id = e.find("id");
    if (id != e.end() && !id->is_null()) {
      if (!id->is_number_integer())
        return fail("cannot unmarshal " + std::string(id->type_name()) + " into BaseEntity.id");
      be.Id = id->get<int64_t>();
    }
    auto ud = e.find("update_date");
    if (ud != e.end() && !ud->is_null()) {
      if (!ud->is_string())
        return fail("cannot unmarshal " + std::string(ud->type_name()) + " into BaseEntity.update_date");
      auto t = ParseTime(ud->get<std::string>());
      if (!t) return fail("parsing time \"" + ud->get<std::string>() + "\": " + t.error().what());
      be.UpdateDate = *t;
    }
    list.push_back(be);
  }
  r.ExistEntities = std::move(list);
  return r;
}

}  // namespace tools::synchronizer::transport

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace tools::synchronizer::transport {

void PrintLine(const std::string& text) {
  std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  // Fills the caller's own tm, so threads printing at once share no static buffer.
  localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::fprintf(stderr, "%s %s\n", stamp, text.c_str());
}

void Exit(const std::string& text, const FatalFunc& fatal) {
  if (fatal) {
    // A throwing fatal function must not stop the exit or lose the line, so the text falls back to
    // standard error.
    try {
      fatal(text);
    } catch (...) {
      PrintLine(text);
    }
  } else {
    PrintLine(text);
  }
  // _Exit need not flush stdio buffers; passing null flushes every open output stream first.
  std::fflush(nullptr);
  std::_Exit(1);
}

}  // namespace tools::synchronizer::transport
