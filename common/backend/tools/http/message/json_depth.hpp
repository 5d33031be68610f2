#pragma once
// Nesting depth of JSON text, counted as the bytes pass (strings and escapes skipped), so a document
// nested too deep is refused before anything parses it (parsing is fine, but encoding or freeing such a
// tree recurses once per level).

#include <cstddef>
#include <string_view>

namespace tools::http::message {

inline constexpr std::size_t kMaxJsonDepth = 256;

class JsonDepth {
 public:
  explicit JsonDepth(std::size_t limit = kMaxJsonDepth) : limit_(limit) {}
  void feed(std::string_view bytes) {
    for (char c : bytes) {
      if (in_string_) {
        if (escape_) escape_ = false;
        else if (c == '\\') escape_ = true;
        else if (c == '"') in_string_ = false;
      } else if (c == '"') {
        in_string_ = true;
      } else if (c == '[' || c == '{') {
        if (++depth_ > limit_) exceeded_ = true;
      } else if ((c == ']' || c == '}') && depth_ > 0) {
        --depth_;
      }
    }
  }
  bool exceeded() const { return exceeded_; }
  std::size_t limit() const { return limit_; }

 private:
  std::size_t limit_;
  std::size_t depth_ = 0;
  bool in_string_ = false;
  bool escape_ = false;
  bool exceeded_ = false;
};

// True when the text nests deeper than the limit.
inline bool json_too_deep(std::string_view text, std::size_t limit = kMaxJsonDepth) {
  JsonDepth d(limit);
  d.feed(text);
  return d.exceeded();
}

}  // namespace tools::http::message
