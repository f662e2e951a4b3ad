// The configuration document: strict reading of both formats, the exact output, the round trip and the
// conversions to and from the domain records.
#include "configexport/document.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "configexport/detail/records.hpp"
#include "support/matchers.hpp"

namespace cvx::configexport {
namespace {

using ::testing::StartsWith;

// The marker for success lets a table compare one string per case: a document that is wrongly
// accepted shows up as "<accepted>" against the error that was wanted.
std::string errorText(const Result<ExportData>& r) { return r ? std::string("<accepted>") : r.error().text(); }

// A version-2 document touching every record and key.
ExportData fullDocument() {
  ExportData d;
  d.Version = 2;
  ExportModel m;
  m.ID = "m1";
  // The angle brackets and the ampersand are escaped in the JSON text and left as they are in the
  // YAML text.
  m.Name = "Ventes <2024> & co";
  m.SourceConnectionID = "c1";
  m.DestConnectionID = "c2";
  m.MaxConcurrency = 4;
  m.BatchSize = 500;
  m.ActiveSchemaID = "s1";
  // In order: mode, name, create policy, origin.
  m.DestinationNamespace = {"explicit", "staging", "create_if_missing", "user"};
  // Each row is table name, create table, preserve indexes, sort order. The two rows use opposite
  // flags, so swapped fields would show in the output.
  m.Tables = {{"CLIENT", true, false, 0}, {"COMMANDE", false, true, 2}};
  // The list is optional: without a value the key is left out, while an empty list is still a
  // list, a difference that matters for version 1.
  m.ForeignKeys = std::vector<ExportModelForeignKey>{
      {"fk_cmd_client", "COMMANDE", {"IDCLIENT"}, "CLIENT", {"IDCLIENT"}, "many_to_one"}};
  d.Models.push_back(m);
  // Host, port, username and database name are left unset. The expected output still has empty
  // "host" and "username" keys, but no "port" or "database_name".
  ExportConnection src;
  src.ID = "c1";
  src.Name = "Source HF";
  src.SGBDType = "hfsql";
  src.HFSQLMode = "classic";
  src.HFSQLBasePath = "C:/Données";
  src.HFSQLAnalysisPath = "C:/ana/app.wdd";
  src.PoolMaxIdle = 2;
  src.PoolMaxOpen = 4;
  src.PoolMaxLifetimeSec = 300;
  src.TimeoutSec = 5;
  ExportConnection dst;
  dst.ID = "c2";
  dst.Name = "1234";  // a name that a plain YAML scalar would turn into a number
  dst.SGBDType = "postgresql";
  dst.Host = "db.local";
  dst.Port = 5432;
  dst.Username = "etl";
  dst.DatabaseName = "dwh";
  dst.PoolMaxIdle = 5;
  dst.PoolMaxOpen = 10;
  dst.PoolMaxLifetimeSec = 300;
  dst.TimeoutSec = 5;
  d.Connections = {src, dst};
  d.Schedules = {{"s1", "m1", "0 3 * * 1-5", true}};
  return d;
}

// The same content as version 1: no namespace, active schema, foreign keys or HFSQL paths.
ExportData legacyDocument() {
  // Starting from the full document keeps tables, the second connection and schedules identical,
  // so the two versions differ only in what is reset below.
  ExportData d = fullDocument();
  d.Version = 1;
  // Version 1 refuses fields that came with version 2, so the active schema, the namespace and the
  // foreign keys must all go before this document can be written.
  d.Models[0].ActiveSchemaID.clear();
  d.Models[0].DestinationNamespace = {};
  d.Models[0].ForeignKeys.reset();
  // The HFSQL source becomes a MySQL one because its mode and paths are version 2 fields. The
  // three empty strings fill those slots, and 1, 2, 3, 4 are maximum idle, maximum open, lifetime
  // and timeout, all different so that a mix-up is visible.
  d.Connections[0] = {"c1", "Source", "mysql", "src.local", 3306, "reader", "app", "", "", "", 1, 2, 3, 4};
  return d;
}

const char* kGoldenJSONv2 = R"({
  "version": 2,
  "models": [
    {
      "id": "m1",
      "name": "Ventes \u003c2024\u003e \u0026 co",
      "source_connection_id": "c1",
      "dest_connection_id": "c2",
      "max_concurrency": 4,
      "batch_size": 500,
      "active_schema_id": "s1",
      "destination_namespace": {
        "mode": "explicit",
        "name": "staging",
        "create_policy": "create_if_missing",
        "origin": "user"
      },
      "tables": [
        {
          "table_name": "CLIENT",
          "create_table": true,
          "preserve_indexes": false,
          "sort_order": 0
        },
        {
          "table_name": "COMMANDE",
          "create_table": false,
          "preserve_indexes": true,
          "sort_order": 2
        }
      ],
      "foreign_keys": [
        {
          "name": "fk_cmd_client",
          "table_name": "COMMANDE",
          "columns": [
            "IDCLIENT"
          ],
          "referenced_table": "CLIENT",
          "referenced_columns": [
            "IDCLIENT"
          ],
          "relation_type": "many_to_one"
        }
      ]
    }
  ],
  "connections": [
    {
      "id": "c1",
      "name": "Source HF",
      "sgbd_type": "hfsql",
      "host": "",
      "username": "",
      "hfsql_base_path": "C:/Données",
      "hfsql_mode": "classic",
      "hfsql_analysis_path": "C:/ana/app.wdd",
      "pool_max_idle": 2,
      "pool_max_open": 4,
      "pool_max_lifetime_sec": 300,
      "timeout_sec": 5
    },
    {
      "id": "c2",
      "name": "1234",
      "sgbd_type": "postgresql",
      "host": "db.local",
      "port": 5432,
      "username": "etl",
      "database_name": "dwh",
      "pool_max_idle": 5,
      "pool_max_open": 10,
      "pool_max_lifetime_sec": 300,
      "timeout_sec": 5
    }
  ],
  "schedules": [
    {
      "id": "s1",
      "model_id": "m1",
      "cron_expression": "0 3 * * 1-5",
      "enabled": true
    }
  ]
})";

// Same content as the JSON text, but ending in a newline. The name "1234" is quoted so that it
// stays a string, empty strings are written as "", and the cron expression needs no quotes because
// it begins with a digit and not with a star.
const char* kGoldenYAMLv2 = R"(version: 2
models:
    -   id: m1
        name: Ventes <2024> & co
        source_connection_id: c1
        dest_connection_id: c2
        max_concurrency: 4
        batch_size: 500
        active_schema_id: s1
        destination_namespace:
            mode: explicit
            name: staging
            create_policy: create_if_missing
            origin: user
        tables:
            -   table_name: CLIENT
                create_table: true
                preserve_indexes: false
                sort_order: 0
            -   table_name: COMMANDE
                create_table: false
                preserve_indexes: true
                sort_order: 2
        foreign_keys:
            -   name: fk_cmd_client
                table_name: COMMANDE
                columns:
                    -   IDCLIENT
                referenced_table: CLIENT
                referenced_columns:
                    -   IDCLIENT
                relation_type: many_to_one
connections:
    -   id: c1
        name: Source HF
        sgbd_type: hfsql
        host: ""
        username: ""
        hfsql_base_path: C:/Données
        hfsql_mode: classic
        hfsql_analysis_path: C:/ana/app.wdd
        pool_max_idle: 2
        pool_max_open: 4
        pool_max_lifetime_sec: 300
        timeout_sec: 5
    -   id: c2
        name: "1234"
        sgbd_type: postgresql
        host: db.local
        port: 5432
        username: etl
        database_name: dwh
        pool_max_idle: 5
        pool_max_open: 10
        pool_max_lifetime_sec: 300
        timeout_sec: 5
schedules:
    -   id: s1
        model_id: m1
        cron_expression: 0 3 * * 1-5
        enabled: true
)";

// Unlike version 2, a model here has no "active_schema_id", "destination_namespace" or
// "foreign_keys" key at all; the keys are absent, not empty.
const char* kGoldenJSONv1 = R"({
  "version": 1,
  "models": [
    {
      "id": "m1",
      "name": "Ventes \u003c2024\u003e \u0026 co",
      "source_connection_id": "c1",
      "dest_connection_id": "c2",
      "max_concurrency": 4,
      "batch_size": 500,
      "tables": [
        {
          "table_name": "CLIENT",
          "create_table": true,
          "preserve_indexes": false,
          "sort_order": 0
        },
        {
          "table_name": "COMMANDE",
          "create_table": false,
          "preserve_indexes": true,
          "sort_order": 2
        }
      ]
    }
  ],
  "connections": [
    {
      "id": "c1",
      "name": "Source",
      "sgbd_type": "mysql",
      "host": "src.local",
      "port": 3306,
      "username": "reader",
      "database_name": "app",
      "pool_max_idle": 1,
      "pool_max_open": 2,
      "pool_max_lifetime_sec": 3,
      "timeout_sec": 4
    },
    {
      "id": "c2",
      "name": "1234",
      "sgbd_type": "postgresql",
      "host": "db.local",
      "port": 5432,
      "username": "etl",
      "database_name": "dwh",
      "pool_max_idle": 5,
      "pool_max_open": 10,
      "pool_max_lifetime_sec": 300,
      "timeout_sec": 5
    }
  ],
  "schedules": [
    {
      "id": "s1",
      "model_id": "m1",
      "cron_expression": "0 3 * * 1-5",
      "enabled": true
    }
  ]
})";

// The connections likewise carry no "hfsql_" key, because a reader of version 1 refuses even an
// empty or null one.
const char* kGoldenYAMLv1 = R"(version: 1
models:
    -   id: m1
        name: Ventes <2024> & co
        source_connection_id: c1
        dest_connection_id: c2
        max_concurrency: 4
        batch_size: 500
        tables:
            -   table_name: CLIENT
                create_table: true
                preserve_indexes: false
                sort_order: 0
            -   table_name: COMMANDE
                create_table: false
                preserve_indexes: true
                sort_order: 2
connections:
    -   id: c1
        name: Source
        sgbd_type: mysql
        host: src.local
        port: 3306
        username: reader
        database_name: app
        pool_max_idle: 1
        pool_max_open: 2
        pool_max_lifetime_sec: 3
        timeout_sec: 4
    -   id: c2
        name: "1234"
        sgbd_type: postgresql
        host: db.local
        port: 5432
        username: etl
        database_name: dwh
        pool_max_idle: 5
        pool_max_open: 10
        pool_max_lifetime_sec: 300
        timeout_sec: 5
schedules:
    -   id: s1
        model_id: m1
        cron_expression: 0 3 * * 1-5
        enabled: true
)";

// Compares two documents by what would be written for them. Version 0 is written as 2, so
// documents that differ only in that way count as equal.
bool sameDocument(const ExportData& a, const ExportData& b) {
  // Marshalled JSON holds every field, so equal output means equal records.
  auto ja = Marshal(a, Format(Format::JSON));
  auto jb = Marshal(b, Format(Format::JSON));
  // A document that cannot be written equals nothing, not even itself, so an invalid one makes the
  // caller's check fail.
  return ja && jb && *ja == *jb;
}

// The same two documents go through both formats, which ties the four texts above to one set of
// records.
TEST(Marshal, GoldenOutputOfBothVersionsInBothFormats) {
  struct Case {
    const char* what;
    ExportData data;
    std::string_view format;
    const char* want;
  };
  std::vector<Case> cases = {
      {"json v2", fullDocument(), Format::JSON, kGoldenJSONv2},
      {"yaml v2", fullDocument(), Format::YAML, kGoldenYAMLv2},
      {"json v1", legacyDocument(), Format::JSON, kGoldenJSONv1},
      {"yaml v1", legacyDocument(), Format::YAML, kGoldenYAMLv1},
  };
  for (const Case& tc : cases) {
    auto out = Marshal(tc.data, Format(tc.format));
    // Must be fatal, since the next line dereferences the result.
    ASSERT_TRUE(out) << tc.what << ": " << out.error().text();
    EXPECT_EQ(*out, tc.want) << tc.what;
  }
}

TEST(Marshal, RoundTripsThroughUnmarshalInBothFormats) {
  for (const ExportData& doc : {fullDocument(), legacyDocument()}) {
    for (std::string_view f : {Format::JSON, Format::YAML}) {
      auto out = Marshal(doc, Format(f));
      CVX_ASSERT_OK(out);
      // The guess is made from the written text alone: JSON output begins with a brace and YAML
      // output with the "version" key.
      EXPECT_EQ(DetectFormat(*out), f);
      auto back = Unmarshal(*out, Format(f));
      ASSERT_TRUE(back) << f << " v" << doc.Version << ": " << back.error().text();
      // Comparing the records and not only the text also covers fields that reading might fill in
      // or lose.
      EXPECT_TRUE(sameDocument(*back, doc)) << f << " v" << doc.Version;
    }
  }
}

// Each text is a string that a careless YAML writer would leave plain and a reader would then take
// for something else, or drop.
TEST(Marshal, AwkwardTextsSurviveYAML) {
  ExportData d = legacyDocument();
  // The first rows would turn into booleans, null, numbers or a date. The others clash with
  // syntax: a mapping, a list item, a comment, an alias or an anchor, or they hold blanks, breaks
  // and quotes that plain text loses.
  const std::vector<std::string> texts = {"true", "No",          "~",        "null",      "0x1F",   "-12",   "1.5e3",
                                          ".inf", "2024-01-02",  " lead",    "a: b",      "- item", "#hash", "*star",
                                          "&amp", "line\nbreak", "quote\"s", "tab\there", "",       "é€"};
  // The schedules are replaced so that index i of the document read back belongs to texts[i].
  d.Schedules.clear();
  // The text travels as the schedule's id because an id may be empty, whereas the model id and the
  // cron expression are required.
  for (size_t i = 0; i < texts.size(); ++i) d.Schedules.push_back({texts[i], "m1", "* * * * *", false});
  auto out = Marshal(d, Format(Format::YAML));
  CVX_ASSERT_OK(out);
  auto back = Unmarshal(*out, Format(Format::YAML));
  CVX_ASSERT_OK(back) << "\n" << *out;
  // Fatal, because the loop below indexes the list read back by the positions in texts.
  ASSERT_EQ(back->Schedules.size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(back->Schedules[i].ID, texts[i]);
}

// A YAML document imports the value it holds: escapes decode to UTF-8, and what is read is written and read
// back unchanged.
TEST(Unmarshal, YAMLEscapesDecodeToUTF8AndControlCharactersAreRefused) {
  // Ends right after "id: ", so appending one quoted scalar and a newline completes the document.
  const std::string head =
      "version: 2\nschedules:\n    - model_id: m1\n      cron_expression: \"* * * * *\"\n      id: ";
  struct Case {
    std::string escaped, text;
  };
  // In YAML \_ is U+00A0, \N is U+0085, \L is U+2028 and \P is U+2029. The last text is built with
  // its length of 8 because it contains a NUL, at which a plain C string would end.
  const std::vector<Case> cases = {
      {R"("a\_b")", "a\u00A0b"},
      {R"("a\Nb")", "a\u0085b"},
      {R"("\_\N\L\P")", "\u00A0\u0085\u2028\u2029"},
      {R"("\xe9\u20ac")", "é€"},
      {R"("nul\0tab\t")", std::string("nul\0tab\t", 8)},
  };
  for (const Case& c : cases) {
    auto doc = Unmarshal(head + c.escaped + "\n", Format(Format::YAML));
    ASSERT_TRUE(doc) << c.escaped << ": " << doc.error().text();
    ASSERT_EQ(doc->Schedules.size(), 1u);
    EXPECT_EQ(doc->Schedules[0].ID, c.text) << c.escaped;
    // Writing the decoded value again checks the other direction: whatever form the writer picks
    // for these characters must read back as the same text.
    auto out = Marshal(*doc, Format(Format::YAML));
    CVX_ASSERT_OK(out);
    auto back = Unmarshal(*out, Format(Format::YAML));
    CVX_ASSERT_OK(back) << "\n" << *out;
    EXPECT_EQ(back->Schedules[0].ID, c.text) << *out;
  }

  // C0 controls other than tab, line feed and carriage return are not YAML.
  for (std::string raw : {std::string("version: 2\nx: a\0b\n", 16), std::string("version: 2\nx: \x01\n"),
                          std::string("version: 2\n\x1b")})
    EXPECT_NE(errorText(Unmarshal(raw, Format(Format::YAML))).find("is not allowed"), std::string::npos)
        << errorText(Unmarshal(raw, Format(Format::YAML)));
  // The length 16 takes the 11 bytes of the first line and then "x: a" with the NUL, so the NUL is
  // the last byte. It is the fifth character of the second line, hence column 5.
  EXPECT_EQ(errorText(Unmarshal(std::string("version: 2\nx: a\0b\n", 16), Format(Format::YAML))),
            "yaml structure: line 2, column 5: control character U+0000 is not allowed");
}

TEST(Marshal, VersionZeroIsWrittenAsTwoAndInvalidDocumentsAreNotWritten) {
  // Nothing is set, so besides the version, which is filled in as 2, the empty lists leave no keys
  // behind.
  ExportData d;
  auto out = Marshal(d, Format(Format::JSON));
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "{\n  \"version\": 2\n}");

  // Valid until the next line gives it a version 2 field.
  ExportData v1 = legacyDocument();
  v1.Models[0].ActiveSchemaID = "s9";  // not silently dropped from a version 1 document
  auto refused = Marshal(v1, Format(Format::YAML));
  // The message gives the position and the quoted name, unescaped, so the user can find the model
  // in the document.
  ASSERT_THAT(
      refused,
      ErrorText("model[0] \"Ventes <2024> & co\": legacy model contains fields introduced in export version 2"));

  // The document itself is valid, so only the format can be the reason for the refusal.
  auto badFormat = Marshal(fullDocument(), Format("xml"));
  ASSERT_THAT(badFormat, ErrorText("unsupported configuration format \"xml\""));
}

// The prefix of each message names the stage that refused the document: "structure", then
// "unmarshal", then "legacy contract", and no stage prefix for the checks on the finished records.
// Moving a check to another stage changes the text a user sees and breaks a case here.
TEST(Unmarshal, RefusesMalformedDocuments) {
  struct Case {
    const char* what;
    std::string_view format;
    std::string payload;
    // The full error text, compared for equality, including the path, line or offset it reports.
    std::string want;
  };
  // The list is empty, but the key is there. Version 1 is judged by the presence of a key and not
  // by its content, so this must be refused.
  const std::string v1ModelWithEmptyForeignKeys = R"({"version":1,"models":[{"id":"m","name":"M","foreign_keys":[]}]})";
  std::vector<Case> cases = {
      {"non-canonical key with its path", Format::JSON, R"({"version":2,"models":[{"Name":"x"}]})",
       "json structure: $.models[0]: unknown or non-canonical key \"Name\""},
      {"duplicate key", Format::JSON, R"({"version":2,"models":[{"name":"a","name":"b"}]})",
       "json structure: $.models[0]: duplicate key \"name\""},
      {"duplicate key written with an escape", Format::JSON, R"({"version":2,"vers\u0069on":2})",
       "json structure: $: duplicate key \"version\""},
      {"password key in json", Format::JSON, R"({"version":2,"connections":[{"name":"c","password":"secret"}]})",
       "json structure: $.connections[0]: unknown or non-canonical key \"password\""},
      {"password key in yaml", Format::YAML, "version: 2\nconnections:\n    -   name: c\n        password: secret\n",
       "yaml unmarshal: $[0].connections[0] (line 3): unknown field \"password\""},
      {"host inside a model", Format::JSON, R"({"version":2,"models":[{"name":"m","host":"h"}]})",
       "json unmarshal: $.models[0]: unknown field \"host\""},
      {"two values", Format::JSON, R"({"version":2} {"version":2})",
       "json structure: multiple values are not supported"},
      {"trailing characters", Format::JSON, R"({"version":2} x)",
       "json structure: trailing data: offset 14: invalid character \"x\" looking for beginning of value"},
      {"closing brace after the value", Format::JSON, R"({"version":2}})",
       "json structure: trailing data: offset 13: invalid character \"}\" after top-level value"},
      {"lone high surrogate escape", Format::JSON, R"({"version":2,"models":[{"name":"\ud83d"}]})",
       "json structure: unpaired high surrogate escape"},
      {"high surrogate then a non-surrogate", Format::JSON, R"({"version":2,"models":[{"name":"\ud83d\u0041"}]})",
       "json structure: unpaired high surrogate escape"},
      {"lone low surrogate escape", Format::JSON, R"({"version":2,"models":[{"name":"\uDE00x"}]})",
       "json structure: unpaired low surrogate escape"},
      {"short unicode escape", Format::JSON, R"({"version":2,"models":[{"name":"\u12"}]})",
       "json structure: invalid Unicode escape"},
      {"array not closed", Format::JSON, R"({"version":2,"models":[{"name":"m"} {}]})",
       "json structure: $.models: array is not closed"},
      {"object not closed", Format::JSON, R"({"version":2 "models":[]})", "json structure: $: object is not closed"},
      {"delimiter where a value belongs", Format::JSON, R"({"version":2,"models":[{"name":"m","tables":}]})",
       "json structure: $.models[0].tables: unexpected delimiter \"}\""},
      {"key that is not a string", Format::JSON, R"({"version":2, 3:4})",
       "json structure: $: object key is not a string"},
      {"wrong value type", Format::JSON, R"({"version":"2"})",
       "json unmarshal: $.version: expected an integer, found a string"},
      {"alias", Format::YAML, "version: &v 2\nmodels: *v\n", "yaml structure: $[0].models: aliases are not supported"},
      {"merge key before its value", Format::YAML, "version: 2\n<<: *undefined\n",
       "yaml structure: $[0]: merge keys are not supported"},
      {"tagged merge key", Format::YAML, "version: 2\n!!merge other: {}\n",
       "yaml structure: $[0]: merge keys are not supported"},
      {"yaml duplicate key", Format::YAML, "version: 2\nmodels: []\nmodels: []\n",
       "yaml structure: $[0]: duplicate key \"models\""},
      {"yaml non-scalar key", Format::YAML, "version: 2\n? [a]\n: 1\n",
       "yaml structure: $[0]: mapping key must be scalar"},
      {"second document", Format::YAML, "version: 2\n---\nversion: 2\n",
       "yaml structure: multiple documents are not supported"},
      {"quoted integer in yaml", Format::YAML, "version: \"2\"\n",
       "yaml unmarshal: $[0].version (line 1): expected an integer, found a quoted string"},
      {"json version 1 with foreign_keys []", Format::JSON, v1ModelWithEmptyForeignKeys,
       "json legacy contract: model[0] contains V2 field \"foreign_keys\""},
      {"yaml version 1 with foreign_keys []", Format::YAML,
       "version: 1\nmodels:\n    - id: m\n      name: M\n      foreign_keys: []\n",
       "yaml legacy contract: model[0] contains V2 field \"foreign_keys\""},
      {"json version 1 connection with null hfsql_mode", Format::JSON,
       R"({"version":1,"connections":[{"name":"c","sgbd_type":"mysql","hfsql_mode":null}]})",
       "json legacy contract: connection[0] contains V2 field \"hfsql_mode\""},
      {"no version", Format::JSON, R"({"models":[]})", "missing or invalid version field"},
      {"version 3", Format::YAML, "version: 3\n", "missing or invalid version field"},
      {"empty json payload", Format::JSON, "", "json structure: unexpected end of JSON input"},
      {"empty yaml payload", Format::YAML, "", "yaml structure: no YAML document found"},
      {"invalid UTF-8", Format::JSON, "{\"version\":2,\"models\":[{\"name\":\"\xff\"}]}",
       "configuration payload contains invalid UTF-8"},
      {"unknown format", "toml", "version = 2", "unsupported configuration format \"toml\""},
      {"connection validation", Format::JSON, R"({"version":2,"connections":[{"name":"c","sgbd_type":"mysql"}]})",
       "connection[0] \"c\": host is required"},
      {"model without name", Format::JSON, R"({"version":2,"models":[{"id":"m"}]})", "model[0]: name is required"},
      {"version 2 model without namespace", Format::JSON, R"({"version":2,"models":[{"id":"m","name":"M"}]})",
       "model[0] \"M\": destination namespace: destination namespace: invalid mode \"\""},
      {"schedule without cron", Format::YAML, "version: 2\nschedules:\n    - id: s\n      model_id: m\n",
       "schedule[0]: cron_expression is required"},
      {"schedule without model", Format::YAML,
       "version: 2\nschedules:\n    - id: s\n      cron_expression: '* * * * *'\n",
       "schedule[0]: model_id is required"},
  };
  for (const Case& tc : cases) {
    // A plain expectation, so one changed message does not hide the remaining cases.
    EXPECT_EQ(errorText(Unmarshal(tc.payload, Format(tc.format))), tc.want) << tc.what;
  }
}

// The counterpart of the refusals: input that comes close to a forbidden form but has to pass.
TEST(Unmarshal, AcceptsWhatTheRulesAllow) {
  struct Case {
    const char* what;
    std::string_view format;
    std::string payload;
  };
  std::vector<Case> cases = {
      {"escaped surrogate pair", Format::JSON,
       R"({"version":2,"models":[{"id":"m","name":"\ud83d\ude00","destination_namespace":{"mode":"default","create_policy":"require_existing","origin":"user"}}]})"},
      {"surrogate-looking text outside strings is not examined", Format::JSON, "{\"version\":2}\n\t "},
      {"escaped quote does not end a string", Format::JSON,
       R"({"version":2,"schedules":[{"id":"a\"\\ud800","model_id":"m","cron_expression":"* * * * *"}]})"},
      {"version 2 with foreign_keys []", Format::JSON,
       R"({"version":2,"models":[{"id":"m","name":"M","foreign_keys":[],"destination_namespace":{"mode":"default","create_policy":"require_existing","origin":"user"}}]})"},
      {"anchor without alias", Format::YAML, "version: &v 2\n"},
      {"flow style and comments", Format::YAML,
       "# exported\n{version: 2, schedules: [{id: s, model_id: m, cron_expression: '0 * * * *', enabled: true}]}\n"},
      {"explicit end of document", Format::YAML, "version: 2\n...\n"},
  };
  for (const Case& tc : cases) {
    auto r = Unmarshal(tc.payload, Format(tc.format));
    EXPECT_TRUE(r) << tc.what << ": " << errorText(r);
  }
}

TEST(Unmarshal, NestingBeyondTheBoundIsRefusedWithoutExhaustingTheStack) {
  // Far above the limit of 64, so a reader that recursed through the whole input before checking
  // would risk running out of stack.
  const size_t depth = 200000;
  std::string json = std::string(depth, '[') + std::string(depth, ']');
  // Only the start is compared, because the path after "$" depends on the depth at which the
  // reader stops.
  EXPECT_EQ(errorText(Unmarshal(json, Format(Format::JSON))).rfind("json structure: $", 0), 0u);
  EXPECT_NE(errorText(Unmarshal(json, Format(Format::JSON))).find("nesting deeper than 64 levels is not supported"),
            std::string::npos);

  // The same brackets are also a valid YAML flow sequence, so they exercise the bound in the YAML
  // reader.
  std::string yaml = std::string(depth, '[') + std::string(depth, ']');
  std::string got = errorText(Unmarshal(yaml, Format(Format::YAML)));
  EXPECT_EQ(got.rfind("yaml structure: $[0]", 0), 0u) << got;
  EXPECT_NE(got.find("nesting deeper than 64 levels is not supported"), std::string::npos) << got;

  // Block style nests by indentation and not by brackets, so it needs a check of its own.
  std::string yamlBlock = "version: 2\nmodels:\n";
  // Each dash is indented two columns further than the last, from 4 up to 142, which puts every
  // item inside the one before it. The 70 levels exceed the 64 allowed.
  for (int i = 0; i < 70; ++i) yamlBlock += std::string(4 + 2 * i, ' ') + "- \n";
  EXPECT_NE(errorText(Unmarshal(yamlBlock, Format(Format::YAML))).find("nesting deeper"), std::string::npos);
}

TEST(Unmarshal, LegacyModelsGetTheLegacyNamespaceAndHFSQLGetsItsDefaultMode) {
  // The model has no namespace. Version 1 accepts that, while the same omission in version 2 is
  // refused as an invalid mode.
  const std::string yaml =
      "version: 1\n"
      "models:\n"
      "    - id: m\n"
      "      name: M\n"
      "      source_connection_id: a\n"
      "      dest_connection_id: b\n";
  auto doc = Unmarshal(yaml, Format(Format::YAML));
  CVX_ASSERT_OK(doc);
  // The namespace is filled in by the conversion, which is why it takes the document's version as
  // well as the record.
  auto model = ModelFromExport(doc->Version, doc->Models[0]);
  CVX_ASSERT_OK(model);
  EXPECT_EQ(model->DestinationNamespace.Mode, "default");
  EXPECT_EQ(model->DestinationNamespace.Name, "");
  EXPECT_EQ(model->DestinationNamespace.CreatePolicy, "require_existing");
  // The origin records that the namespace was supplied for an old document and not chosen by a
  // user, whose origin would be "user".
  EXPECT_EQ(model->DestinationNamespace.Origin, "legacy_migration");

  // The connection gives neither a mode nor an id, and both omissions are accepted.
  auto hf = Unmarshal(R"({"version":2,"connections":[{"name":"h","sgbd_type":"hfsql","host":"srv","username":"u"}]})",
                      Format(Format::JSON));
  CVX_ASSERT_OK(hf);
  auto conn = ConnectionFromExport(2, hf->Connections[0]);
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->HFSQLMode, "client_server");
  // A document has no key for a password, so an imported connection starts without one and it has
  // to be entered afterwards.
  EXPECT_EQ(conn->Password, "");
  EXPECT_EQ(conn->ID, "");
}

TEST(Conversions, ModelForeignKeysAreCheckedAndVersionsOutsideOneAndTwoRefused) {
  // A copy, so that pointing the key at a table the model does not list leaves the shared sample
  // untouched.
  ExportModel m = fullDocument().Models[0];
  (*m.ForeignKeys)[0].TableName = "ABSENT";
  auto bad = ModelFromExport(2, m);
  ASSERT_THAT(bad, HasErrorText(StartsWith("foreign keys: ")));

  // The conversions check the version themselves, since a caller can hand them a record that did
  // not come from Unmarshal.
  EXPECT_THAT(ModelFromExport(3, fullDocument().Models[0]), ErrorText("unsupported export version 3"));
  // Marshal turns a version of 0 into 2, but the conversions do not: 0 is refused here.
  EXPECT_THAT(ConnectionFromExport(0, fullDocument().Connections[1]), ErrorText("unsupported export version 0"));
  // This connection is the HFSQL one, whose mode and paths do not exist in version 1; the
  // PostgreSQL one above has no such fields.
  EXPECT_THAT(ConnectionFromExport(1, fullDocument().Connections[0]),
              ErrorText("legacy export contains fields introduced in export version 2"));
}

TEST(Conversions, ToExportCopiesNoSecretsAndRoundTripsTheModel) {
  domain::Connection c;
  c.ID = "c";
  c.Name = "n";
  c.SGBDType = "mysql";
  c.Host = "h";
  c.Port = 3306;
  c.Username = "u";
  // Both secrets begin with "sealed", which occurs nowhere else in the record, so one search of
  // the output below finds either of them.
  c.Password = "sealed-password";
  c.HFSQLPassword = "sealed-hf";
  c.Revision = 7;
  ExportConnection e = ConnectionToExport(c);
  EXPECT_EQ(e.Name, "n");
  EXPECT_EQ(e.Port, 3306);
  // The members are version, models, connections and schedules. Writing the record out checks the
  // text a user would receive and not just the fields of the record.
  auto written = Marshal(ExportData{2, {}, {e}, {}}, Format(Format::JSON));
  ASSERT_TRUE(written);
  EXPECT_EQ(written->find("sealed"), std::string::npos);

  auto model = ModelFromExport(2, fullDocument().Models[0]);
  CVX_ASSERT_OK(model);
  (*model->Tables)[0].HFSQLPassword = "table-secret";
  // The table password set just above has no counterpart in the export, so the equality below also
  // shows that it left no trace.
  ExportData again{2, {ModelToExport(*model)}, {}, {}};
  ExportData original{2, {fullDocument().Models[0]}, {}, {}};
  // Import followed by export must give back the same model, or exporting again would change a
  // configuration nobody edited.
  EXPECT_TRUE(sameDocument(again, original));

  domain::TransferModel plain = *model;
  // The domain model has a plain list, so "none" is an empty list there; it must become an absent
  // value, which omits the key, and not [].
  plain.ForeignKeys.clear();
  EXPECT_FALSE(ModelToExport(plain).ForeignKeys.has_value());

  domain::Schedule s;
  s.ID = "s";
  s.ModelID = "m";
  s.CronExpression = "* * * * *";
  s.Enabled = true;
  ExportSchedule es = ScheduleToExport(s);
  EXPECT_EQ(es.ID, "s");
  EXPECT_EQ(es.ModelID, "m");
  EXPECT_EQ(es.CronExpression, "* * * * *");
  EXPECT_TRUE(es.Enabled);
}

// The first character that is not white space decides: a brace or a bracket means JSON, and the
// others tried here, like empty text, mean YAML. The answer is only a guess, and Unmarshal still
// checks the content.
TEST(DetectFormat, GuessesFromTheFirstCharacter) {
  EXPECT_EQ(DetectFormat(" \n\t{\"version\":2}"), Format::JSON);
  EXPECT_EQ(DetectFormat("[1]"), Format::JSON);
  EXPECT_EQ(DetectFormat("\u00a0{}"), Format::JSON);  // Unicode white space is trimmed too
  EXPECT_EQ(DetectFormat("version: 2"), Format::YAML);
  EXPECT_EQ(DetectFormat(""), Format::YAML);
}

// Ties the key list to the records, so that a field added to one and forgotten in the other is
// noticed.
TEST(CanonicalKeys, AreExactlyTheRecordsKeys) {
  std::set<std::string> fromRecords;
  // Gathers the keys of one record from a default value, since only the names matter. A set is
  // used because records share keys such as "id" and "name".
  auto collect = [&](const auto& record) {
    detail::visitFields([&](const char* key, const auto&, unsigned) { fromRecords.insert(key); }, record);
  };
  // Every record type of the document has to be listed here; a new one left out would make the
  // sets differ.
  collect(ExportData{});
  collect(ExportModel{});
  collect(ExportDestinationNamespace{});
  collect(ExportModelTable{});
  collect(ExportModelForeignKey{});
  collect(ExportConnection{});
  collect(ExportSchedule{});
  // Counting each key once, the document adds 4, the model 10, the namespace 3, the table 4, the
  // foreign key 4, the connection 12 and the schedule 3, which makes 40. Adding a field with a new
  // key means raising this number.
  EXPECT_EQ(fromRecords.size(), 40u);
  EXPECT_EQ(std::set<std::string>(canonicalExportKeys().begin(), canonicalExportKeys().end()), fromRecords);
}

}  // namespace
}  // namespace cvx::configexport
