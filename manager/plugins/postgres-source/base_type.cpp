/*
 * Classifies PostgreSQL columns in two steps: an OID is turned into a type name, and that name is
 * then looked up for its base type and for exclusion. The name is thus the key that joins the
 * tables, and spelling and case must agree between them. Lookups don't fail: an unlisted type
 * falls back to its number as name and to Text as base type.
 */
#include "manager/plugins/postgres-source/base_type.hpp"

#include <map>
#include <set>

namespace postgres_source {

using cache_connector::common::ColumnType;

namespace {

const std::map<unsigned, std::string> kNames = {
    {16, "BOOL"},         {17, "BYTEA"},          {18, "CHAR"},          {19, "NAME"},       {20, "INT8"},
    {21, "INT2"},         {23, "INT4"},           {25, "TEXT"},          {26, "OID"},        {114, "JSON"},
    {142, "XML"},         {600, "POINT"},         {650, "CIDR"},         {700, "FLOAT4"},    {701, "FLOAT8"},
    {774, "MACADDR8"},    {829, "MACADDR"},       {869, "INET"},         {1000, "_BOOL"},    {1001, "_BYTEA"},
    {1005, "_INT2"},      {1007, "_INT4"},        {1009, "_TEXT"},       {1015, "_VARCHAR"}, {1016, "_INT8"},
    {1021, "_FLOAT4"},    {1022, "_FLOAT8"},      {1042, "BPCHAR"},      {1043, "VARCHAR"},  {1082, "DATE"},
    {1083, "TIME"},       {1114, "TIMESTAMP"},    {1184, "TIMESTAMPTZ"}, {1186, "INTERVAL"}, {1231, "_NUMERIC"},
    {1266, "TIMETZ"},     {1560, "BIT"},          {1562, "VARBIT"},      {1700, "NUMERIC"},  {2950, "UUID"},
    {3802, "JSONB"},      {3807, "_JSONB"},       {199, "_JSON"},        {2951, "_UUID"},    {1182, "_DATE"},
    {1115, "_TIMESTAMP"}, {1185, "_TIMESTAMPTZ"},
};

// OID 790 has no entry in kNames, so TypeName returns "790" and finds Number here; naming it there
// would need this key changed as well. Array names such as _INT4 are not listed and so count as
// Text.
const std::map<std::string, ColumnType, std::less<>> kBase = {
    {"FLOAT8", ColumnType::Number},        {"FLOAT4", ColumnType::Number}, {"INT8", ColumnType::Number},
    {"INT4", ColumnType::Number},          {"INT2", ColumnType::Number},   {"NUMERIC", ColumnType::Number},
    {"790", ColumnType::Number},           {"DATE", ColumnType::DateTime}, {"TIMESTAMP", ColumnType::DateTime},
    {"TIMESTAMPTZ", ColumnType::DateTime}, {"BOOL", ColumnType::Boolean},
};

// Exact names: JSONB is excluded, while JSON and _JSONB are not.
const std::set<std::string, std::less<>> kExcluded = {"BYTEA", "JSONB"};

}  // namespace

std::string TypeName(unsigned oid) {
  auto it = kNames.find(oid);
  return it == kNames.end() ? std::to_string(oid) : it->second;
}

// Differs from TypeName for an unlisted OID: 790 gives an empty string here, which lets a caller
// tell known from unknown.
std::string KnownTypeName(unsigned oid) {
  auto it = kNames.find(oid);
  return it == kNames.end() ? std::string() : it->second;
}

ColumnType BaseType(const std::string& type_name) {
  auto it = kBase.find(type_name);
  return it == kBase.end() ? ColumnType::Text : it->second;
}

bool Excluded(const std::string& type_name) { return kExcluded.contains(type_name); }

}  // namespace postgres_source
