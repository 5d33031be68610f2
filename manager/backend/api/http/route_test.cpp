#include "manager/backend/api/http/route.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "manager/backend/api/http/route_overrides.hpp"

namespace manager::api::http {
namespace {

using ::tools::http::Context;

struct Thing {
  void Read(Context&) {}
  void Write(Context&) const {}
};

// A row's name is its table's package and the member it names (const or not); its marks come with it. (The
// routes' calls on their handlers are exercised by the handlers' route tests.)
TEST(Route, RowsNameTheirMemberAndCarryTheirMarks) {
  const RouteTable<Thing> table{Api::Module,
                                "module-api/thing",
                                {
                                    route<&Thing::Read>("GET", "/thing/:id", Access::Module),
                                    route<&Thing::Write>("POST", "/thing", Access::User).right(8).super_user().upload(),
                                }};
  Thing thing;
  auto routes = bind(thing, table);
  ASSERT_EQ(routes.size(), 2u);
  EXPECT_EQ(routes[0].name, "module-api/thing Read");
  EXPECT_EQ(routes[1].name, "module-api/thing Write");
  EXPECT_EQ(routes[0].api, Api::Module);
  EXPECT_TRUE(routes[0].built && routes[1].built);
  EXPECT_EQ(routes[1].rights, std::vector<std::int64_t>{8});
  EXPECT_TRUE(routes[1].super_user && routes[1].upload);
  EXPECT_FALSE(routes[0].super_user || routes[0].upload);
  EXPECT_TRUE(routes[0].handler && routes[1].handler);

  auto stand_ins = unbound(table);
  EXPECT_FALSE(stand_ins[0].built);
  EXPECT_FALSE(stand_ins[0].handler);
  EXPECT_EQ(stand_ins[1].name, "module-api/thing Write");
}

// A test that serves a route by a name the table lacks, or binds a route the manager has not, is refused.
TEST(Route, TestOverridesOnlyServeRoutesOfTheTable) {
  testing::ResourceHandlers known;
  known.set("client-api/dataset List", [](Context&) {});
  auto routes = known.routes();
  EXPECT_EQ(std::count_if(routes.begin(), routes.end(), [](const Route& r) { return r.built; }), 1);

  testing::ResourceHandlers typo;
  typo.set("client-api/dataset Lsit", [](Context&) {});
  EXPECT_THROW(typo.routes(), std::invalid_argument);

  Thing thing;
  testing::ResourceHandlers foreign;
  foreign.add(bind(thing, RouteTable<Thing>{Api::Client, "x", {route<&Thing::Read>("GET", "/nowhere", Access::None)}}));
  EXPECT_THROW(foreign.routes(), std::invalid_argument);
}

}  // namespace
}  // namespace manager::api::http
