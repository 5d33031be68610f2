/*
 * Checks both functions on tables of short texts, accepted and refused, and then the in-place
 * rewrite on one long answer whose expected form is built beside it.
 */
#include "services/datashaper/internal/py-script-client/json_check.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace services::datashaper::py_script_client {
namespace {

// A depth of 2 gives [[]]. The object around it in the cases adds a level, so kMaxJsonDepth - 1 is
// the deepest that passes.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonCheck, WellFormedCall) {
  struct Case {
    std::string text;
    bool want;
  };
  // Raw literals keep their backslashes and so exercise JSON escapes; the ordinary ones put real
  // bytes, such as a tab or UTF-8 sequences, into the text.
  std::vector<Case> cases = {
      {R"({"function": "main", "args": [[1, 2.5e-3], [-0.5, "x\u00e9\n"], [true, false, null]]})", true},
      {R"({"function": null, "args": []})", true},
      {R"( {"args": [[{"function": 1}]]} )", true},  // only the outer member counts
      {"{\"function\": \"m\", \"args\": [[\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"]]}", true},
      {"{\"args\": " + nested(kMaxJsonDepth - 1) + "}", true},
      {R"({"function": 1, "args": []})", false},
      {R"({"function": ["main"]})", false},
      {R"([{"function": "main"}])", false},
      {R"("main")", false},
      {"", false},
      {R"({"function": "main", "args": [[1, 2],]})", false},
      {R"({"function": "main", "args": [[1, 2]]} x)", false},
      {R"({"function": "main", "args": [[1, 2]])", false},
      {R"({"function": "main" "args": []})", false},
      {R"({"function": "ma\qin"})", false},
      {R"({"function": "ma\u12"})", false},
      {"{\"function\": \"a\tb\"}", false},
      {"{\"function\": \"\xc0\xaf\"}", false},      // overlong
      {"{\"function\": \"\xed\xa0\x80\"}", false},  // surrogate
      {"{\"function\": \"\xe2\x82\"}", false},      // cut short
      {R"({"args": [01]})", false},
      {R"({"args": [1.]})", false},
      {R"({"args": [-]})", false},
      {R"({"args": [nul]})", false},
      {R"({"args": [NaN]})", false},
      {"{\"args\": " + nested(kMaxJsonDepth) + "}", false},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, and the printed text tells which row it was.
  for (const auto& c : cases) EXPECT_EQ(WellFormedCall(c.text), c.want) << c.text;
}

TEST(JsonCheck, ErrorsAsText) {
  struct Case {
    std::string in;
    bool ok;
    std::string out;
  };
  // Rows with ok false leave out empty, as it is not read for them.
  std::vector<Case> cases = {
      {R"({"results": [{"result": 3, "error": null}, {"result": null, "error": "division by zero"}]})", true,
       R"({"results": [{"result": 3, "error": ""}, {"result": null, "error": "division by zero"}]})"},
      // A result that is an object keeps its own "error" member; whitespace stays as it came.
      {R"({"results":[ {"error" :  null,"result":{"error": null, "x": [null]}} ]})", true,
       R"({"results":[ {"error" :  "","result":{"error": null, "x": [null]}} ]})"},
      {R"({"results": []})", true, R"({"results": []})"},
      {R"({"error": null, "results": [{"error": null}]})", true, R"({"error": null, "results": [{"error": ""}]})"},
      {R"({"results": {"error": null}})", false, ""},
      {R"({"result": []})", false, ""},
      {R"([{"error": null}])", false, ""},
      {R"({"results": [{"error": null}])", false, ""},
      {R"({"results": [{"error": nulL}]})", false, ""},
  };
  for (const auto& c : cases) {
    // The function edits its argument, so it gets a copy, and c.in remains for the comparison
    // after a refusal.
    std::string text = c.in;
    EXPECT_EQ(ErrorsAsText(text), c.ok) << c.in;
    EXPECT_EQ(text, c.ok ? c.out : c.in) << "a refused answer is left as it was";
  }
}

TEST(JsonCheck, ErrorsAsTextOnAThousandItems) {
  // want starts as a copy of the opening text, which works because in is declared first.
  std::string in = "{\"results\": [", want = in;
  for (int i = 0; i < 1000; ++i) {
    std::string sep = i ? ", " : "";
    // Multiples of 7 carry an error text, 143 of the 1000 items. The other 857 are null and lose
    // two characters each, so the text shrinks by 1714 and the pieces moved between edits differ
    // in length.
    std::string err = i % 7 ? "null" : "\"name 'x' is not defined\"";
    in += sep + "{\"result\": " + std::to_string(i) + ", \"error\": " + err + "}";
    want += sep + "{\"result\": " + std::to_string(i) + ", \"error\": " + (i % 7 ? "\"\"" : err) + "}";
  }
  in += "]}";
  want += "]}";
  // ASSERT ends the test on a refusal, so the two long texts are compared only after a rewrite.
  ASSERT_TRUE(ErrorsAsText(in));
  EXPECT_EQ(in, want);
}

}  // namespace
}  // namespace services::datashaper::py_script_client
