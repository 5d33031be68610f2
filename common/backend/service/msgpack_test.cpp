#include <gtest/gtest.h>

#include <msgpack.hpp>

#include "common/backend/service/msgpack.hpp"

using service::TimeInstant;
using service::Value;

// A time instant's extension header at each size boundary of the zone name: our reader and an independent
// decoder both read it back.
TEST(Msgpack, TimeExtensionAtEverySizeBoundary) {
  for (std::size_t zone : {0u, 3u, 239u, 240u, 65519u, 65520u}) {
    const TimeInstant t{-62135596800, 999999999, -5 * 3600 - 1800, std::string(zone, 'z')};
    service::msgpack::Writer w;
    w.time(t);
    service::msgpack::Reader r(w.buffer());
    EXPECT_EQ(r.read_value(), Value(t)) << zone;
    EXPECT_TRUE(r.ok() && r.at_end()) << zone << " " << r.error();
    auto oh = ::msgpack::unpack(w.buffer().data(), w.buffer().size());
    ASSERT_EQ(oh.get().type, ::msgpack::type::EXT) << zone;
    EXPECT_EQ(oh.get().via.ext.type(), service::msgpack::kTimeExt);
    EXPECT_EQ(oh.get().via.ext.size, 16 + zone);
  }
}
