// Column reading against a scripted driver: long values and their misreported lengths, fixed-width values,
// raw conversions of driver-specific types, and the text decoders.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <mutex>

#include "logging/log.hpp"
#include "odbc/detail/column.hpp"
#include "odbc/detail/conn.hpp"
#include "odbc/print.hpp"
#include "support/matchers.hpp"

namespace cvx::odbc {
namespace {

// A value delivered in pieces the way ODBC drivers do, unless a scripted answer replaces a call.
struct Script {
  std::string data;  // the value's bytes
  bool null = false;
  bool noTotal = false;  // every partial piece answers SQL_NO_TOTAL
  // Counts the bytes already delivered, so each call continues where the last one stopped.
  size_t off = 0;
  bool done = false;
  // A scripted answer sets only the return code and the length indicator; the buffer is left
  // untouched.
  struct Answer {
    SQLRETURN ret;
    SQLLEN ind;
  };
  std::deque<Answer> answers;  // taken first, one per call
  // Gets one entry per call, scripted or not, so its size also serves as the number of calls.
  std::vector<SQLLEN> bufferSizes;
  int infoChecks = 0;
  std::optional<cvx::Error> infoError;
};

// The reader and the checker are free functions with no parameter for the script, so they find it
// here. read() sets it before each value, and TearDown clears it.
Script* script = nullptr;

// Imitates SQLGetData. A queued answer comes first, then null, then the end of the data, and only
// then the next piece of the value.
SQLRETURN scriptedRead(SQLHSTMT, SQLUSMALLINT, SQLSMALLINT ctype, void* buf, SQLLEN len, BufferLen* ind) {
  Script& s = *script;
  s.bufferSizes.push_back(len);
  if (!s.answers.empty()) {
    auto a = s.answers.front();
    s.answers.pop_front();
    *ind = a.ind;
    return a.ret;
  }
  if (s.null) {
    *ind = SQL_NULL_DATA;
    return SQL_SUCCESS;
  }
  // Once the last piece is out, a further call reports no data, which is how ODBC marks the end of
  // a value read in pieces.
  if (s.done) return SQL_NO_DATA;
  size_t term = terminatorLen(ctype);
  // The terminator takes part of the buffer, so 8192 bytes of narrow text hold 8191 bytes of data.
  // The buffer must be at least as long as the terminator, or this unsigned subtraction wraps.
  size_t room = static_cast<size_t>(len) - term;
  size_t rest = s.data.size() - s.off;
  size_t n = std::min(room, rest);
  std::memcpy(buf, s.data.data() + s.off, n);
  std::memset(static_cast<char*>(buf) + n, 0, term);
  *ind = (n < rest && s.noTotal) ? SQL_NO_TOTAL : static_cast<SQLLEN>(rest);
  s.off += n;
  if (n < rest) return SQL_SUCCESS_WITH_INFO;
  s.done = true;
  return SQL_SUCCESS;
}

// Counts how often the column code asks about a SQL_SUCCESS_WITH_INFO; an empty result means that
// nothing but truncation was reported.
std::optional<cvx::Error> scriptedInfo(SQLHSTMT) {
  ++script->infoChecks;
  return script->infoError;
}

class LongValueTest : public ::testing::Test {
 protected:
  // Both hooks are globals of the library, so the originals are saved here and put back
  // afterwards; other tests would otherwise call the scripted versions with no script set.
  void SetUp() override {
    savedRead_ = chunkRead;
    savedInfo_ = checkInfo;
    chunkRead = &scriptedRead;
    checkInfo = &scriptedInfo;
  }
  void TearDown() override {
    chunkRead = savedRead_;
    checkInfo = savedInfo_;
    // By now the Script objects of the test body are gone, so the pointer must not be kept.
    script = nullptr;
  }

  // A long narrow text column named "memo" at position 2 (ODBC column 3).
  static std::unique_ptr<NonBindableColumn> column(SQLSMALLINT ctype = SQL_C_CHAR) {
    BaseColumn b;
    b.name = "memo";
    b.SQLType = ctype == SQL_C_BINARY ? SQL_LONGVARBINARY : ctype == SQL_C_WCHAR ? SQL_WLONGVARCHAR : SQL_LONGVARCHAR;
    auto c = NewVariableWidthColumn(b, ctype, 0);
    CVX_EXPECT_OK(c);
    // Ownership moves from the result to the returned pointer. The cast is unchecked and relies on
    // the factory building a NonBindableColumn for these arguments.
    return std::unique_ptr<NonBindableColumn>(static_cast<NonBindableColumn*>(c->release()));
  }

  // The null statement handle is fine because the scripted functions ignore it. Passing the same
  // column again shows what its buffer keeps from one value to the next.
  Result<sql::Value> read(NonBindableColumn& c, Script& s) {
    script = &s;
    sql::Value v;
    CVX_TRY(c.Value(nullptr, 2, v));
    return v;
  }

  static std::string text(size_t n) {
    std::string s(n, 'a');
    // The alphabet repeats every 26 bytes, and a full piece of 8191 bytes leaves remainder 1, so a
    // piece put in the wrong place changes the text.
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
    return s;
  }

  ChunkReader savedRead_;
  InfoChecker savedInfo_;
};

TEST_F(LongValueTest, KnownLengthsGrowTheBufferOnce) {
  auto c = column();
  // 8191 bytes and the terminator fill the first 8192-byte buffer exactly, so one call is enough.
  Script small{text(8191)};
  EXPECT_EQ(read(*c, small).value(), sql::Value(text(8191)));
  EXPECT_EQ(small.bufferSizes, (std::vector<SQLLEN>{8192}));

  // The first call announces the full length, so the second can ask for the whole remainder; the
  // one byte above 11809 is for the terminator.
  Script big{text(20000)};
  EXPECT_EQ(read(*c, big).value(), sql::Value(text(20000)));
  EXPECT_EQ(big.bufferSizes, (std::vector<SQLLEN>{8192, 11810}));  // 8191 bytes, then the 11809 left

  Script next{text(20000)};
  EXPECT_EQ(read(*c, next).value(), sql::Value(text(20000)));
  EXPECT_EQ(next.bufferSizes.size(), 1u);  // the kept buffer holds a value of that size

  Script bytes{text(100)};
  auto b = column(SQL_C_BINARY);
  auto v = read(*b, bytes);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->kind(), sql::Kind::Bytes);
}

// With no length announced the buffer cannot be sized ahead, so 20000 bytes arrive as 8191, 8191
// and 3618. Only the first two pieces are partial, hence two information checks.
TEST_F(LongValueTest, UnknownLengthsAreReadPieceByPiece) {
  auto c = column();
  Script s{text(20000)};
  s.noTotal = true;
  EXPECT_EQ(read(*c, s).value(), sql::Value(text(20000)));
  EXPECT_EQ(s.bufferSizes, (std::vector<SQLLEN>{8192, 8192, 8192}));
  EXPECT_EQ(s.infoChecks, 2);
}

TEST_F(LongValueTest, EmptyAndNull) {
  auto c = column();
  // A long value comes first so that the buffer has grown, to 30000 bytes and a terminator, before
  // the empty and null values are read.
  Script first{text(30000)};
  ASSERT_TRUE(read(*c, first));
  const size_t kept = c->scratch.size();
  EXPECT_GE(kept, 30001u);

  Script none{""};
  none.answers.push_back({SQL_NO_DATA, 0});
  auto empty = read(*c, none);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, sql::Value(""));  // no data on the first call: empty, not null

  Script null{""};
  null.null = true;
  auto n = read(*c, null);
  ASSERT_TRUE(n);
  EXPECT_TRUE(n->is_null());
  // Neither the empty nor the null value shrinks or drops the buffer.
  EXPECT_EQ(c->scratch.size(), kept);
}

TEST_F(LongValueTest, MisreportedLengthsStopTheTransfer) {
  // The message counts columns from 1, so index 2 appears as position 3.
  const std::string prefix = "column \"memo\" (position 3): ";
  const std::string suffix = "; the table transfer was stopped";
  struct Case {
    const char* name;
    std::vector<Script::Answer> answers;
    bool endlessNoTotal;
    std::string reason;
  };
  // The queued answers write no data, so the reader has only return codes and lengths to judge by.
  // In "other length", 20000 bytes were announced and 8191 fit the first buffer, so 11809 should
  // follow, but the driver says 500.
  const std::vector<Case> cases = {
      {"ended early",
       {{SQL_SUCCESS_WITH_INFO, 20000}, {SQL_NO_DATA, 0}},
       false,
       "the driver ended the value before all announced bytes were delivered"},
      {"other length",
       {{SQL_SUCCESS_WITH_INFO, 20000}, {SQL_SUCCESS, 500}},
       false,
       "the driver delivered a different length than it announced"},
      {"too large",
       {{SQL_SUCCESS_WITH_INFO, (SQLLEN{1} << 30) + 8192}},
       false,
       "the value is larger than the supported maximum"},
      {"invalid length", {{SQL_SUCCESS, -7}}, false, "the driver reported an invalid value length"},
      {"endless", {}, true, "the value could not be read in a bounded number of calls"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto c = column();
    Script s{""};
    s.answers.assign(k.answers.begin(), k.answers.end());
    if (k.endlessNoTotal) {
      // 5000 answers are more than the reader accepts, so its own cap of 4096 calls ends the
      // value, not an empty queue.
      for (int i = 0; i < 5000; ++i) s.answers.push_back({SQL_SUCCESS_WITH_INFO, SQL_NO_TOTAL});
    }
    auto v = read(*c, s);
    ASSERT_THAT(v, ErrorText(prefix + k.reason + suffix));
    if (k.endlessNoTotal) {
      EXPECT_EQ(s.bufferSizes.size(), 4096u);
    }
    EXPECT_TRUE(c->scratch.empty());  // a failed value keeps nothing
  }
}

TEST_F(LongValueTest, InformationOtherThanTruncationIsAnError) {
  auto c = column();
  // 9000 bytes do not fit the first buffer, so the first call returns SQL_SUCCESS_WITH_INFO and
  // the information check is reached. Its error comes back without the column prefix.
  Script s{text(9000)};
  s.infoError = cvx::Error("SQLGetData: {01S07} Fractional truncation");
  auto v = read(*c, s);
  ASSERT_THAT(v, ErrorText("SQLGetData: {01S07} Fractional truncation"));
}

TEST_F(LongValueTest, AVeryLargeValueIsNotKept) {
  auto c = column(SQL_C_BINARY);
  // 17 MiB is read successfully but its buffer is released, unlike the 30001 bytes kept in an
  // earlier test. The next value therefore starts again at 8192.
  Script huge{text(17u << 20)};
  ASSERT_TRUE(read(*c, huge));
  EXPECT_TRUE(c->scratch.empty());
  Script next{text(10)};
  ASSERT_TRUE(read(*c, next));
  EXPECT_EQ(next.bufferSizes, (std::vector<SQLLEN>{8192}));
}

// ---- fixed-width values ----

struct Captured : logging::Handler {
  // Handle is const, so the lock and the list it fills have to be mutable.
  mutable std::mutex mu;
  mutable std::vector<logging::Record> records;
  bool Enabled(logging::Level) const override { return true; }
  Result<void> Handle(const logging::Record& r) const override {
    std::lock_guard lk(mu);
    records.push_back(r);
    return {};
  }
  std::shared_ptr<const logging::Handler> WithAttrs(std::vector<logging::Attr>) const override { return nullptr; }
};

TEST(FixedColumnTest, EmptyValueIsNullWithOneWarning) {
  auto handler = std::make_shared<Captured>();
  auto previous = logging::Default();
  // The default logger is global, so the earlier one is kept and put back ahead of the final
  // checks.
  logging::SetDefault(logging::Logger(handler));
  BaseColumn b;
  b.name = "qty";
  b.SQLType = SQL_INTEGER;
  auto c = NewBindableColumn(b, SQL_C_LONG, 4);
  // Marked as bound so that the value is taken from the column's own buffer and Len, with no
  // statement needed.
  c->IsBound = true;
  // Starts with a number so that the null check proves the column overwrote it.
  sql::Value v = std::int64_t{9};
  c->Len = 0;
  ASSERT_TRUE(c->Value(nullptr, 1, v));
  EXPECT_TRUE(v.is_null());
  // A second empty value is null again but adds no record, as the count of one below shows.
  ASSERT_TRUE(c->Value(nullptr, 1, v));
  // Length 0 is tolerated as null, but 3 is neither 0 nor the 4 bytes of the type, so it is an
  // error.
  c->Len = 3;
  auto wrong = c->Value(nullptr, 1, v);
  logging::SetDefault(previous);

  ASSERT_THAT(wrong, ErrorText("wrong column #1 length 3 returned, 4 expected"));
  ASSERT_EQ(handler->records.size(), 1u);
  const auto& r = handler->records[0];
  EXPECT_EQ(r.level, logging::Level::Warn);
  EXPECT_EQ(r.message, "odbc: empty fixed-width value read as NULL");
  ASSERT_EQ(r.attrs.size(), 3u);
  EXPECT_EQ(r.attrs[0].key, "column");
  EXPECT_EQ(r.attrs[0].value.text(), "qty");
  EXPECT_EQ(r.attrs[1].key, "position");
  // The record counts from 1, while the error text above uses the index 1 as passed in.
  EXPECT_EQ(r.attrs[1].value.int_value(), 2);
  EXPECT_EQ(r.attrs[2].key, "local_only");
  EXPECT_TRUE(r.attrs[2].value.bool_value());
}

// ---- raw conversions ----

template <class... T>
std::vector<std::uint8_t> packed(T... fields) {
  // Joins the bytes of the fields in host order with no padding between them, so a caller must
  // write out any padding of the driver's struct as a field of its own.
  std::vector<std::uint8_t> out;
  auto put = [&](auto f) {
    auto* p = reinterpret_cast<const std::uint8_t*>(&f);
    out.insert(out.end(), p, p + sizeof f);
  };
  (put(fields), ...);
  return out;
}

TEST(RawValueTest, DriverSpecificAndExactValues) {
  struct Case {
    const char* name;
    SQLSMALLINT sqlType, ctype;
    std::vector<std::uint8_t> raw;
    sql::Value want;
  };
  auto str = [](std::string_view s) { return std::vector<std::uint8_t>(s.begin(), s.end()); };
  // Some expected values are derived. The offset of -5 hours and -30 minutes is -(18000 + 1800) =
  // -19800 seconds. The last eight GUID bytes are printed in memory order, so on a little-endian
  // machine 0xFF64C94FC0002DB4 reads b42d-00c04fc964ff. A bare time gets the date 1-1-1, even if
  // the driver supplied another. The decimal loses its blank and gains a leading zero but keeps
  // its trailing one.
  const std::vector<Case> cases = {
      {"time2", api::SQL_SS_TIME2, SQL_C_BINARY,
       packed<std::uint16_t, std::uint16_t, std::uint16_t, std::uint16_t, std::uint32_t>(23, 59, 58, 0, 123456700),
       WallTime{1, 1, 1, 23, 59, 58, 123456700, std::nullopt}},
      {"datetimeoffset", api::SQL_SS_TIMESTAMPOFFSET, SQL_C_BINARY,
       packed<std::int16_t, std::uint16_t, std::uint16_t, std::uint16_t, std::uint16_t, std::uint16_t, std::uint32_t,
              std::int16_t, std::int16_t>(2024, 6, 30, 22, 5, 1, 500, -5, -30),
       WallTime{2024, 6, 30, 22, 5, 1, 500, -(5 * 3600 + 30 * 60)}},
      {"date", SQL_TYPE_DATE, SQL_C_DATE, packed<std::int16_t, std::uint16_t, std::uint16_t>(2024, 2, 29),
       WallTime{2024, 2, 29, 0, 0, 0, 0, std::nullopt}},
      {"time", SQL_TYPE_TIME, SQL_C_TIME, packed<std::uint16_t, std::uint16_t, std::uint16_t>(13, 45, 10),
       WallTime{1, 1, 1, 13, 45, 10, 0, std::nullopt}},
      {"time read as a timestamp: the driver's date left out", SQL_TYPE_TIME, SQL_C_TYPE_TIMESTAMP,
       packed<std::int16_t, std::uint16_t, std::uint16_t, std::uint16_t, std::uint16_t, std::uint16_t, std::uint32_t>(
           2026, 12, 18, 23, 59, 59, 999000000),
       WallTime{1, 1, 1, 23, 59, 59, 999000000, std::nullopt}},
      {"timestamp", SQL_TYPE_TIMESTAMP, SQL_C_TYPE_TIMESTAMP,
       packed<std::int16_t, std::uint16_t, std::uint16_t, std::uint16_t, std::uint16_t, std::uint16_t, std::uint32_t>(
           1999, 12, 31, 23, 59, 59, 999999999),
       WallTime{1999, 12, 31, 23, 59, 59, 999999999, std::nullopt}},
      {"guid", SQL_GUID, SQL_C_GUID,
       packed<std::uint32_t, std::uint16_t, std::uint16_t, std::uint64_t>(0x6F9619FF, 0x8B86, 0xD011,
                                                                          0xFF64C94FC0002DB4ull),
       "6f9619ff-8b86-d011-b42d-00c04fc964ff"},
      {"decimal with a bare point", SQL_DECIMAL, SQL_C_CHAR, str(" -.50"), sql::Decimal{"-0.50"}},
      {"numeric", SQL_NUMERIC, SQL_C_CHAR, str("123456789012345678901234567.125"),
       sql::Decimal{"123456789012345678901234567.125"}},
      {"wide cut at zero", SQL_WVARCHAR, SQL_C_WCHAR, packed<char16_t, char16_t, char16_t>(u'a', 0, u'b'), "a"},
      {"unpaired surrogate", SQL_WVARCHAR, SQL_C_WCHAR, packed<char16_t, char16_t>(0xD800, u'x'), "\uFFFDx"},
      {"bit", SQL_BIT, SQL_C_BIT, {2}, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    BaseColumn b;
    b.name = "c";
    // Both types are set by hand because the conversion depends on the pair: SQL_TYPE_TIME read as
    // a timestamp drops the date, while SQL_TYPE_TIMESTAMP keeps it.
    b.SQLType = k.sqlType;
    b.CType = k.ctype;
    sql::Value v;
    auto r = b.Value(k.raw.data(), k.raw.size(), v);
    CVX_ASSERT_OK(r);
    EXPECT_EQ(v, k.want);
  }
  BaseColumn odd;
  // An unknown C type is refused with its number, even for a null buffer of length 0.
  odd.CType = 99;
  sql::Value v;
  EXPECT_THAT(odd.Value(nullptr, 0, v), ErrorText("unsupported column ctype 99"));
}

// Valid UTF-8 is kept, and anything else is read as Windows-1252. Bytes with no character there,
// such as 0x81, become the control character of the same number.
TEST(TextTest, NarrowTextFallsBackToWindows1252) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},           {"plain", "plain"},           {"\x80\xE9", "€é"},
      {"\xC3\xA9", "é"},  {"\xC3\xA9\xE9", "Ã©é"},  // one invalid sequence decides for the whole value
      {"\x81", "\u0081"}, {"\x9D\x8D", "\u009D\u008D"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalizeANSIText(in), want) << in;
  // The pair D834 DD1E becomes one character, the lone DC00 becomes the replacement character, and
  // the zero ends the text before z.
  const char16_t units[] = {u'h', 0xD834, 0xDD1E, u'!', 0xDC00, 0, u'z'};
  EXPECT_EQ(utf16toutf8(units, 7), "h𝄞!\uFFFD");
}

// A semicolon, a brace or a blank at the edge puts the value in braces, and each closing brace
// inside is doubled; a blank in the middle does not. An invalid byte is replaced only when the
// value is quoted and otherwise passes unchanged.
TEST(TextTest, ConnectionStringValues) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"plain value", "plain value"},
      {"pa;ss", "{pa;ss}"},
      {"a{b}c", "{a{b}}c}"},
      {"a{b", "{a{b}"},
      {"{", "{{}"},
      {"}", "{}}}"},
      {"}; X=1", "{}}; X=1}"},
      {" pw ", "{ pw }"},
      {"\tpw", "{\tpw}"},
      {"p w", "p w"},
      {std::string("x;\xFF"), "{x;\uFFFD}"},
      {std::string("\xFF"), std::string("\xFF")},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(escapeODBCConnectionValue(in), want) << in;
  // A character outside the 16-bit range survives the round trip, while an invalid byte comes back
  // as the replacement character.
  EXPECT_EQ(api::UTF16ToString(api::StringToUTF16("é𝄞\xFF")), "é𝄞\uFFFD");
}

// Names are ordered by sequence number, and equal numbers keep the order in which they were
// fetched, so b stays ahead of c. Empty and blank names are dropped.
TEST(PrimaryKeyOrderTest, SequenceThenFetchOrder) {
  auto names = orderPrimaryKeyColumns({{"b", 2}, {"a", 1}, {" ", 0}, {"c", 2}, {"", 1}});
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c"}));
}

}  // namespace
}  // namespace cvx::odbc
