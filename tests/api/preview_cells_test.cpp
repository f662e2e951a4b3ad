// The preview's cells and answer forms, from small values and byte fixtures; and the preview's SELECT texts.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "api/handlers/preview.hpp"
#include "api/handlers/preview_cells.hpp"
#include "base/encoding.hpp"

namespace cvx::api {
namespace {

using driver::ColumnInfo;
using json::Json;
using sql::Value;

ColumnInfo col(std::string name, std::string dataType, std::string goType = "") {
  ColumnInfo c;
  c.Name = std::move(name);
  c.DataType = std::move(dataType);
  c.GoType = std::move(goType);
  return c;
}

// Holds the characters as Bytes and not as text, which takes the binary path of the classification
// unless the column is textual.
Value bytes(std::string_view s) { return Value(Bytes(s.begin(), s.end())); }

// The eight signature bytes are what makes the data a PNG; the rest is filler. size must be at
// least 8, since a smaller resize would cut the signature.
std::string png(size_t size) {
  std::string b("\x89PNG\r\n\x1A\n", 8);
  b.resize(size, '\x01');
  return b;
}

TEST(PreviewCells, KindsRawAndMasking) {
  const std::string s160 = std::string(158, 'a') + "é" + "\xff";  // 158 + one two-byte sequence + a stray byte
  // One character more, and the cell turns from short to long text. The limit counts characters
  // and not bytes: s160 has 160 characters in 158 + 2 + 1 = 161 bytes and is still short.
  const std::string s161 = s160 + "b";
  struct Case {
    const char* name;
    Value value;
    ColumnInfo column;
    std::string kind;
    std::optional<std::string> raw;
  };
  // Several rows fix an order of the rules. A null in a password column is "null", not "password".
  // A password is known by the column's name, with case and outer spaces ignored, or by its type.
  // Text holding a URL, an e-mail address or JSON is named after its content, while braces that do
  // not parse stay text. Base64 is decoded in a varchar ("Ym9uam91cg==" gives "bonjour") but kept
  // as it is under "Mémo texte". An integer in a text column gives "unknown".
  const Case cases[] = {
      {"null in a password column", Value(nullptr), col("Mot_De_Passe", "varchar(20)", "string"), "null", {}},
      {"password by name", Value("s3cret"), col(" Mot_De_Passe ", "varchar(20)", "string"), "password", {}},
      {"password in the name", Value("x"), col("user_password_hash", "text", "string"), "password", {}},
      {"password by type", Value("x"), col("code", "Password", "string"), "password", {}},
      {"integer", Value(std::int64_t{42}), col("n", "bigint", "int64"), "integer", "42"},
      {"durée with int64", Value(std::int64_t{90}), col("d", "Durée", "int64"), "duration", "90"},
      {"entier by type", Value(std::int64_t{7}), col("n", "Entier sur 8 octets", "uint64"), "integer", "7"},
      {"boolean class", Value(true), col("b", "bit", "bool"), "boolean", "true"},
      {"money", Value(sql::Decimal{"12.5000"}), col("m", "Monétaire", "decimal"), "money", "12.5000"},
      {"money type holding money", Value(1.5), col("m", "smallmoney", "float64"), "money", "1.5"},
      {"decimal", Value(0.1), col("x", "double precision", "float64"), "decimal", "0.1"},
      {"float32 at its own width", Value(0.1f), col("x", "real", "float32"), "decimal", "0.1"},
      {"no exponent", Value(1e21), col("x", "float", "float64"), "decimal", "1000000000000000000000"},
      {"small without exponent", Value(1.5e-7), col("x", "float", "float64"), "decimal", "0.00000015"},
      {"nan", Value(std::nan("")), col("x", "real", "float64"), "decimal", "NaN"},
      {"infinity", Value(-std::numeric_limits<double>::infinity()), col("x", "real", "float64"), "decimal", "-Inf"},
      {"date", Value(WallTime{2025, 3, 7}), col("d", "DATE", "time.Time"), "date", "2025-03-07 00:00:00 +0000 UTC"},
      {"datetime by class", Value(WallTime{2025, 3, 7, 14, 5, 9, 500000000}), col("t", "Date heure", "time.Time"),
       "datetime", "2025-03-07 14:05:09.5 +0000 UTC"},
      {"offset without zone name", Value(WallTime{2025, 3, 7, 14, 5, 9, 0, 7200}),
       col("t", "timestamp with time zone", "time.Time"), "datetime", "2025-03-07 14:05:09 +0200 +0200"},
      {"negative offset", Value(WallTime{2025, 3, 7, 14, 5, 9, 120, -16200}), col("t", "timestamptz", "time.Time"),
       "datetime", "2025-03-07 14:05:09.00000012 -0430 -0430"},
      {"interval", Value("1 day"), col("i", "interval", "string"), "duration", "1 day"},
      {"uuid", Value("0f8fad5b-d9cb-469f-a165-70867728950e"), col("u", "uuid", "string"), "uuid",
       "0f8fad5b-d9cb-469f-a165-70867728950e"},
      {"spatial", Value("POINT(1 2)"), col("g", "geometry(Point,4326)", "string"), "spatial", "POINT(1 2)"},
      {"short text at 160 chars", Value(s160), col("t", "VARCHAR(200)", "string"), "short_text", s160},
      {"long text at 161 chars", Value(s161), col("t", "VARCHAR(200)", "string"), "long_text", s161},
      {"url", Value("https://example.org/a/b?c=1"), col("t", "varchar(200)", "string"), "url",
       "https://example.org/a/b?c=1"},
      {"email", Value("jean.dupont@example.fr"), col("t", "text", "string"), "email", "jean.dupont@example.fr"},
      {"json object", Value(R"({"a":1})"), col("t", "text", "string"), "json", R"({"a":1})"},
      {"braces that do not parse", Value("{not json}"), col("t", "text", "string"), "short_text", "{not json}"},
      {"base64 of a word", Value("Ym9uam91cg=="), col("t", "varchar(20)", "string"), "short_text", "bonjour"},
      {"base64 kept in a non-textual column", Value("Ym9uam91cg=="), col("t", "Mémo texte", "string"), "short_text",
       "Ym9uam91cg=="},
      {"a value of another class", Value(std::int64_t{5}), col("t", "text", "string"), "unknown", "5"},
      {"undescribed column", Value("abc"), ColumnInfo{}, "short_text", "abc"},
      {"bytes in a textual column", bytes("caf\xe9"), col("t", "char(10)", "[]byte"), "short_text", "café"},
  };
  for (const Case& c : cases) {
    PreviewCell cell = classifyPreviewCell(c.value, c.column);
    EXPECT_EQ(cell.kind, c.kind) << c.name;
    EXPECT_EQ(cell.state, "available") << c.name;
    // Numbers are written in full, without exponent: 1.5e-7 becomes 0.00000015. A float32 is
    // printed at its own width, so 0.1f gives 0.1 and not the longer digits of its double. A
    // Decimal keeps its zeros, as in 12.5000. Times drop the trailing zeros of the fraction (120
    // ns gives .00000012), and an offset in seconds appears as hours and minutes, -16200 as -0430.
    // Nulls and masked passwords have no raw value.
    EXPECT_EQ(cell.raw, c.raw) << c.name;
    EXPECT_EQ(cell.source_type, c.column.DataType) << c.name;
    EXPECT_FALSE(cell.media.has_value()) << c.name;
  }
}

TEST(PreviewCells, MediaCells) {
  const std::string svg = "<?xml version=\"1.0\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\"></svg>";
  std::string ascii;
  while (ascii.size() < 300) ascii += "Lorem ipsum dolor sit amet. ";
  ascii.resize(300);
  struct Case {
    const char* name;
    std::string data;
    std::string dataType;
    std::string kind, state, mime;
    bool base64;
  };
  // The limit is 2097152 bytes, inclusive: a PNG of exactly that size carries its Base64, while
  // one of 3 MiB comes without it as "truncated". An SVG gets the plain kind "binary" and no MIME
  // type, though its bytes are still sent. Empty data counts as "application/octet-stream".
  const Case cases[] = {
      {"png over the limit", png(3 * 1024 * 1024), "bytea", "image", "truncated", "image/png", false},
      {"png at the limit", png(2097152), "bytea", "image", "available", "image/png", true},
      {"svg in a blob", svg, "BLOB", "binary", "available", "", true},
      {"ascii in a blob", ascii, "BLOB", "binary", "available", "text/plain", true},
      {"pdf", "%PDF-1.7\n...", "longblob", "pdf", "available", "application/pdf", true},
      {"empty", "", "bytea", "binary", "available", "application/octet-stream", true},
  };
  for (const Case& c : cases) {
    PreviewCell cell = classifyPreviewCell(bytes(c.data), col("f", c.dataType, "[]byte"));
    EXPECT_EQ(cell.kind, c.kind) << c.name;
    EXPECT_EQ(cell.state, c.state) << c.name;
    EXPECT_FALSE(cell.raw.has_value()) << c.name;
    ASSERT_TRUE(cell.media.has_value()) << c.name;
    EXPECT_EQ(cell.media->MIMEType, c.mime) << c.name;
    // The size is that of the whole value, also when the payload was left out: 3145728 for the 3
    // MiB image.
    EXPECT_EQ(cell.media->SizeBytes, static_cast<std::int64_t>(c.data.size())) << c.name;
    Json j = cell.media->to_json();
    EXPECT_EQ(j.contains("base64"), c.base64) << c.name;
    EXPECT_EQ(j.contains("mime_type"), !c.mime.empty()) << c.name;
    if (c.base64) {
      EXPECT_EQ(j["base64"], base64_encode(c.data)) << c.name;
    }
  }
  // A text value of a column that may carry binary payloads is read as the bytes its Base64 gives.
  PreviewCell photo = classifyPreviewCell(Value(base64_encode(std::string("GIF89a\x01\x02", 8))),
                                          col("photo", "Mémo binaire", "[]byte"));
  EXPECT_EQ(photo.kind, "image");
  EXPECT_EQ(photo.media->MIMEType, "image/gif");
  // Eight is the decoded length; the Base64 text itself has 12 characters.
  EXPECT_EQ(photo.media->SizeBytes, 8);
}

TEST(PreviewCells, MIMESniffing) {
  using namespace std::string_literals;
  struct Case {
    std::string bytes, want;
  };
  // The s suffix keeps the zero bytes inside the literals, where a plain C string would end.
  // "\x18" and "ftyp" are separate literals because f is a hex digit and would be read into the
  // escape. RIFF data is told apart by the name after the length, WEBP or WAVE. Leading spaces and
  // letter case do not hide HTML, and an svg element inside a div makes the whole an SVG.
  const Case cases[] = {
      {"\xFF\xD8\xFF\xE0rest"s, "image/jpeg"},
      {"GIF87a......"s, "image/gif"},
      {"RIFF\x10\x00\x00\x00WEBPVP8 "s, "image/webp"},
      {"RIFF\x10\x00\x00\x00WAVEfmt "s, "audio/wav"},
      {"%PDF-1.4"s, "application/pdf"},
      {"OggS\x00\x02"s, "audio/ogg"},
      {"fLaC\x00\x00\x00\x22"s, "audio/flac"},
      {"ID3\x04\x00"s, "audio/mpeg"},
      {"\xFF\xFB\x90\x64"s, "audio/mpeg"},
      {"  <!DOCTYPE html><html></html>"s, "text/html"},
      {"<HTML><body>"s, "text/html"},
      {"<div><svg></svg></div>"s, "image/svg+xml"},
      {"<?xml version=\"1.0\"?><a/>"s, "application/xml"},
      {"<root><a/></root>"s, "application/xml"},
      {"<p>paragraph</p>"s, "text/html"},
      {"BM\x3A\x00\x00\x00"s, "image/bmp"},
      {"\x00\x00\x01\x00\x01\x00"s, "image/x-icon"},
      {"PK\x03\x04\x14\x00"s, "application/zip"},
      {"\x1F\x8B\x08\x00"s, "application/x-gzip"},
      {"\x00\x00\x00\x18"
       "ftypmp42\x00\x00\x00\x00mp42isom"s,
       "video/mp4"},
      {"%!PS-Adobe-3.0"s, "application/postscript"},
      {"\xEF\xBB\xBFhello"s, "text/plain"},
      {"plain words\r\n"s, "text/plain"},
      {"\x00\x01\x02\x03\x04"s, "application/octet-stream"},
  };
  for (const Case& c : cases) EXPECT_EQ(detectPreviewMIME(c.bytes), c.want) << ::testing::PrintToString(c.bytes);
  // Only the first 512 bytes are examined.
  EXPECT_EQ(detectPreviewMIME(std::string(512, 'a') + std::string(10, '\x01')), "text/plain");
  // Here the first \x01 stands at offset 511, the last byte examined; in the check above it stood
  // at 512, just out of reach.
  EXPECT_EQ(detectPreviewMIME(std::string(511, 'a') + std::string(10, '\x01')), "application/octet-stream");

  // Letter case and anything after a semicolon are ignored. The name must match in full:
  // "image/svg" does not count as "image/svg+xml".
  EXPECT_TRUE(isBlockedPreviewMIME("image/svg+xml"));
  EXPECT_TRUE(isBlockedPreviewMIME("Text/HTML; charset=utf-8"));
  EXPECT_TRUE(isBlockedPreviewMIME("application/javascript"));
  EXPECT_FALSE(isBlockedPreviewMIME("image/svg"));
  EXPECT_FALSE(isBlockedPreviewMIME("text/plain"));
}

TEST(PreviewCells, PlainBinaryValues) {
  // Data that reads as text comes back as text, other data as Base64, and data over the media
  // limit as null: 2097153 bytes is one too many.
  EXPECT_EQ(legacyPreviewBinary("Bonjour, monde"), Json("Bonjour, monde"));
  EXPECT_EQ(legacyPreviewBinary("caf\xe9 cr\xe8me"), Json("café crème"));  // Windows-1252
  EXPECT_EQ(legacyPreviewBinary(png(16)), Json(base64_encode(png(16))));
  EXPECT_EQ(legacyPreviewBinary(png(2097153)), Json(nullptr));
  EXPECT_EQ(legacyPreviewBinary("aaaaaaaa"), Json(base64_encode(std::string("aaaaaaaa"))));  // one repeated byte

  EXPECT_FALSE(looksLikePreviewText(""));
  // Six of these seven characters are printable, a larger share than the 7 of 9 accepted below, so
  // the zero byte alone is enough to refuse it.
  EXPECT_FALSE(looksLikePreviewText(std::string("abc\0def", 7)));
  EXPECT_TRUE(looksLikePreviewText("abcdefg\x01\x02"));  // 7 of 9 printable
  EXPECT_FALSE(looksLikePreviewText("abcdef\x01\x02\x03"));
}

TEST(PreviewCells, CharactersCountedAsSequences) {
  EXPECT_EQ(PreviewCharCount(""), 0u);
  EXPECT_EQ(PreviewCharCount("é€😀"), 3u);
  // The two invalid bytes count as one each: 1 + 1 + 1 + 1 = 4. The literal is split because b is
  // a hex digit and would join the escape \xfe.
  EXPECT_EQ(PreviewCharCount("a\xff\xfe"
                             "b"),
            4u);
  EXPECT_EQ(PreviewCharCount("\xe2\x82"), 2u);  // a cut sequence: two stray bytes
}

TEST(PreviewCells, ColumnsRowsAndAnswerForms) {
  driver::TableSchema schema;
  schema.Name = "orders";
  ColumnInfo id = col("id", "integer", "int64");
  id.IsPrimaryKey = true;
  id.IsAutoIncr = true;
  ColumnInfo customer = col("customer_id", "integer", "int64");
  customer.IsNullable = true;
  ColumnInfo secret = col("password", "varchar(20)", "string");
  secret.MaxLength = 20;
  schema.Columns = std::vector<ColumnInfo>{id, customer, secret};
  driver::ForeignKeyInfo fk;
  fk.Name = "fk_customer";
  fk.ChildTable = "orders";
  fk.Columns = std::vector<std::string>{"customer_id"};
  fk.ReferencedTable = "customers";
  fk.ReferencedColumns = std::vector<std::string>{"id"};
  fk.OnDelete = "CASCADE";
  fk.Origin = "catalog";
  fk.RelationType = "many_to_one";
  schema.ForeignKeys = std::vector<driver::ForeignKeyInfo>{fk};

  // "extra" has no description in the schema. It still gets a column, with an empty type and
  // default settings, so its value is not dropped from the answer.
  const std::vector<std::string> names = {"id", "customer_id", "password", "extra"};
  // The names give the columns and their order, the schema their details. lookup is then handed to
  // toTypedPreviewRows, so the cells are classified from the same descriptions.
  auto [columns, lookup] = minimalPreviewColumns(names, &schema);
  std::vector<rawPreviewRow> rows(2);
  rows[0].values = {{"id", Value(std::int64_t{1})},
                    {"customer_id", Value(nullptr)},
                    {"password", Value("pw")},
                    {"extra", Value("x")}};
  // A failed row stays in its place as an error entry and is counted: count is 2 with one readable
  // row.
  rows[1].failed = true;
  TypedTablePreviewResponse typed{columns, toTypedPreviewRows(rows, names, lookup)};
  // Columns keep the order of names, while the cells of a row are in byte order of their keys. The
  // password cell has no raw value at all. The "foreign_key" role comes from the schema's
  // ForeignKeys, not from the ColumnInfo, and the key is written without its child table and
  // relation type.
  EXPECT_EQ(json::dump(typed.to_json()),
            R"j({"format":"typed-v1","media_limit_bytes":2097152,"columns":[)j"
            R"j({"name":"id","data_type":"integer","go_type":"int64","nullable":false,"max_length":0,"precision":0,)j"
            R"j("scale":0,"roles":["primary_key","auto_increment"],"foreign_keys":[]},)j"
            R"j({"name":"customer_id","data_type":"integer","go_type":"int64","nullable":true,"max_length":0,)j"
            R"j("precision":0,"scale":0,"roles":["foreign_key"],"foreign_keys":[{"name":"fk_customer",)j"
            R"j("columns":["customer_id"],"referenced_table":"customers","referenced_columns":["id"],)j"
            R"j("on_delete":"CASCADE","origin":"catalog"}]},)j"
            R"j({"name":"password","data_type":"varchar(20)","go_type":"string","nullable":false,"max_length":20,)j"
            R"j("precision":0,"scale":0,"roles":[],"foreign_keys":[]},)j"
            R"j({"name":"extra","data_type":"","go_type":"","nullable":false,"max_length":0,"precision":0,"scale":0,)j"
            R"j("roles":[],"foreign_keys":[]}],)j"
            R"j("rows":[{"cells":{)j"
            R"j("customer_id":{"kind":"null","state":"available","source_type":"integer"},)j"
            R"j("extra":{"kind":"short_text","state":"available","raw":"x","source_type":""},)j"
            R"j("id":{"kind":"integer","state":"available","raw":"1","source_type":"integer"},)j"
            R"j("password":{"kind":"password","state":"available","source_type":"varchar(20)"}}},)j"
            R"j({"error":{"code":"row_scan_failed"}}],"count":2})j");

  // The plain form writes every value, the password included, with keys in byte order.
  EXPECT_EQ(json::dump(toLegacyPreviewRows(rows, names)),
            R"j([{"customer_id":null,"extra":"x","id":1,"password":"pw"},{"_preview_error":"row_scan_failed"}])j");

  TypedTablePreviewResponse empty{minimalPreviewColumns({}, nullptr).first, {}};
  EXPECT_EQ(json::dump(empty.to_json()),
            R"j({"format":"typed-v1","media_limit_bytes":2097152,"columns":[],"rows":[],"count":0})j");
}

TEST(PreviewCells, PlainValuesInTheirJSONForms) {
  std::vector<rawPreviewRow> rows(1);
  // JSON has no infinity or NaN, so these become strings. The Decimal is a string as well, which
  // keeps the trailing zero of 10.50, and the largest uint64 is written as a number without
  // rounding. A time with no offset ends in Z; 3600 seconds gives +01:00.
  rows[0].values = {{"f32", Value(0.1f)},
                    {"nan", Value(std::nan(""))},
                    {"inf", Value(std::numeric_limits<double>::infinity())},
                    {"ninf", Value(-std::numeric_limits<float>::infinity())},
                    {"t", Value(WallTime{2025, 3, 7, 14, 5, 9, 500000000})},
                    {"tz", Value(WallTime{2025, 3, 7, 14, 5, 9, 0, 3600})},
                    {"dec", Value(sql::Decimal{"10.50"})},
                    {"b", Value(false)},
                    {"u", Value(std::uint64_t{18446744073709551615u})}};
  std::vector<std::string> names;
  for (const auto& [k, v] : rows[0].values) names.push_back(k);
  EXPECT_EQ(json::dump(toLegacyPreviewRows(rows, names)),
            R"([{"b":false,"dec":"10.50","f32":0.1,"inf":"+Inf","nan":"NaN","ninf":"-Inf",)"
            R"("t":"2025-03-07T14:05:09.5Z","tz":"2025-03-07T14:05:09+01:00","u":18446744073709551615}])");
}

// A driver that only quotes and names its engine, for the SELECT texts.
class QuotingDriver final : public driver::Driver {
 public:
  explicit QuotingDriver(std::string engine) : engine_(std::move(engine)) {}
  Result<void> Close() override { return {}; }
  Result<void> Connect(const Context&, const driver::ConnectionConfig&) override { return {}; }
  std::shared_ptr<sql::DB> DB() override { return nullptr; }
  Result<void> ExecBatch(const Context&, const std::vector<std::string>&) override { return fail("unused"); }
  Result<sql::ExecResult> ExecSQL(const Context&, std::string_view) override { return fail("unused"); }
  Result<driver::TableSchema> GetTableSchema(const Context&, std::string_view) override { return fail("unused"); }
  Result<std::vector<std::string>> ListDatabases(const Context&) override { return fail("unused"); }
  Result<std::vector<std::string>> ListTables(const Context&, std::string_view) override { return fail("unused"); }
  Result<void> Ping(const Context&) override { return {}; }
  // Borrows the quoting of the real driver, made afresh for each call and never connected. The
  // result is used unchecked, so engine_ must be a type that NewDriver knows.
  std::string QuoteIdentifier(std::string_view name) const override {
    auto made = driver::NewDriver(engine_);
    return (*made)->QuoteIdentifier(name);
  }
  domain::SGBDType SGBDType() const override { return domain::SGBDType(engine_); }
  Result<std::unique_ptr<driver::RowIterator>> StreamRows(const Context&, std::string_view) override {
    return fail("unused");
  }
  Result<bool> TableExists(const Context&, std::string_view) override { return fail("unused"); }

 private:
  std::string engine_;
};

TEST(PreviewQuery, SelectTexts) {
  ColumnInfo intKey = col("ID", "INTEGER", "int64");
  // The quote inside the name shows whether identifiers are escaped: it is doubled where the
  // engine quotes with the same sign, and left alone within brackets or backquotes.
  ColumnInfo name = col("no\"m", "varchar(20)", "string");
  struct Case {
    std::string engine;
    // Null means no filter. An empty value with a column is still a filter, as the hfsql row
    // shows.
    const ColumnInfo* column;
    std::string value;
    std::string want;
  };
  // The row limit takes three forms: ROWNUM in Oracle's WHERE, joined by AND to a filter; TOP
  // after SELECT for SQL Server; LIMIT at the end for the others. A value goes in unquoted when
  // the column is numeric and the value is a number, such as +5; "5 OR 1=1" is not, so it becomes
  // a quoted string. Quotes are doubled, and MySQL's backslashes too, while PostgreSQL's stay
  // single.
  const Case cases[] = {
      {"oracle", nullptr, "", R"(SELECT * FROM "T""A" WHERE ROWNUM <= 7)"},
      {"oracle", &intKey, "42", R"(SELECT * FROM "T""A" WHERE "ID" = 42 AND ROWNUM <= 7)"},
      {"sqlserver", nullptr, "", "SELECT TOP 7 * FROM [T\"a]"},
      {"sqlserver", &name, "4'2", "SELECT TOP 7 * FROM [T\"a] WHERE [no\"m] = '4''2'"},
      {"postgresql", nullptr, "", R"(SELECT * FROM "T""a" LIMIT 7)"},
      {"postgresql", &name, "a\\", R"(SELECT * FROM "T""a" WHERE "no""m" = 'a\' LIMIT 7)"},
      {"mysql", &name, "a\\'", R"(SELECT * FROM `T"a` WHERE `no"m` = 'a\\''' LIMIT 7)"},
      {"mariadb", &intKey, "+5", "SELECT * FROM `T\"a` WHERE `ID` = +5 LIMIT 7"},
      {"sqlite", &intKey, "5 OR 1=1", R"(SELECT * FROM "T""a" WHERE "ID" = '5 OR 1=1' LIMIT 7)"},
      {"hfsql", &name, "", "SELECT * FROM [T\"a] WHERE [no\"m] = '' LIMIT 7"},
  };
  for (const Case& c : cases) {
    QuotingDriver d(c.engine);
    std::string table = c.engine == "oracle" ? "T\"A" : "T\"a";
    EXPECT_EQ(buildPreviewQueryWithFilter(d, table, 7, c.column, c.value), c.want) << c.engine << " " << c.value;
  }
  QuotingDriver fb("firebird");
  EXPECT_EQ(buildFirebirdPreviewQuery(fb, "CLIENTS", 5, nullptr, ""), R"(SELECT * FROM "CLIENTS" ROWS 5)");
  EXPECT_EQ(buildFirebirdPreviewQuery(fb, "CLIENTS", 5, &name, "O'Brien"),
            R"(SELECT * FROM "CLIENTS" WHERE "no""m" = 'O''Brien' ROWS 5)");

  // The text is the Go type followed by the column type, in lower case. One of the two is enough:
  // "string number(10)" is numeric through its column type although the value arrives as a string.
  for (std::string_view t : {"int64 integer", "uint8 tinyint", "string number(10)", "float64 double precision"}) {
    EXPECT_TRUE(isNumericPreviewType(t)) << t;
  }
  for (std::string_view t : {"string varchar", "time.time date", "bool boolean"}) EXPECT_FALSE(isNumericPreviewType(t));
}

}  // namespace
}  // namespace cvx::api
