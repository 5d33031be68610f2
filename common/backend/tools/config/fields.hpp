#pragma once
// How a configuration record declares its members: once, through a visitor.
//
//   struct HttpConfig {
//     std::string host = "127.0.0.1";
//     std::int64_t port = 6001;
//     template <class V> void visit(V& v) { v("host", host); v("port", port); }
//   };
//   struct Config {
//     tools::config::ConfigEmbedding embedding;   // first member, never visited
//     std::string secret_key;
//     HttpConfig http;
//     std::uint64_t instance_id = 0;
//     template <class V> void visit(V& v) {
//       v("secret_key", secret_key, tools::config::kSecret);
//       v("http", http);                                     // a section: keys "http.host", "http.port"
//       v.skip("instance_id", instance_id);                   // the key "-": any type
//     }
//   };
//
// Members are text, booleans, integers of any width and byte lists (written as hexadecimal text).
// A member that has a visit() of its own is a section; with kSquash its keys sit at the parent's level.

#include <concepts>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

namespace tools::config {

enum Flags : unsigned {
  kNone = 0,
  kSecret = 1u << 0,           // printed masked by Marshal
  kNotConfigurable = 1u << 1,  // neither read nor printed (the key "-")
  kSquash = 1u << 2,           // a section whose members sit at the parent's level
  kSecretDsn = 1u << 3,        // a connection string: only the password inside it is masked
  kPort = 1u << 4,             // a TCP port: a value outside 1-65535 (integer or decimal text) is a decode error
};

enum class Kind { kString, kBool, kSigned, kUnsigned, kBytes };

// One scalar member of a record, reached through its full key.
struct Field {
  std::vector<std::string> path;  // keys from the top of the tree ("http", "port")
  std::string key;                // the same joined with "." ("http.port")
  Kind kind = Kind::kString;
  unsigned flags = kNone;  // inherited from enclosing sections (secret), plus its own
  int bits = 0;            // width of an integer member
  void* ptr = nullptr;
};

struct Collector;

template <class T>
concept Section = requires(T& t, Collector& c) {
  t.visit(c);
};

// Walks a record and lists its scalar members.
struct Collector {
  std::vector<Field> fields;
  std::vector<std::string> prefix;
  unsigned inherited = kNone;

  // A member that is not configurable (its key is "-"): listed for the reader, never read or printed.
  template <class T>
  void skip(const char*, T&) {}

  template <class T>
  void operator()(const char* key, T& member, unsigned flags = kNone) {
    if (flags & kNotConfigurable) return;
    if constexpr (Section<T>) {
      unsigned saved_flags = inherited;
      inherited |= (flags & (kSecret | kSecretDsn));
      bool squash = (flags & kSquash) != 0;
      if (!squash) prefix.emplace_back(key);
      member.visit(*this);
      if (!squash) prefix.pop_back();
      inherited = saved_flags;
    } else {
      Field f;
      f.path = prefix;
      f.path.emplace_back(key);
      for (const auto& p : f.path) f.key += (f.key.empty() ? "" : ".") + p;
      f.flags = flags | inherited;
      f.ptr = &member;
      if constexpr (std::is_same_v<T, std::string>) {
        f.kind = Kind::kString;
      } else if constexpr (std::is_same_v<T, bool>) {
        f.kind = Kind::kBool;
      } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
        f.kind = Kind::kBytes;
      } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
        f.kind = Kind::kSigned;
        f.bits = static_cast<int>(sizeof(T) * 8);
      } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
        f.kind = Kind::kUnsigned;
        f.bits = static_cast<int>(sizeof(T) * 8);
      } else {
        static_assert(sizeof(T) == 0, "unsupported configuration member type");
      }
      fields.push_back(std::move(f));
    }
  }
};

template <class Record>
std::vector<Field> collect_fields(Record& record) {
  Collector c;
  record.visit(c);
  return std::move(c.fields);
}

}  // namespace tools::config
