/*
 * Exercises `parse_document` and `ascii_form` with tables of small texts: what must read back with
 * its original characters, what must be refused and at which place, and what must pass through the
 * rewrite untouched. Each assertion prints the text concerned, so a failing row can be found.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "korvalen-cli/toml/document.hpp"

namespace korvalen_cli::toml_text {
namespace {

TEST(TomlDocument, TextBeyondAsciiReadsAsWritten) {
  struct Case {
    std::string text;
    std::string key;
    std::string value;
  };
  const std::vector<Case> cases = {
      {"a = \"é\"\n", "a", "é"},
      {"a = \"x\\tÿ\\\"😀\"", "a", "x\tÿ\"😀"},
      {"a = 'C:\\dir\\é\"'\n", "a", "C:\\dir\\é\""},
      {"a = '''\nl'é''\nzwei\\'''", "a", "l'é''\nzwei\\"},
      {"a = '''é'''''", "a", "é''"},
      {"a = \"\"\"\nä\\\n    ö \"\"\"", "a", "äö "},
      // a line-ending backslash followed by a character beyond ASCII on the next line
      {"a = \"\"\"\\\n   Ϛ\"\"\"", "a", "Ϛ"},
      {"a = \"\"\"é\"\"\"\"\"", "a", "é\"\""},
      {"\"ключ\" = \"значение\" # комментарий Ϛ\n", "ключ", "значение"},
      {"'ключ' = 'Ϛ'", "ключ", "Ϛ"},
      {"# Ϛe#je\n[t]\n\"ü\" = 1\na = \"x\"", "a", ""},
      {"\xEF\xBB\xBF" "a = \"bom\"", "a", "bom"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_document(c.text);
    // ASSERT leaves the test at the first text that fails to parse, before `*parsed` is used
    // below.
    ASSERT_TRUE(parsed) << c.text << " -> " << parsed.error().description;
    // An empty value marks a row where parsing alone is checked: its `a` belongs to table `t`, so
    // a lookup at the root would not find it.
    if (c.value.empty()) continue;
    EXPECT_EQ((*parsed)[c.key].value<std::string>(), c.value) << c.text;
  }
  // The key was rewritten as an escape, yet must be found under its original spelling.
  auto nested = parse_document("# Ϛe#je\n[t]\n\"ü\" = 1\n");
  ASSERT_TRUE(nested);
  EXPECT_EQ((*nested)["t"]["ü"].value<std::int64_t>(), 1);
}

TEST(TomlDocument, RefusalsNameTheirPlace) {
  struct Case {
    std::string text;
    std::string description;
    std::uint32_t line;
    std::uint32_t column;
  };
  // Columns count characters, starting at 1: in `a = "x\é"` the quote is column 5, the backslash 7
  // and é 8.
  const std::vector<Case> cases = {
      // the library itself reaches an unreachable point on this one
      {"led = Ϛe#je 1\n", "unexpected character 'Ϛ' outside a string or comment", 1, 7},
      {"a = 1\n  é = 2", "unexpected character 'é' outside a string or comment", 2, 3},
      {"a = \"x\\é\"", "unexpected character 'é' after a backslash", 1, 8},
      {"a = \"\xff\"", "invalid UTF-8", 1, 6},
      {"a = 1\nb = \"\xed\xa0\x80\"", "invalid UTF-8", 2, 6},  // a surrogate
      {"a = \"\xc0\xaf\"", "invalid UTF-8", 1, 6},             // overlong
  };
  for (const auto& c : cases) {
    auto parsed = parse_document(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error().description, c.description) << c.text;
    EXPECT_EQ(parsed.error().line, c.line) << c.text;
    EXPECT_EQ(parsed.error().column, c.column) << c.text;
  }
  // The library's own checks are broken by these, and only its error answers.
  for (const char* text : {"[%", "[a]\n[%]\nx = 1", "a = {%"}) EXPECT_FALSE(parse_document(text)) << text;
  // Syntax errors of the library keep its own words and position.
  auto library = parse_document("a = 1\nb = [1,\n");
  ASSERT_FALSE(library);
  EXPECT_GE(library.error().line, 2u);
}

TEST(TomlDocument, AsciiTextIsHandedOnUnchanged) {
  // The last two texts are unterminated strings: the rewrite must hand them on without an error of
  // its own.
  const std::vector<std::string> texts = {
      "a = 1\n", "[t]\nx = 'l\\\"q'\ny = \"\"\"a\"\"b\"\"\"\n", "z = '''\n''x'''''\n", "# c 'q\" \n k = 0x1F",
      "broken = \"\n", "s = '''never closed",
  };
  for (const auto& text : texts) {
    auto ascii = ascii_form(text);
    ASSERT_TRUE(ascii) << text;
    EXPECT_EQ(*ascii, text);
  }
}

}  // namespace
}  // namespace korvalen_cli::toml_text
