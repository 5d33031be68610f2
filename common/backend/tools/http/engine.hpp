#pragma once
// Routes, groups and middleware.
//
//   Engine e;
//   e.use(access_log); e.use(recovery);
//   auto& api = e.group("/api");
//   api.GET("/health-check", health);
//   api.use(auth);                                  // routes registered after this pass through auth
//   auto& v1 = api.group("/v1");
//   v1.GET("/dataset/:id", get);  v1.GET("/dataset/ping", ping);   // the fixed segment wins
//   e.GET("/swagger/*any", swagger);                // *any holds the rest, with its leading slash
//   e.no_route({proxy_handler});
//
// Matching rules: a fixed segment beats a parameter, which beats a catch-all; a path that matches a route
// only with or without its trailing slash is redirected there (301 for GET, 307 otherwise); anything else
// passes the engine-wide middleware and the no-route handlers and, when none answers, gets 404 with the
// text "404 page not found". Routes are registered before the server starts; matching is read-only.

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/backend/tools/http/context.hpp"

namespace tools::http {

class Engine;

class RouterGroup {
 public:
  // Appends middleware to this group (routes registered afterwards include it).
  RouterGroup& use(Handler h);
  RouterGroup& use(HandlersChain hs);
  // A child group: its path below this one, its middleware after this group's.
  RouterGroup& group(std::string_view relative, HandlersChain handlers = {});

  void handle(std::string_view method, std::string_view relative, HandlersChain handlers);
  void GET(std::string_view p, Handler h) { handle("GET", p, {std::move(h)}); }
  void GET(std::string_view p, HandlersChain h) { handle("GET", p, std::move(h)); }
  void POST(std::string_view p, Handler h) { handle("POST", p, {std::move(h)}); }
  void POST(std::string_view p, HandlersChain h) { handle("POST", p, std::move(h)); }
  void PUT(std::string_view p, Handler h) { handle("PUT", p, {std::move(h)}); }
  void PUT(std::string_view p, HandlersChain h) { handle("PUT", p, std::move(h)); }
  void PATCH(std::string_view p, Handler h) { handle("PATCH", p, {std::move(h)}); }
  void PATCH(std::string_view p, HandlersChain h) { handle("PATCH", p, std::move(h)); }
  void DELETE(std::string_view p, Handler h) { handle("DELETE", p, {std::move(h)}); }
  void DELETE(std::string_view p, HandlersChain h) { handle("DELETE", p, std::move(h)); }
  void HEAD(std::string_view p, Handler h) { handle("HEAD", p, {std::move(h)}); }
  void HEAD(std::string_view p, HandlersChain h) { handle("HEAD", p, std::move(h)); }
  void OPTIONS(std::string_view p, Handler h) { handle("OPTIONS", p, {std::move(h)}); }
  // Every usual method.
  void any(std::string_view p, HandlersChain h);

  // GET and HEAD of relative + "/*filepath" serve the files below root (never a directory listing, never
  // a path outside root). no_cache adds headers that switch client caching off.
  void static_dir(std::string_view relative, std::filesystem::path root, bool no_cache = false);

  const std::string& base_path() const { return base_; }

 protected:
  RouterGroup(Engine* e, std::string base, HandlersChain hs) : engine_(e), base_(std::move(base)), handlers_(std::move(hs)) {}
  HandlersChain combine(HandlersChain more) const;
  std::string absolute(std::string_view relative) const;

  Engine* engine_;
  std::string base_;
  HandlersChain handlers_;
  friend class Engine;
};

class Engine : public RouterGroup {
 public:
  Engine();
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Handlers for a path no route matches; they run after the engine-wide middleware.
  void no_route(HandlersChain handlers);
  // Off: a path that differs from a route only by the trailing slash gets 404.
  void set_redirect_trailing_slash(bool on) { redirect_trailing_slash_ = on; }

  // Runs the request through the routes (called by the server for every request).
  void serve(Context& c);

  // For tests and listings: "GET /api/v1/user/:id" per route, in registration order.
  std::vector<std::string> routes() const;

 private:
  friend class RouterGroup;
  struct Tree;
  void add_route(std::string method, std::string path, HandlersChain chain);
  bool redirect_trailing_slash_ = true;
  std::deque<RouterGroup> groups_;
  std::unique_ptr<Tree> tree_;
  HandlersChain no_route_;
  HandlersChain all_no_route_;
  std::once_flag no_route_once_;
  std::vector<std::string> listing_;
};

}  // namespace tools::http
