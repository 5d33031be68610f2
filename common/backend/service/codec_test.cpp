/*
 * Checks the record codec from both ends: values and records are encoded and decoded back for
 * equality, and hand-written bytes pin the exact wire form and the errors. A second MessagePack
 * library reads the output, so a mistake made alike in encoding and decoding would still show. Two
 * extra push records with more and fewer fields stand in for peers of another version. The last
 * test leaves the wire and covers the JSON form of the same records.
 */
#include <gtest/gtest.h>

#include <msgpack.hpp>

#include "common/backend/service/codec.hpp"
#include "common/backend/service/records.hpp"
#include "common/backend/service/records_json.hpp"
#include "common/backend/service/test-plugin/sample_rows.hpp"

using namespace service;
using service::codec::from_bytes;
using service::codec::to_bytes;

namespace {

template <class T>
T round_trip(const T& v) {
  // A decode error is reported here with its text, then a default T is returned, so the caller's
  // comparison runs without dereferencing a failed result.
  auto r = from_bytes<T>(to_bytes(v));
  EXPECT_TRUE(r) << (r ? "" : r.error().what());
  return r ? *r : T{};
}

// Gives a non-default value to each of the ten members whose JSON keys the last test looks up, so
// that losing one in a round trip breaks equality.
FieldInfo sample_field() {
  FieldInfo f;
  f.Labels = {{"ru", "Хост"}, {"en", "Host"}};
  f.Placeholder = {{"en", "db.local"}};
  f.Help = {{"en", "where"}};
  f.StringFormatParameters = {{"host", "{host}"}};
  f.Type = "stringFormat";
  f.Name = "dsn";
  f.Value = "{host}:{port}";
  f.MultiValue = {"a", "b"};
  f.Validation = {{"required", ""}, {"max", "10"}};
  f.KeepSecure = true;
  return f;
}

// One entry carries only a Value and the other only a MultiValue, so mixing up the two members
// would be noticed.
std::vector<FieldValue> fields() { return {{"host", "h", {}}, {"hosts", "", {"x", "y"}}}; }

}  // namespace

TEST(Codec, EveryValueKindRoundTrips) {
  ValueMap row = test_plugin::rich_row(7);
  // The lowest signed and the highest unsigned 64-bit numbers: neither fits the other integer
  // type, so a detour through it would change them.
  row["min"] = Value(std::numeric_limits<int64_t>::min());
  row["max_u"] = Value(std::numeric_limits<uint64_t>::max());
  row["small_u"] = Value(uint64_t{5});
  row["neg"] = Value(-33);
  row["f"] = Value(-0.5);
  row["integral_f"] = Value(2.0);  // stays a float
  row["empty_text"] = Value("");
  row["empty_list"] = Value(ValueList{});
  row["empty_map"] = Value(ValueMap{});
  // Midnight of 1 January of year 1 in Unix seconds, a negative count that must keep its sign.
  row["year1"] = Value(TimeInstant{-62135596800, 0, 0, "UTC"});
  // The last second of year 9999 in UTC with the largest nanosecond count; the third number comes
  // to -19800, so it has to travel as signed.
  row["far"] = Value(TimeInstant{253402300799, 999999999, -5 * 3600 - 1800, "America/St_Johns"});
  // A list holding a map holding two nested lists around a null, so the container readers have to
  // call each other.
  row["nested"] = Value(ValueList{Value(ValueMap{{"l", Value(ValueList{Value(ValueList{Value()})})}})});
  DataItem back = round_trip(row);
  EXPECT_EQ(back, row);
  // Signed and unsigned stay apart even for small values.
  EXPECT_TRUE(back["id"].is<int64_t>());
  // The unsigned kind survives because 5 is sent with an explicit uint8 marker; the shorter fixint
  // form is what a signed 5 uses.
  EXPECT_TRUE(back["small_u"].is<uint64_t>());
  EXPECT_TRUE(back["integral_f"].is<double>());
  EXPECT_TRUE(back["note"].is<int64_t>() == false);
}

TEST(Codec, WireIsStandardMessagePack) {
  // Markers: signed small -> fixint, signed 200 -> int16, unsigned 5 -> uint8, float -> float64,
  // time -> ext 1 of 16 bytes and the zone name.
  EXPECT_EQ(to_bytes(Value(5)), std::string("\x05", 1));
  // 200 is above 127, the limit of a signed byte, so it takes two bytes: 0x00c8.
  EXPECT_EQ(to_bytes(Value(200)), std::string("\xd1\x00\xc8", 3));
  EXPECT_EQ(to_bytes(Value(uint64_t{5})), std::string("\xcc\x05", 2));
  EXPECT_EQ(to_bytes(Value(1.0)), std::string("\xcb\x3f\xf0\0\0\0\0\0\0", 9));
  std::string t = to_bytes(Value(TimeInstant{1, 2, 3, "UTC"}));
  // 0xc7 opens an extension with a one-byte length, 0x13 is 19, that is 16 fixed bytes plus the
  // three of "UTC", and 0x01 is the type.
  EXPECT_EQ(t.substr(0, 3), std::string("\xc7\x13\x01", 3));

  // An independent decoder reads every kind.
  std::string bytes = to_bytes(test_plugin::rich_row(3));
  // The handle owns the memory the unpacked objects point into, so it must stay alive as long as m
  // is used.
  auto oh = ::msgpack::unpack(bytes.data(), bytes.size());
  auto m = oh.get().as<std::map<std::string, ::msgpack::object>>();
  EXPECT_EQ(m.at("id").as<int64_t>(), 3);
  EXPECT_EQ(m.at("name").as<std::string>(), "row-0000000000000000000000000003");
  // Above the signed maximum of about 9.22e18, so this value can only be right if it was written
  // as unsigned.
  EXPECT_EQ(m.at("big").as<uint64_t>(), 18'000'000'000'000'000'003ull);
  EXPECT_EQ(m.at("at").type, ::msgpack::type::EXT);
  EXPECT_EQ(m.at("raw").type, ::msgpack::type::BIN);
  EXPECT_TRUE(m.at("note").is_nil());

  // The standard timestamp extension is read as UTC.
  std::string std_ts("\xd6\xff\x00\x00\x00\x10", 6);
  // 0xd6 announces a four-byte extension, 0xff is type -1, and the big-endian body 0x00000010
  // gives 16 seconds.
  auto v = from_bytes<Value>(std_ts);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->get<TimeInstant>(), (TimeInstant{16, 0, 0, "UTC"}));
}

TEST(Codec, EveryRecordRoundTrips) {
  MsTransportInfoResponse info;
  info.SysName = "p";
  info.Name = {{"en", "P"}};
  info.Version = "1.1.0";
  info.Type = {0, 1};
  info.Handlers = {0};
  info.ConnectView = 2;
  info.ConnectFields = {sample_field()};
  info.QueryView = 3;
  // The empty FieldInfo next to a filled one checks that default members come back as defaults
  // too.
  info.QueryFields = {sample_field(), FieldInfo{}};
  EXPECT_EQ(round_trip(info), info);

  using cache_connector::common::ColumnType;
  std::vector<ColumnInfo> cols = {{"A", "a", "int", ColumnType::Number}, {"B", "b", "bool", ColumnType::Boolean}};
  EXPECT_EQ(round_trip(MsTransportConnectRequest{fields()}), MsTransportConnectRequest{fields()});
  EXPECT_EQ(round_trip(MsTransportGetDSNRequest{fields()}), MsTransportGetDSNRequest{fields()});
  EXPECT_EQ(round_trip(MsTransportGetDSNResponse{"dsn://x"}), MsTransportGetDSNResponse{"dsn://x"});
  MsTransportGetColumnsRequest gc{fields(), fields()};
  EXPECT_EQ(round_trip(gc), gc);
  MsTransportGetColumnsResponse gcr{cols, ProgressType{4}};
  EXPECT_EQ(round_trip(gcr), gcr);
  // With the optional absent, decoding must not produce a present zero.
  MsTransportGetColumnsResponse gcr_none{cols, std::nullopt};
  EXPECT_EQ(round_trip(gcr_none).ProgressType, std::nullopt);
  MsTransportGetRowsRequest gr{fields(), fields(), 30, 60, "a", kSortDesc};
  EXPECT_EQ(round_trip(gr), gr);
  MsTransportGetRowsResponse grr{{test_plugin::rich_row(1), test_plugin::rich_row(2)}, 99};
  EXPECT_EQ(round_trip(grr), grr);
  MsTransportDatasetListRequest dl{fields(), fields()};
  EXPECT_EQ(round_trip(dl), dl);
  // The three entries cover the three states of an optional bool; absent must not turn into false.
  MsTransportDatasetListResponse dlr{{{"1", "a", true}, {"2", "b", std::nullopt}, {"3", "c", false}}, 3};
  EXPECT_EQ(round_trip(dlr), dlr);
  MsTransportLoadDataRequest ld{fields(), fields(), cols, "unix", "/run/m.sock", "CORE", "tok", 1000};
  EXPECT_EQ(round_trip(ld), ld);
  MsTransportPreviewDataRequest pd{fields(), fields(), cols, 5};
  EXPECT_EQ(round_trip(pd), pd);
  MsTransportPusherRequest pr{fields(), fields()};
  EXPECT_EQ(round_trip(pr), pr);
  CoreTransportPushDataRequest push{"tok", true, {test_plugin::rich_row(9)}, 100, std::nullopt, std::nullopt};
  EXPECT_EQ(round_trip(push), push);
  EXPECT_EQ(round_trip(CoreTransportPushDataResponse{true}).Stop, true);
  // A bare list has no record around it: the codec takes any supported type at the top level.
  std::vector<DataItem> preview{test_plugin::sample_row(1)};
  EXPECT_EQ(round_trip(preview), preview);
}

namespace {
// A later version of a push with one field more, and an earlier one with fields less.
struct PushV2 {
  std::string Token;
  bool Complete = false;
  std::vector<DataItem> Rows;
  std::optional<int64_t> ProgressTotal;
  std::optional<int64_t> ProgressCurrent;
  ValueMap Extra;
  std::vector<ColumnInfo> MoreColumns;
  template <class V>
  void visit(V& v) {
    // New keys come first and in between, so decoding works only if it matches by name and not by
    // position.
    v("Extra", Extra);
    v("Token", Token);
    v("MoreColumns", MoreColumns);
    v("Complete", Complete);
    v("Rows", Rows);
    v("ProgressTotal", ProgressTotal);
    v("ProgressCurrent", ProgressCurrent);
  }
};
struct PushV0 {
  std::string Token;
  template <class V>
  void visit(V& v) {
    v("Token", Token);
  }
};
}  // namespace

TEST(Codec, UnknownFieldsIgnoredBothWaysAndMissingOnesZero) {
  PushV2 v2;
  v2.Token = "t";
  v2.Complete = true;
  v2.Rows = {test_plugin::rich_row(1)};
  v2.ProgressCurrent = 5;
  // A nested map as an unknown field: the reader has to skip it whole, or the next key would be
  // read from the middle of it.
  v2.Extra = test_plugin::rich_row(2);
  v2.MoreColumns = {{"x", "y", "z", cache_connector::common::ColumnType::DateTime}};
  auto old = from_bytes<CoreTransportPushDataRequest>(to_bytes(v2));
  ASSERT_TRUE(old) << old.error().what();
  EXPECT_EQ(old->Token, "t");
  EXPECT_TRUE(old->Complete);
  EXPECT_EQ(old->Rows, v2.Rows);
  EXPECT_EQ(old->ProgressTotal, std::nullopt);
  EXPECT_EQ(old->ProgressCurrent, 5);

  // The other direction: the bytes have no Extra or MoreColumns, so these keep what the fresh
  // record started with.
  CoreTransportPushDataRequest cur{"t", true, {test_plugin::sample_row(1)}, 10, 10, std::nullopt};
  auto newer = from_bytes<PushV2>(to_bytes(cur));
  ASSERT_TRUE(newer);
  EXPECT_EQ(newer->Rows, cur.Rows);
  EXPECT_TRUE(newer->Extra.empty());
  EXPECT_TRUE(newer->MoreColumns.empty());

  auto v0 = from_bytes<CoreTransportPushDataRequest>(to_bytes(PushV0{"only"}));
  ASSERT_TRUE(v0);
  EXPECT_EQ(v0->Token, "only");
  EXPECT_FALSE(v0->Complete);
  EXPECT_TRUE(v0->Rows.empty());

  // nil for a record, a list or a scalar field reads as its zero value.
  auto from_nil = from_bytes<MsTransportGetRowsResponse>(std::string("\x82\xa4Rows\xc0\xa5Total\xc0", 14));
  // The bytes are a map of two entries, both nil. Decoding tests for nil before any read specific
  // to the type, so neither the list nor the integer read meets it.
  ASSERT_TRUE(from_nil);
  EXPECT_TRUE(from_nil->Rows.empty());
  EXPECT_EQ(from_nil->Total, 0);
  // An out-of-range base type reads as text, the catch-all.
  auto col =
      from_bytes<ColumnInfo>(std::string("\x81\xa8"
                                         "BaseType\x09",
                                         11));
  // The literal is split before BaseType because B is a hex digit and would be drawn into the \xa8
  // escape. The 9 goes through column_type_from_int, not a plain enum cast.
  ASSERT_TRUE(col);
  EXPECT_EQ(col->BaseType, cache_connector::common::ColumnType::Text);
}

TEST(Codec, MalformedInputIsAnErrorNeverACrash) {
  std::string good =
      to_bytes(CoreTransportPushDataRequest{"tok", false, {test_plugin::rich_row(1)}, 1, 1, std::nullopt});
  // Every truncation fails cleanly.
  for (std::size_t n = 0; n < good.size(); ++n) {
    // Map and list headers state their counts up front, so a shortened input, the empty one
    // included, ends before something it promised.
    EXPECT_FALSE(from_bytes<CoreTransportPushDataRequest>(good.substr(0, n))) << n;
  }
  // Pairs of input and a fragment of the expected error. The lengths are explicit because a plain
  // C string would end at the first zero byte.
  const std::pair<std::string, const char*> bad[] = {
      {std::string("\xdd\xff\xff\xff\xff", 5), "list longer than its data"},  // 4G elements claimed
      {std::string("\xc1", 1), "invalid marker"},
      {std::string("\xc7\x01\x07\x00", 4), "unknown extension type 7"},
      {std::string("\xc7\x03\x01\x00\x00\x00", 6), "shorter than 16 bytes"},
      {std::string("\x05\x06", 2), "trailing bytes"},
  };
  for (const auto& [bytes, why] : bad) {
    auto r = from_bytes<Value>(bytes);
    ASSERT_FALSE(r) << why;
    EXPECT_NE(r.error().what().find(why), std::string::npos) << r.error().what();
  }
  // Deep nesting is refused instead of exhausting the stack.
  std::string deep(100000, '\x91');
  // Each 0x91 is a list of one element; the closing nil completes the innermost, so depth is the
  // only reason left to refuse the input.
  deep.push_back('\xc0');
  auto r = from_bytes<Value>(deep);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().what().find("nested too deep"), std::string::npos);
  // A field of the wrong kind is an error, not a silent zero.
  auto wrong = from_bytes<CoreTransportPushDataResponse>(std::string("\x81\xa4Stop\xa3yes", 10));
  EXPECT_FALSE(wrong);
  auto overflow =
      from_bytes<MsTransportGetRowsResponse>(std::string("\x81\xa5Total\xcf\xff\xff\xff\xff\xff\xff\xff\xff", 16));
  // 0xcf with eight 0xff bytes is 2^64 - 1, more than a signed 64-bit field can hold.
  EXPECT_FALSE(overflow);
}

TEST(Codec, JsonFormsUseSnakeCaseKeys) {
  MsTransportInfoResponse info;
  info.SysName = "pg";
  info.Name = {{"en", "PG"}};
  info.ConnectFields = {sample_field()};
  nlohmann::json j = info;
  EXPECT_EQ(j["sys_name"], "pg");
  EXPECT_EQ(j["name"][0]["region"], "en");
  const auto& f = j["connect_fields"][0];
  for (const char* k : {"labels", "placeholder", "help", "string_format_parameters", "type", "name", "value",
                        "multi_value", "validation", "keep_secure"}) {
    // f is const, and operator[] on a const JSON object requires the key to exist, so presence is
    // asked with contains.
    EXPECT_TRUE(f.contains(k)) << k;
  }
  EXPECT_EQ(f["string_format_parameters"][0]["output"], "{host}");
  EXPECT_EQ(j.get<MsTransportInfoResponse>(), info);
  nlohmann::json e = ResultDatasetList{"1", "a", std::nullopt};
  EXPECT_TRUE(e["next"].is_null());
}
