/*
 * Exercises the text helpers behind SQL literals and identifiers: decoding bytes to UTF-8, telling
 * binary from text, stripping RTF, escaping strings and quoting names. The helpers build on each
 * other, because a string literal has its RTF removed and its control characters dropped as well
 * as its quotes doubled. Most tests are tables of input and expected output, with the input or
 * engine printed on a mismatch.
 */
#include <gtest/gtest.h>

#include <string>

#include "convert/text.hpp"

namespace cvx::convert {
namespace {

// U+FFFD, the Unicode replacement character, as its three UTF-8 bytes.
const std::string kFFFD = "\xEF\xBF\xBD";

// Valid UTF-8 passes through unchanged, and other input is read as Windows-1252: a lone E9 becomes
// C3 A9, but an existing C3 A9 is not encoded twice.
TEST(Decode, Windows1252Fallback) {
  EXPECT_EQ(decodeTextBytes("Caf\xE9"), "Caf\xC3\xA9");
  EXPECT_EQ(decodeTextBytes("Caf\xC3\xA9"), "Caf\xC3\xA9");
  EXPECT_EQ(decodeTextBytes(""), "");
  // 0x80 is the euro sign; 0x81 is undefined in Windows-1252.
  EXPECT_EQ(decodeTextBytes("\x80\x81"), "\xE2\x82\xAC" + kFFFD);
  EXPECT_EQ(decodeStringText("ok"), "ok");
  EXPECT_EQ(decodeStringText("\x93x\x94"), "\xE2\x80\x9Cx\xE2\x80\x9D");
}

TEST(Decode, ByteSniffing) {
  EXPECT_TRUE(hasBinaryMagic("\xFF\xD8\xFF\xE0"));
  EXPECT_TRUE(hasBinaryMagic("\x89PNG\r\n"));
  EXPECT_TRUE(hasBinaryMagic("GIF89a"));
  EXPECT_TRUE(hasBinaryMagic("%PDF-1.4"));
  // A prefix cut short does not count: JPEG needs its third byte and PDF its fourth.
  EXPECT_FALSE(hasBinaryMagic("\xFF\xD8"));
  EXPECT_FALSE(hasBinaryMagic("%PD"));
  EXPECT_FALSE(hasBinaryMagic(""));

  EXPECT_TRUE(looksLikeTextOrWindows1252(""));
  // The explicit length keeps the bytes after the embedded NUL, which alone makes this input
  // binary.
  EXPECT_FALSE(looksLikeTextOrWindows1252(std::string("ab\0c", 4)));
  EXPECT_TRUE(looksLikeTextOrWindows1252("d\xE9j\xE0"));
  // High bytes with nothing else between them are refused, while the next input passes with two
  // high bytes around a blank.
  EXPECT_FALSE(looksLikeTextOrWindows1252("\xE9\xE0\xFF"));
  EXPECT_TRUE(looksLikeTextOrWindows1252("\xE9 \xE0"));
}

TEST(StringLiterals, EscapingAndCleaning) {
  struct Case {
    std::string in, std_literal, mysql_literal;
  };
  // The 15 bytes of the control-character case include the literal's own final NUL, which is
  // dropped like the others, while tab, newline and carriage return stay. Adjacent invalid bytes
  // collapse into one U+FFFD, but those separated by z give one each. RTF is removed before
  // escaping, so the quote produced by \'27 is still doubled.
  const Case cases[] = {
      {"O'Brien", "'O''Brien'", "'O''Brien'"},
      {"C:\\dir", "'C:\\dir'", "'C:\\\\dir'"},
      // A trailing backslash must not escape the closing quote on MySQL.
      {"x\\", "'x\\'", "'x\\\\'"},
      {"\\'; DROP TABLE t; --", "'\\''; DROP TABLE t; --'", "'\\\\''; DROP TABLE t; --'"},
      {std::string("a\0b\x07"
                   "c\xC2\x85"
                   "d\te\nf\rg",
                   15),
       "'abcd\te\nf\rg'", "'abcd\te\nf\rg'"},
      {"\x7F\x1B", "''", "''"},
      {"x\xFF\xFEy", "'x" + kFFFD + "y'", "'x" + kFFFD + "y'"},
      {"\xFFz\xFE", "'" + kFFFD + "z" + kFFFD + "'", "'" + kFFFD + "z" + kFFFD + "'"},
      {"{\\rtf1 it\\'92s}", "'it\xE2\x80\x99s'", "'it\xE2\x80\x99s'"},
      {"{\\rtf1 a\\'27b\\\\}", "'a''b\\'", "'a''b\\\\'"},
      {"\xE2\x82\xAC \xF0\x9F\x98\x80", "'\xE2\x82\xAC \xF0\x9F\x98\x80'", "'\xE2\x82\xAC \xF0\x9F\x98\x80'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StringToSQL(c.in), c.std_literal) << c.in;
    EXPECT_EQ(StringToSQLMySQL(c.in), c.mysql_literal) << c.in;
  }
}

TEST(StripRTF, Documents) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"{\\rtf1\\ansi Bonjour\\par le monde}", "Bonjour\nle monde"},
      {"{\\rtf1 Caf\\'e9}", "Caf\xC3\xA9"},
      {"{\\rtf1 Caf\\'E9}", "Caf\xC3\xA9"},
      {"{\\rtf1 \\u233?t\\'e9}", "\xC3\xA9t\xC3\xA9"},
      {"{\\rtf1 \\u-3913 x}", "\xEF\x82\xB7"},  // -3913 + 65536 = U+F0B7; the blank is the delimiter, x the fallback
      {"{\\rtf1 \\u233\\'e9z}", "\xC3\xA9z"},
      {"{\\rtf1 \\u55357?}", kFFFD},
      {"{\\rtf1 \\u70000?}", "?"},  // out of range: an ordinary control word "u" with a parameter
      {"{\\rtf1 \\ul souligne\\ulnone}", "souligne"},
      {"{\\rtf1{\\fonttbl{\\f0 Arial;}{\\f1 Times;}}Texte}", "Texte"},
      {"{\\rtf1\\ansi{\\fonttbl\\f0\\fswiss Helvetica;}{\\colortbl;\\red255\\green0\\blue0;}"
       "{\\stylesheet{\\s0 Normal;}}{\\info{\\title Titre}{\\author Moi}}"
       "{\\*\\generator Riched20 10.0;}{\\*\\bkmkstart a\\{b}\\f0 Corps}",
       "Corps"},
      {"{\\rtf1 {\\b gras} et {\\i italique}}", "gras et italique"},
      {"{\\rtf1 a}apres", "a"},
      {"{\\rtf1 \\{x\\}}", "{x}"},
      {"{\\rtf1 a\\tab b\\line c\\bullet\\emdash\\endash\\lquote\\rdblquote}",
       "a\tb\nc\xE2\x80\xA2\xE2\x80\x94\xE2\x80\x93'\""},
      {"{\\rtf1 l1\\\r\nl2}", "l1\nl2"},
      {"{\\rtf1 a\r\nb}", "ab"},
      {"{\\rtf1 {a\\~b}}", "a~b"},
      {"{\\rtf1 a\\ b}", "a b"},
      {"{\\rtf1 bad\\'zz}", "badzz"},
      {"{\\rtf1 x\\", "x"},
      {"{\\rtf1 \\fs-24 y}", "y"},
      {"{\\rtf1 {\\*\\unclosed {x}", ""},
      {"plain {\\rtf", "plain {\\rtf"},
      {"{\\rtf", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(StripRTF(c.in), c.out) << c.in;
}

TEST(QuoteIdentifier, PerEngine) {
  struct Case {
    std::string name, engine, out;
  };
  // Only the closing delimiter is doubled inside a name. Oracle names are also uppercased beyond
  // ASCII, so C3 A9 becomes C3 89, while ß stays because its usual uppercase is two letters.
  // Blanks are kept, and an unknown engine gets backticks.
  const Case cases[] = {
      {"a]b", "sqlserver", "[a]]b]"},
      {"t", "hfsql", "[t]"},
      {"Client", "oracle", "\"CLIENT\""},
      {"Straße", "oracle", "\"STRAßE\""},
      {"r\xC3\xA9"
       "f\"x",
       "oracle",
       "\"R\xC3\x89"
       "F\"\"X\""},
      {"a\"b", "postgresql", "\"a\"\"b\""},
      {"a\"b", "supabase", "\"a\"\"b\""},
      {"a\"b", "firebird", "\"a\"\"b\""},
      {"a\"b", "sqlite", "\"a\"\"b\""},
      {"a`b", "mysql", "`a``b`"},
      {"a`b", "other", "`a``b`"},
      {" x ", "mariadb", "` x `"},
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteIdentifier(c.name, c.engine), c.out) << c.name << " " << c.engine;
}

}  // namespace
}  // namespace cvx::convert
