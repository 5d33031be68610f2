/*
 * Validates JSON text, and patches one kind of member in it, without building a value tree.
 * Scanner walks the text once with a stack of open containers, each holding a role that says where
 * it sits, and asks a visitor before each value whether to go on. WellFormedCall uses its visitor
 * to test the type of one member. ErrorsAsText only notes offsets during the walk and edits the
 * string afterwards, since Scanner reads that same string through a view.
 */
#include "services/datashaper/internal/py-script-client/json_check.hpp"

#include <cstdint>
#include <cstring>
#include <vector>

namespace services::datashaper::py_script_client {

namespace {

// What a container is to the checks: the outermost object, the answer's "results" array, one result
// item, or anything else.
enum class Role : std::uint8_t { other, top, results, item };

// One open container: object decides which closing bracket is due and whether names precede the
// values.
struct Frame {
  bool object;
  Role role;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A strict scanner (RFC 8259, UTF-8 text) that walks the text once. Before each value it calls
// visit(parent, key, at): parent is the enclosing container (null for the outermost value), key the
// member's name as written (empty in arrays), at the value's first character; visit returns false to
// refuse the text.
class Scanner {
 public:
  // Keeps only a view, so the text must outlive the scanner and stay unchanged while run works.
  explicit Scanner(std::string_view in) : in_(in) {}

  // Loops over three states: value, key (a name and its colon) and after (a comma, a closing
  // bracket or the end). The text {"a": [1]} goes through value, key, value, value, after, after,
  // after. Nesting is held in stack_ and not in recursion, so deep input does not use up the call
  // stack. A scanner serves one run, as i_ and stack_ are not reset.
  template <class Visit>
  bool run(Visit&& visit) {
    enum class Next { value, key, after };
    Next next = Next::value;
    std::string_view key;
    Role role = Role::top;
    // What comes next inside a container just opened or after a comma: a member's name, or an element.
    auto member_or_element = [&](bool object) {
      if (object) {
        next = Next::key;
        return;
      }
      // Clears the last member's name, so that an element of "results" is not shown to the visitor
      // as that member.
      key = {};
      role = element_role();
      next = Next::value;
    };
    for (;;) {
      switch (next) {
        case Next::value: {
          ws();
          if (i_ >= in_.size()) return false;
          // Points into stack_, so it holds only until the push below; a visitor must not keep it.
          const Frame* parent = stack_.empty() ? nullptr : &stack_.back();
          if (!visit(parent, key, i_)) return false;
          char c = in_[i_];
          if (c == '{' || c == '[') {
            // 256 open containers are accepted; one that would be the 257th is refused.
            if (stack_.size() == kMaxJsonDepth) return false;
            bool object = c == '{';
            stack_.push_back({object, role});
            ++i_;
            ws();
            // The only place that accepts an empty container. After a comma a closing bracket
            // meets the value or key state instead and is refused, which is how [1,] fails.
            if (i_ < in_.size() && in_[i_] == (object ? '}' : ']')) {
              ++i_;
              stack_.pop_back();
              next = Next::after;
            } else {
              member_or_element(object);
            }
            continue;
          }
          if (!scalar()) return false;
          next = Next::after;
          continue;
        }
        case Next::key: {
          ws();
          std::size_t start = i_ + 1;
          if (i_ >= in_.size() || in_[i_] != '"' || !string()) return false;
          // string() has moved i_ past the closing quote. For "ab" at offset 0, start is 1 and i_
          // is 4, so the length is 2.
          key = in_.substr(start, i_ - 1 - start);
          ws();
          if (i_ >= in_.size() || in_[i_] != ':') return false;
          ++i_;
          // Only a "results" member of the outermost object gets the role; the same name deeper
          // down is an ordinary member.
          role = stack_.back().role == Role::top && key == "results" ? Role::results : Role::other;
          next = Next::value;
          continue;
        }
        case Next::after: {
          ws();
          // With nothing left open the outermost value is complete, and anything but white space
          // after it makes the text malformed.
          if (stack_.empty()) return i_ == in_.size();
          if (i_ >= in_.size()) return false;
          const Frame& top = stack_.back();
          char c = in_[i_];
          if (c == ',') {
            ++i_;
            member_or_element(top.object);
            continue;
          }
          if (c != (top.object ? '}' : ']')) return false;
          ++i_;
          stack_.pop_back();
          continue;
        }
      }
    }
  }

 private:
  Role element_role() const { return stack_.back().role == Role::results ? Role::item : Role::other; }

  void ws() {
    while (i_ < in_.size()) {
      char c = in_[i_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++i_;
    }
  }

  bool scalar() {
    char c = in_[i_];
    if (c == '"') return string();
    if (c == 't') return literal("true");
    if (c == 'f') return literal("false");
    if (c == 'n') return literal("null");
    return number();
  }

  bool literal(std::string_view word) {
    // compare clips at the end of the text, so a word cut short is simply unequal.
    if (in_.compare(i_, word.size(), word) != 0) return false;
    i_ += word.size();
    return true;
  }

  bool digits() {
    std::size_t start = i_;
    while (i_ < in_.size() && is_digit(in_[i_])) ++i_;
    return i_ > start;
  }

  bool number() {
    if (in_[i_] == '-') ++i_;
    if (i_ >= in_.size()) return false;
    // A leading zero stands alone: for 01 the number ends after the 0, and the after state then
    // refuses the 1.
    if (in_[i_] == '0') {
      ++i_;
    } else if (!digits()) {
      return false;
    }
    if (i_ < in_.size() && in_[i_] == '.') {
      ++i_;
      if (!digits()) return false;
    }
    if (i_ < in_.size() && (in_[i_] == 'e' || in_[i_] == 'E')) {
      ++i_;
      if (i_ < in_.size() && (in_[i_] == '+' || in_[i_] == '-')) ++i_;
      if (!digits()) return false;
    }
    return true;
  }

  // At the opening quote; ends after the closing one.
  bool string() {
    ++i_;
    const std::size_t n = in_.size();
    for (;;) {
      // Runs over plain ASCII and stops at a byte that needs a decision: quote, backslash, control
      // character or multi-byte lead.
      while (i_ < n) {
        auto u = static_cast<unsigned char>(in_[i_]);
        if (u == '"' || u == '\\' || u < 0x20 || u >= 0x80) break;
        ++i_;
      }
      if (i_ >= n) return false;
      auto u = static_cast<unsigned char>(in_[i_]);
      if (u == '"') {
        ++i_;
        return true;
      }
      if (u < 0x20) return false;
      if (u == '\\') {
        if (i_ + 1 >= n) return false;
        char e = in_[i_ + 1];
        if (e == 'u') {
          // The escape takes six characters. Only the form of its digits is checked, so half a
          // surrogate pair passes, as the RFC's grammar allows.
          if (i_ + 6 > n) return false;
          for (std::size_t k = i_ + 2; k < i_ + 6; ++k) {
            if (!is_hex(in_[k])) return false;
          }
          i_ += 6;
        } else if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') {
          i_ += 2;
        } else {
          return false;
        }
        continue;
      }
      if (!utf8_sequence()) return false;
    }
  }

  // One multi-byte UTF-8 sequence (no overlong forms, surrogates or code points past U+10FFFF).
  bool utf8_sequence() {
    auto at = [&](std::size_t k) { return static_cast<unsigned char>(in_[k]); };
    unsigned char b0 = at(i_);
    std::size_t len;
    // Bounds for the second byte alone, narrowed for four lead bytes: below A0 after E0 or below
    // 90 after F0 is overlong, above 9F after ED is a surrogate, above 8F after F4 is past
    // U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      len = 3;
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      len = 4;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (i_ + len > in_.size()) return false;
    if (at(i_ + 1) < lo || at(i_ + 1) > hi) return false;
    for (std::size_t k = 2; k < len; ++k) {
      if (at(i_ + k) < 0x80 || at(i_ + k) > 0xBF) return false;
    }
    i_ += len;
    return true;
  }

  std::string_view in_;
  std::size_t i_ = 0;
  std::vector<Frame> stack_;
};

}  // namespace

bool WellFormedCall(std::string_view text) {
  return Scanner(text).run([&](const Frame* parent, std::string_view key, std::size_t at) {
    if (!parent) return text[at] == '{';
    // One character is enough to tell the type: the scanner goes on to require a whole string or
    // the full word null.
    if (parent->role == Role::top && key == "function") return text[at] == '"' || text[at] == 'n';
    return true;
  });
}

bool ErrorsAsText(std::string& answer) {
  std::vector<std::size_t> nulls;  // where an item's "error": null starts
  bool results = false;
  bool ok = Scanner(answer).run([&](const Frame* parent, std::string_view key, std::size_t at) {
    if (!parent) return answer[at] == '{';
    if (parent->role == Role::top && key == "results") {
      results = true;
      return answer[at] == '[';
    }
    // The walk goes forward, so the offsets are in ascending order, which the rewrite below relies
    // on.
    if (parent->role == Role::item && key == "error" && answer[at] == 'n') nulls.push_back(at);
    return true;
  });
  // Refusals return here, before the first write, which is what leaves the text untouched.
  if (!ok || !results) return false;
  // "null" becomes "\"\"": the text only shrinks, so it is rewritten in place from the front.
  std::size_t w = nulls.empty() ? answer.size() : nulls.front();
  for (std::size_t k = 0; k < nulls.size(); ++k) {
    answer[w++] = '"';
    answer[w++] = '"';
    // Each piece runs from behind one null to the next null or the end. In {"results": [{"error":
    // null}]} the null is at 23: quotes go to 23 and 24, the 3 characters from 27 move to 25, and
    // the size drops from 30 to 28.
    std::size_t from = nulls[k] + 4;
    std::size_t to = k + 1 < nulls.size() ? nulls[k + 1] : answer.size();
    // Source and target can overlap, so this must be memmove and not memcpy.
    std::memmove(answer.data() + w, answer.data() + from, to - from);
    w += to - from;
  }
  answer.resize(w);
  return true;
}

}  // namespace services::datashaper::py_script_client
