#include <gtest/gtest.h>

#include "common/backend/service/codec.hpp"
#include "common/backend/service/row_batch.hpp"
#include "common/backend/service/test-plugin/sample_rows.hpp"

using namespace service;

namespace {

// The push record with the given rows, encoded as a plug-in sends it.
std::string push_bytes(const std::vector<DataItem>& rows) {
  CoreTransportPushDataRequest r;
  r.Token = "tok";
  r.Complete = true;
  r.Rows = rows;
  r.ProgressCurrent = 42;
  r.Error = "boom";
  return codec::to_bytes(r);
}

// Encodes a row list whose rows carry their keys in the given order (the map form sorts them).
std::string rows_in_order(const std::vector<std::vector<std::pair<std::string, Value>>>& rows) {
  msgpack::Writer w;
  w.map(1);
  w.str("Rows");
  w.array(static_cast<uint32_t>(rows.size()));
  for (const auto& row : rows) {
    w.map(static_cast<uint32_t>(row.size()));
    for (const auto& [k, v] : row) {
      w.str(k);
      w.value(v);
    }
  }
  return w.take();
}

}  // namespace

// The batch decoding reads what the map decoding reads, for rows alike and rows that differ.
TEST(RowBatch, DecodesTheSameRowsAsTheMapForm) {
  std::vector<std::vector<DataItem>> cases = {
      {},
      {test_plugin::rich_row(1), test_plugin::rich_row(2), test_plugin::rich_row(3)},
      {{{"a", Value(1)}, {"b", Value("x")}}, {{"b", Value("y")}}, {}, {{"c", Value(2.5)}, {"a", Value()}}},
      {{{"only", Value(ValueList{Value(ValueMap{{"k", Value(true)}})})}}},
  };
  for (const auto& rows : cases) {
    const std::string bytes = push_bytes(rows);
    auto chunk = PushChunk::from_bytes(bytes);
    ASSERT_TRUE(chunk) << chunk.error().what();
    EXPECT_EQ(chunk->Token, "tok");
    EXPECT_TRUE(chunk->Complete);
    EXPECT_EQ(chunk->ProgressCurrent, 42);
    EXPECT_FALSE(chunk->ProgressTotal);
    EXPECT_EQ(chunk->Error, "boom");
    EXPECT_EQ(chunk->Rows.to_items(), rows);
    EXPECT_EQ(RowBatch::from_items(rows).to_items(), rows);
  }
}

TEST(RowBatch, KeysInAnyOrderMissingAndRepeated) {
  auto chunk = PushChunk::from_bytes(rows_in_order({
      {{"b", Value(1)}, {"a", Value(2)}},
      {{"a", Value(3)}, {"b", Value(4)}},
      {{"a", Value(5)}},                                    // b missing
      {{"b", Value(6)}, {"b", Value(7)}, {"c", Value(8)}},  // b repeated: the last wins; c new
  }));
  ASSERT_TRUE(chunk) << chunk.error().what();
  const auto& b = chunk->Rows;
  ASSERT_EQ(b.size(), 4u);
  const auto a = b.find("a"), bb = b.find("b"), c = b.find("c");
  ASSERT_NE(a, RowBatch::npos);
  ASSERT_NE(c, RowBatch::npos);
  EXPECT_EQ(b.find("d"), RowBatch::npos);
  EXPECT_EQ(b.at(0, a), Value(2));
  EXPECT_EQ(b.at(0, bb), Value(1));
  EXPECT_EQ(b.at(1, a), Value(3));
  EXPECT_EQ(b.at(1, bb), Value(4));
  EXPECT_TRUE(b.at(2, bb).is_null());
  EXPECT_TRUE(b.at(0, c).is_null());
  EXPECT_EQ(b.at(3, bb), Value(7));
  EXPECT_EQ(b.at(3, c), Value(8));
  EXPECT_EQ(b.cells(3).size(), 2u);
}

// What the map form refuses, the batch form refuses (and a nil stands for the zero value).
TEST(RowBatch, RefusesWhatTheMapFormRefuses) {
  auto encoded = [](auto fill) {
    msgpack::Writer w;
    fill(w);
    return w.take();
  };
  const std::vector<std::string> bad = {
      encoded([](msgpack::Writer& w) {
        w.map(1);
        w.str("Rows");
        w.array(1);
        w.int64(5);
      }),  // row not a map
      encoded([](msgpack::Writer& w) {
        w.map(1);
        w.str("Rows");
        w.array(1);
        w.map(1);
        w.int64(1);
        w.nil();
      }),  // key
      encoded([](msgpack::Writer& w) {
        w.map(1);
        w.str("Rows");
        w.array(3);
        w.map(0);
      }),  // short list
      encoded([](msgpack::Writer& w) {
        w.map(1);
        w.str("Rows");
        w.str("x");
      }),  // not a list
      encoded([](msgpack::Writer& w) {
        w.map(1);
        w.str("Token");
        w.int64(1);
      }),  // Token not text
      encoded([](msgpack::Writer& w) {
        w.map(0);
        w.nil();
      }),  // trailing bytes
      encoded([](msgpack::Writer& w) {
        w.map(1);
        w.str("Rows");
        w.array(1);
        w.map(1);
        w.str("deep");
        for (int i = 0; i < msgpack::kMaxDepth + 2; ++i) w.array(1);
        w.nil();
      }),
  };
  for (const auto& bytes : bad) {
    EXPECT_FALSE(codec::from_bytes<CoreTransportPushDataRequest>(bytes)) << "map form accepts case";
    EXPECT_FALSE(PushChunk::from_bytes(bytes)) << "batch form accepts what the map form refuses";
  }
  auto nil = PushChunk::from_bytes(std::string(1, static_cast<char>(0xc0)));
  ASSERT_TRUE(nil);
  EXPECT_TRUE(nil->Rows.empty());
  // An unknown key is skipped even with a nested value; a nil list is no rows.
  auto skipped = PushChunk::from_bytes(encoded([](msgpack::Writer& w) {
    w.map(2);
    w.str("Other");
    w.array(1);
    w.int64(1);
    w.str("Rows");
    w.nil();
  }));
  ASSERT_TRUE(skipped) << skipped.error().what();
  EXPECT_TRUE(skipped->Rows.empty());
}
