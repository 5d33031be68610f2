/*
 * Serves a small statistics page and the WebSocket that feeds it, both from one route that
 * branches on the rest of the path. The browser loads the page first, and its script then opens
 * the socket, where a loop takes samples and sends them as JSON until the connection closes or a
 * write fails.
 */
#include "manager/backend/api/http/client-api/debug/debug.hpp"

#include <thread>

#include <nlohmann/json.hpp>

#include "common/backend/tools/di/not_nil.hpp"

namespace manager::api::http::client_api::debug {

namespace {

// The script builds the socket address from the page's own: a leading http becomes ws, so https
// turns into wss, and a path ending in statsviz/index.html becomes statsviz/ws.
const char* kPage = R"(<!DOCTYPE html>
<html lang="en">
<head><meta charset="UTF-8"><title>Manager statistics</title>
<style>body{font-family:sans-serif;margin:2em}td{padding:0 1em}</style></head>
<body>
<h1>Manager statistics</h1>
<table><tr><td>CPU, %</td><td id="cpu">-</td></tr><tr><td>Memory, %</td><td id="memory">-</td></tr>
<tr><td>Sampled</td><td id="time">-</td></tr></table>
<script>
const url = location.href.replace(/^http/, 'ws').replace(/\/(index\.html)?$/, '') + '/ws';
const ws = new WebSocket(url);
ws.onmessage = (m) => {
  const s = JSON.parse(m.data);
  document.getElementById('cpu').textContent = s.cpu.toFixed(2);
  document.getElementById('memory').textContent = s.memory.toFixed(2);
  document.getElementById('time').textContent = new Date(s.time).toISOString();
};
</script>
</body>
</html>
)";

}  // namespace

Handler::Handler(std::shared_ptr<::tools::metrics_service::Service> stats, std::chrono::milliseconds period)
    : stats_(::tools::di::NotNil(std::move(stats))), period_(period) {}

void Handler::Statsviz(::tools::http::Context& c) const {
  const std::string_view rest = c.param("filepath");
  if (rest == "/ws") {
    // Local copies let the callback hold the service by shared pointer instead of depending on
    // this handler.
    auto stats = stats_;
    auto period = period_;
    (void)c.upgrade_websocket([stats, period](::tools::http::WebSocketConnectionPtr conn) {
      while (conn->is_open()) {
        auto s = stats->DoStats();
        nlohmann::ordered_json j;
        j["time"] =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
        j["cpu"] = s.cpu;
        j["memory"] = s.memory;
        // The deadline is a point in time, so it is renewed for every sample.
        conn->set_write_deadline(std::chrono::steady_clock::now() + std::chrono::seconds(10));
        if (!conn->write(::tools::http::WsMessageType::text, j.dump())) return;
        // The pause follows the write, so the real interval is the period plus the time for
        // sampling and sending.
        std::this_thread::sleep_for(period);
      }
    });
    return;
  }
  if (rest == "/" || rest == "/index.html") return c.data(200, "text/html; charset=utf-8", kPage);
  c.text(404, "Not Found");
}

}  // namespace manager::api::http::client_api::debug
