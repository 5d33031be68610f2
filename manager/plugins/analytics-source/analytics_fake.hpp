/*
 * Serves a scripted analytics back end over HTTP inside the test process. The constructor draws
 * the codes, publishes them at /server-codes.json and keeps a reverse map, through which the
 * command handler turns an incoming code pair back into a name and picks the answer. Tests shape
 * the answers through the script and afterwards read back the recorded names, bodies and fold
 * requests. A run, a dimension move and each status poll change the fake's state, so answers
 * depend on what was asked before. One mutex guards all of this except the two log-in counters.
 */
#pragma once
// An analytics server on loopback for analytics-source's tests: the code table (codes drawn at random per
// fake), the command endpoint at "/api/v1" (or only at the root), log-in with one account, versions, saved
// scenarios and their metadata, both run flows with scripted progress, layers and modules, and a sparse grid
// paged by from_row / num_row (5.6 counts the header row in num_row, later versions add it). Every command
// checks its session and its addressing; what the plug-in asked is recorded.

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/backend/tools/http/test_server.hpp"

namespace analytics_source::testing {

using nlohmann::json;

class AnalyticsFake {
 public:
  // Everything the fake answers; change it under lock() before the calls.
  struct Script {
    // Only the prefix matters: "5.6" and "5.7" choose which scenario list command is answered, and
    // anything but "5.6" pages the grid the later way.
    std::string version = "5.7.12";
    // When false, the code table has no "olap" entry, real olap codes count as unknown, and the
    // pair 0/0 is recorded as "olap/0/0".
    bool with_olap = true;
    bool root_only = false;  // "/api/v1" answers 404
    std::string login = "analyst", password = "pass";
    json scenarios = json::array();  // [{name, uuid, created_by}]
    json metadata_modules = json::array();
    // 5.6: progress codes in turn (the last repeats); 5.7: statuses in turn ({status, errors}).
    std::vector<json> progress = {json{{"code", 207}, {"message", ""}}};
    // Both this list and progress need at least one entry, as the last one is repeated by index.
    std::vector<json> statuses = {json{{"status", 3}, {"errors", json::array()}}};
    int64_t steps_count = 4;
    json description_error = nullptr;  // 5.7 get_script_description's error
    bool run_layer_empty = false;      // 5.6: the run names no layer
    bool new_layer = true;             // a layer appears after the run
    // Type 500 gets the uuid kModule and other types "mod-" plus their index, so the default gives
    // "mod-0" and "ms-0500".
    std::vector<int64_t> module_types = {300, 500};
    // A dimension move rewrites both lists, so after one they no longer hold what the test set.
    std::vector<std::string> left_dims = {"d1"}, top_dims;
    std::vector<std::string> header;      // the grid's header row (names)
    std::vector<std::vector<json>> rows;  // the grid's data rows
    std::string datetime_format = "%d.%m.%Y %H:%M:%S";
    bool fail_500 = false, non_json = false, no_queries = false;
    // Compared with a page request's from_row; -1 matches no page as long as requests start at row
    // 0 or later.
    int64_t fail_page_from = -1;
    bool no_data = false;  // grid answers without even a header row
    json dimensions = json::array(),
         facts = json::array();  // the dimension and measure lists  // a page request from this row answers 500
  };

  AnalyticsFake() {
    std::mt19937 rng(std::random_device{}());
    std::uniform_int_distribution<int> d(1, 100000);
    // Modules and commands recur in the vocabulary, so their ids are drawn at first sight and then
    // kept, while each state gets a code of its own.
    for (const auto& [module, command, state] : vocabulary()) {
      auto& m = codes_[module];
      if (!m.contains("id")) m["id"] = d(rng);
      auto& c = m["command"][command];
      if (!c.contains("id")) c["id"] = d(rng);
      c["state"][state] = d(rng);
      // Requests carry the command's id and the state but no module, hence the pair as key.
      by_code_[{c["id"].get<int64_t>(), c["state"][state].get<int64_t>()}] = module + "/" + command + "/" + state;
    }
    // Works on a copy, so leaving out "olap" does not touch codes_ and with_olap can be switched
    // between requests.
    e_.GET("/server-codes.json", [this](tools::http::Context& c) {
      std::lock_guard l(mu_);
      json out = codes_;
      if (!s_.with_olap) out.erase("olap");
      c.json(200, out);
    });
    // Both paths share one handler; the flag lets root_only refuse this one.
    e_.POST("/api/v1", [this](tools::http::Context& c) { command(c, true); });
    e_.POST("/", [this](tools::http::Context& c) { command(c, false); });
    // Started last, when the codes and routes that requests rely on are in place.
    server_ = std::make_unique<tools::http::testing::TestServer>(e_);
  }

  std::string address() const { return server_->url(""); }
  // Release it before sending a request or calling asked(), commands_named() or folds(): they take
  // the same non-recursive mutex and would wait forever.
  std::unique_lock<std::mutex> lock() { return std::unique_lock(mu_); }
  Script& script() { return s_; }  // under lock()

  // The commands asked, "module/command/state" (or "227/25"), in order.
  std::vector<std::string> asked() {
    // Returns a copy, which the test can go through while the server keeps recording.
    std::lock_guard l(mu_);
    return asked_;
  }
  std::vector<json> commands_named(const std::string& name) {
    std::lock_guard l(mu_);
    std::vector<json> out;
    // asked_ and bodies_ grow together in command(), so the same index means the same request.
    for (std::size_t i = 0; i < asked_.size(); ++i)
      if (asked_[i] == name) out.push_back(bodies_[i]);
    return out;
  }
  // The queries of each unfold request.
  std::vector<std::vector<json>> folds() {
    std::lock_guard l(mu_);
    return folds_;
  }
  // Atomic, so tests can read them without lock().
  std::atomic<int> logins{0}, logouts{0};
  // Handed out at log-in; commands must carry this uuid unless they work on the grid module, which
  // has kModule.
  static constexpr const char* kManager = "mgr-0001";
  static constexpr const char* kModule = "ms-0500";

 private:
  struct Triple {
    std::string module, command, state;
  };
  // Each triple listed here gets codes in the constructor. "227/25" is absent because command()
  // recognises it by its fixed numbers.
  static std::vector<Triple> vocabulary() {
    return {{"manager", "authenticate", "login"},
            {"manager", "user", "logout"},
            {"manager", "user_layer", "get_session_layers"},
            {"manager", "user_layer", "set_active_layer"},
            {"manager", "user_layer", "init_layer"},
            {"manager", "user_layer", "create_layer"},
            {"manager", "user_iface", "get_configuration"},
            {"manager", "script", "list"},
            {"manager", "script", "run"},
            {"manager", "script", "run_progress"},
            {"manager", "scripts", "get_script_descriptions_list"},
            {"manager", "scripts", "get_script_description"},
            {"manager", "scripts", "load_on_layer"},
            {"manager", "scripts", "play_to_position"},
            {"manager", "scripts", "get_script_status"},
            {"olap", "view", "get"},
            {"olap", "view", "get_2"},
            {"olap", "view", "fold_all_at_level"},
            {"olap", "dimension", "move"},
            {"olap", "dimension", "list_rq"},
            {"olap", "fact", "list_rq"}};
  }

  // Wraps the fields of one command into a reply envelope with a single query. An error passed in
  // by the caller is kept, otherwise it is set to null.
  static json answer(json command) {
    if (!command.contains("error")) command["error"] = nullptr;
    return json{{"state", 0}, {"queries", json::array({json{{"uuid", ""}, {"command", std::move(command)}}})}};
  }

  // The order of the checks matters: envelope, recording, log-in, session, log-out, scripted
  // failures, addressing, and then the command itself. The mutex is held throughout, so requests
  // are answered one at a time.
  void command(tools::http::Context& c, bool v1) {
    std::lock_guard l(mu_);
    if (v1 && s_.root_only) return c.text(404, "not found");
    // Parsing without exceptions yields a discarded value on bad input, which is not an object and
    // so ends in the 400 below.
    auto req = json::parse(c.body(), nullptr, false);
    if (!req.is_object() || !req.contains("queries") || !req["queries"].is_array()) return c.text(400, "bad envelope");
    // Answered before any session check and not recorded.
    if (req["queries"].empty()) return c.json(200, json{{"state", 0}, {"queries", json::array()}});
    // Tested on the raw text because the parsed object sorts its keys and no longer shows their
    // order. A space after the opening brace is refused too.
    if (!c.body().starts_with("{\"session\":")) return c.text(400, "envelope order");
    const json& q = req["queries"][0];
    const json& cmd = q["command"];
    // Drawn codes start at 1, so the default -1 for a missing number finds nothing in by_code_.
    const auto code = cmd.value("kst_type_code", int64_t{-1}), state = cmd.value("state", int64_t{-1});
    std::string name = code == 227 && state == 25 ? "227/25" : "";
    if (name.empty()) {
      if (auto it = by_code_.find({code, state}); it != by_code_.end()) name = it->second;
      if (!s_.with_olap && name.starts_with("olap/")) name.clear();
      if (!s_.with_olap && code == 0 && state == 0) name = "olap/0/0";
    }
    // Recorded ahead of the session and addressing checks, so refused commands show up in asked()
    // as well; an unknown code pair is recorded as an empty name.
    asked_.push_back(name);
    bodies_.push_back(cmd);
    if (name == "manager/authenticate/login") {
      if (q.value("uuid", "") != "00000000-00000000-00000000-00000000" || req.value("session", "x") != "")
        return c.text(400, "bad log-in addressing");
      // Wrong credentials come back as HTTP 200 with the error inside the command, and open no
      // session.
      if (cmd.value("login", "") != s_.login || cmd.value("passwd", "") != s_.password || cmd.value("locale", 0) != 1)
        return c.json(200, answer({{"error", {{"code", 3}, {"message", "Неверный логин или пароль"}}}}));
      // A new log-in retires the previous session: after "sess-2" is given out, "sess-1" gets a
      // 400.
      ++session_;
      ++logins;
      return c.json(200, answer({{"manager_uuid", kManager},
                                 {"session_id", "sess-" + std::to_string(session_)},
                                 {"version", s_.version}}));
    }
    if (req.value("session", "") != "sess-" + std::to_string(session_)) return c.text(400, "unknown session");
    // Stands before the scripted failures, so a client can still log out while they are switched
    // on. The session number stays as it is until the next log-in.
    if (name == "manager/user/logout") {
      ++logouts;
      return c.json(200, answer(json::object()));
    }
    if (s_.fail_500) return c.text(500, "down");
    if (s_.non_json) return c.text(200, "not json");
    if (s_.no_queries) return c.json(200, json{{"state", 0}, {"queries", json::array()}});
    // These four work on the grid and go to the module; the two olap list_rq commands go to the
    // manager like the rest.
    const bool to_module = name == "olap/view/get" || name == "olap/view/get_2" ||
                           name == "olap/view/fold_all_at_level" || name == "olap/dimension/move";
    if (q.value("uuid", "") != (to_module ? kModule : kManager))
      return c.text(400, "addressed to " + q.value("uuid", ""));
    // A list command of the wrong version falls through to the "unknown command" answer at the
    // end.
    if (name == "manager/script/list" && s_.version.starts_with("5.6"))
      return c.json(200, answer({{"script_descs", s_.scenarios}}));
    if (name == "manager/scripts/get_script_descriptions_list" && s_.version.starts_with("5.7"))
      return c.json(200, answer({{"scripts", s_.scenarios}}));
    if (name == "227/25") return c.json(200, answer({{"modules", s_.metadata_modules}}));
    if (name == "manager/user_iface/get_configuration")
      return c.json(200, answer({{"configuration", {{"datetime_format", s_.datetime_format}}}}));
    if (name == "manager/user_layer/get_session_layers") {
      json layers = json::array({json{{"uuid", "layer-old"}}});
      // The new layer shows up only after script/run; create_layer does not set ran_.
      if (ran_ && s_.new_layer) layers.push_back(json{{"uuid", "layer-new"}});
      return c.json(200, answer({{"layers", layers}}));
    }
    if (name == "manager/script/run") {
      ran_ = true;
      return c.json(200, answer({{"layer", {{"uuid", s_.run_layer_empty ? "" : "layer-new"}}}}));
    }
    if (name == "manager/script/run_progress") {
      // With two entries, polls one, two and three get the first, second and second again. The
      // counter is not reset by a new run.
      json p = s_.progress[std::min(polls_++, s_.progress.size() - 1)];
      return c.json(200, answer({{"status", p}, {"finished_steps_count", 1}, {"total_steps_count", 2}}));
    }
    if (name == "manager/scripts/get_script_description")
      return c.json(200, answer({{"script", {{"steps_count", s_.steps_count}}}, {"error", s_.description_error}}));
    if (name == "manager/user_layer/create_layer")
      return c.json(200, answer({{"layer", {{"uuid", "layer-new"}, {"runtime_id", "rt"}}}}));
    if (name == "manager/scripts/get_script_status") {
      // Uses the same counter as run_progress, so polls of either kind move both lists on.
      json st = s_.statuses[std::min(polls_++, s_.statuses.size() - 1)];
      return c.json(200, answer({{"script_status", st}}));
    }
    if (name == "manager/user_layer/init_layer") {
      json modules = json::array();
      for (std::size_t i = 0; i < s_.module_types.size(); ++i)
        modules.push_back({{"uuid", s_.module_types[i] == 500 ? kModule : "mod-" + std::to_string(i)},
                           {"type_id", s_.module_types[i]}});
      return c.json(200, answer({{"layer", {{"uuid", cmd.value("layer_id", "")}, {"module_descs", modules}}}}));
    }
    // Accepts only a dimension now in top_dims, with position 1, and puts it in front: left {d1}
    // and top {d2} become left {d2, d1} and an empty top. Repeating the move gives a 400.
    if (name == "olap/dimension/move") {
      const std::string id = cmd.value("id", "");
      auto it = std::find(s_.top_dims.begin(), s_.top_dims.end(), id);
      if (it == s_.top_dims.end() || cmd.value("position", 0) != 1) return c.text(400, "no such top dimension");
      s_.top_dims.erase(it);
      s_.left_dims.insert(s_.left_dims.begin(), id);
      return c.json(200, answer(json::object()));
    }
    if (name == "olap/view/fold_all_at_level") {
      // Each query of the request is one level; asked_ and bodies_ keep just the first, so the
      // whole set is stored here.
      std::vector<json> levels;
      for (const auto& one : req["queries"]) levels.push_back(one["command"]);
      folds_.push_back(levels);
      return c.json(200, answer(json::object()));
    }
    if (name == "olap/dimension/list_rq") return c.json(200, answer({{"dimensions", s_.dimensions}}));
    if (name == "olap/fact/list_rq") return c.json(200, answer({{"facts", s_.facts}}));
    if (name == "olap/view/get") return c.json(200, answer({{"left_dims", s_.left_dims}, {"top_dims", s_.top_dims}}));
    if (name == "olap/view/get_2") {
      const int64_t from = cmd.value("from_row", int64_t{0}), num = cmd.value("num_row", int64_t{0});
      if (from == s_.fail_page_from) return c.text(500, "page failed");
      const int64_t cols = cmd.value("num_col", int64_t{0});
      json data = json::array();
      json header = json::array();
      for (int64_t i = 0; i < cols && i < static_cast<int64_t>(s_.header.size()); ++i) header.push_back(s_.header[i]);
      // Every page starts with the header row, cut to num_col. With no_data the list stays empty
      // although total_row still reports the scripted rows.
      if (!s_.no_data) data.push_back(header);
      // 5.6 counts the header row in num_row; later versions add it.
      const int64_t wanted = s_.version.starts_with("5.6") ? num - 1 : num;
      // from_row counts data rows from 0. With from_row 0, num_row 3 and ten rows, 5.6 sends the
      // header and rows 0 and 1, later versions the header and rows 0 to 2.
      for (int64_t r = from; !s_.no_data && r < from + wanted && r < static_cast<int64_t>(s_.rows.size()); ++r) {
        json row = json::array();
        for (int64_t i = 0; i < cols && i < static_cast<int64_t>(s_.rows[r].size()); ++i) row.push_back(s_.rows[r][i]);
        data.push_back(row);
      }
      // The total leaves out the header row in every version.
      return c.json(200, answer({{"total_row", s_.rows.size()},
                                 {"total_col", s_.header.size()},
                                 {"left_dims", s_.left_dims},
                                 {"top_dims", s_.top_dims},
                                 {"data", data}}));
    }
    // Commands of other flows than the server's version, or unknown codes.
    c.json(200, answer({{"error", {{"code", 1}, {"message", "unknown command " + name}}}}));
  }

  std::mutex mu_;
  Script s_;
  json codes_ = json::object();
  std::map<std::pair<int64_t, int64_t>, std::string> by_code_;
  std::vector<std::string> asked_;
  std::vector<json> bodies_;
  std::vector<std::vector<json>> folds_;
  int session_ = 0;
  bool ran_ = false;
  std::size_t polls_ = 0;
  tools::http::Engine e_;
  // Declared last and therefore destroyed first, before the engine, mutex and script that the
  // handlers use.
  std::unique_ptr<tools::http::testing::TestServer> server_;
};

}  // namespace analytics_source::testing
