// The model endpoints: create and update checks and normalisation, the foreign-key check against the live
// source, duplicate names, delete refusals and table passwords.
#include <gtest/gtest.h>

#include "api/models_fixture.hpp"
#include "base/format.hpp"
#include "driver/engines/servers.hpp"
#include "support/matchers.hpp"

namespace cvx::api::testing {
namespace {

using H = ModelHandler;

// Neon and Supabase share the PostgreSQL dialect. The lookup respects case, so "Postgresql" is
// refused, and HFSQL has no dialect as a destination.
TEST(ModelDestinationDialect, MapsEngineTypesExactly) {
  struct Case {
    std::string type, dialect, error;
  } cases[] = {
      {"postgresql", "postgresql", ""},
      {"neon", "postgresql", ""},
      {"supabase", "postgresql", ""},
      {"mariadb", "mariadb", ""},
      {"sqlserver", "sqlserver", ""},
      {"sqlite", "sqlite", ""},
      {"Postgresql", "", "unsupported destination driver \"Postgresql\""},
      {"hfsql", "", "unsupported destination driver \"hfsql\""},
  };
  for (const auto& c : cases) {
    auto d = modelDestinationDialect(c.type);
    if (c.error.empty()) {
      // The fallback text makes a failed lookup show up as a plain mismatch in the output.
      EXPECT_EQ(d.value_or("<error>"), c.dialect) << c.type;
    } else {
      ASSERT_FALSE(d) << c.type;
      EXPECT_THAT(d, ErrorText(c.error));
    }
  }
}

// The first row is the one that parses. It also shows that "origin" is a known key, while "Mode"
// is not, because key names respect case. A repeated key is an error even though JSON parsers
// often accept it.
TEST(DestinationNamespaceParser, ReadsOneObjectOfTextMembers) {
  struct Case {
    std::string data, error;
  } cases[] = {
      {R"({"mode":"explicit","name":"staging","create_policy":"create_if_missing","origin":"x"})", ""},
      {"null", "destination_namespace must be an object"},
      {R"(["mode"])", "destination_namespace must be an object"},
      {R"({"Mode":"default"})", "destination_namespace: unknown field \"Mode\""},
      {R"({"mode":"default","mode":"explicit"})", "destination_namespace: duplicate field \"mode\""},
      {R"({"name":5})", "destination_namespace: field \"name\" must be a string"},
      {R"({"name":{"a":"b"}})", "destination_namespace: field \"name\" must be a string"},
      {R"({} {})", "destination_namespace must contain exactly one object, found trailing {"},
  };
  for (const auto& c : cases) {
    // A new object for each row, so provided cannot carry over from the row before.
    optionalDestinationNamespaceRequest ns;
    auto r = ns.UnmarshalJSON(c.data);
    if (c.error.empty()) {
      CVX_ASSERT_OK(r);
      EXPECT_TRUE(ns.provided);
      EXPECT_EQ(ns.value.Mode, "explicit");
      EXPECT_EQ(ns.value.Name, "staging");
      EXPECT_EQ(ns.value.CreatePolicy, "create_if_missing");
    } else {
      ASSERT_THAT(r, ErrorText(c.error)) << c.data;
      // After an error the value must still count as not given.
      EXPECT_FALSE(ns.provided);
    }
  }
}

// In a table with keys, a parent column must be the primary key or stand alone in a unique index.
// In a table without them, any existing column will do. Names are compared without regard to case.
TEST(ForeignKeyParentReference, AcceptsKeysAndColumnsOfKeylessTables) {
  auto col = [](std::string name, bool pk = false) { return driver::ColumnInfo{.Name = name, .IsPrimaryKey = pk}; };
  auto idx = [](std::vector<std::string> cols, bool unique) {
    return driver::IndexInfo{.Name = "i", .Columns = cols, .IsUnique = unique};
  };
  // One column for each rule: ID is the primary key, code has its own unique index (spelled "Code"
  // there), and a and b are unique only as a pair.
  driver::TableSchema keyed{.Name = "p",
                            .Columns = std::vector{col("ID", true), col("code"), col("a"), col("b")},
                            .Indexes = std::vector{idx({"Code"}, true), idx({"a", "b"}, true), idx({"b"}, false)}};
  // A plain index does not make a key, so this table still counts as keyless.
  driver::TableSchema keyless{.Name = "k", .Columns = std::vector{col("x")}, .Indexes = std::vector{idx({"x"}, false)}};
  EXPECT_TRUE(isForeignKeyParentReference(keyed, "id"));
  EXPECT_TRUE(isForeignKeyParentReference(keyed, "CODE"));
  EXPECT_FALSE(isForeignKeyParentReference(keyed, "a"));  // part of a two-column unique index
  EXPECT_FALSE(isForeignKeyParentReference(keyed, "b"));  // its own index is not unique
  EXPECT_TRUE(isForeignKeyParentReference(keyless, "X"));
  EXPECT_FALSE(isForeignKeyParentReference(keyless, "y"));
}

// Create and update answers for one body each: the status and either the whole body or a stored field.
TEST_F(ModelAPI, CreateChecksAndNormalisesTheRequest) {
  // Numbers are adjusted, not refused: concurrency is held to 1 to 4, so -3 gives 1 and 9 gives 4,
  // and batch size 0 becomes 10000. A missing namespace is filled with defaults. The origin is set
  // to "user" even when the request sends "legacy_migration". An explicit name keeps its outer
  // blanks, but one made only of blanks is refused.
  struct Case {
    std::string what;
    Json extra;
    int status;
    std::string body;   // the whole answer, for failures
    std::string field;  // a JSON pointer into a 201 answer
    // Compared only for rows that expect 201; failure rows leave it null.
    Json expected;
  } cases[] = {
      {"concurrency 0", {{"max_concurrency", 0}}, 201, "", "/max_concurrency", 1},
      {"concurrency -3", {{"max_concurrency", -3}}, 201, "", "/max_concurrency", 1},
      {"concurrency 9", {{"max_concurrency", 9}}, 201, "", "/max_concurrency", 4},
      {"concurrency 4", {{"max_concurrency", 4}}, 201, "", "/max_concurrency", 4},
      {"batch 0", {{"batch_size", 0}}, 201, "", "/batch_size", 10000},
      {"no namespace",
       {},
       201,
       "",
       "/destination_namespace",
       Json::parse(R"({"mode":"default","create_policy":"require_existing","origin":"user"})")},
      {"origin only",
       {{"destination_namespace", {{"origin", "legacy_migration"}}}},
       201,
       "",
       "/destination_namespace",
       Json::parse(R"({"mode":"default","create_policy":"require_existing","origin":"user"})")},
      {"explicit",
       {{"destination_namespace",
         {{"mode", "explicit"}, {"name", " staging "}, {"create_policy", "require_existing"}}}},
       201,
       "",
       "/destination_namespace",
       Json::parse(R"({"mode":"explicit","name":" staging ","create_policy":"require_existing","origin":"user"})")},
      {"namespace null",
       {{"destination_namespace", nullptr}},
       400,
       R"({"error":"invalid request body: destination_namespace must be an object"})",
       "",
       nullptr},
      {"wrong case",
       {{"destination_namespace", {{"Mode", "default"}}}},
       400,
       R"({"error":"invalid request body: destination_namespace: unknown field \"Mode\""})",
       "",
       nullptr},
      {"number name",
       {{"destination_namespace", {{"name", 5}}}},
       400,
       R"({"error":"invalid request body: destination_namespace: field \"name\" must be a string"})",
       "",
       nullptr},
      {"blank explicit name",
       {{"destination_namespace", {{"mode", "explicit"}, {"name", "  "}}}},
       400,
       R"({"error":"destination_namespace: destination namespace: explicit mode requires a name"})",
       "",
       nullptr},
      {"no name", {{"name", ""}}, 400, R"({"error":"name is required"})", "", nullptr},
      {"no destination",
       {{"dest_connection_id", ""}},
       400,
       R"({"error":"dest_connection_id is required"})",
       "",
       nullptr},
      {"same connection",
       {{"dest_connection_id", "SRC"}},
       400,
       R"({"error":"source and destination connections must be different"})",
       "",
       nullptr},
      {"unknown destination",
       {{"dest_connection_id", "nope"}},
       400,
       R"({"error":"destination connection not found"})",
       "",
       nullptr},
      {"HFSQL destination",
       {{"dest_connection_id", "HF"}},
       422,
       R"({"code":"TARGET_SGBD_UNSUPPORTED","message":"target SGBD unsupported: HFSQL can only be used as a source connection"})",
       "",
       nullptr},
  };
  // Numbers the model names, so no row can fail because an earlier one took its name.
  int n = 0;
  for (auto& c : cases) {
    // SRC and HF in the rows are replaced by the ids that SetUp stored. contains() is asked first
    // because operator[] on a changeable object would add the missing key as null and so alter the
    // request.
    if (c.extra.contains("dest_connection_id") && c.extra["dest_connection_id"] == "SRC")
      c.extra["dest_connection_id"] = sqliteSource;
    if (c.extra.contains("dest_connection_id") && c.extra["dest_connection_id"] == "HF")
      c.extra["dest_connection_id"] = hfsqlDest;
    auto r = call(&H::Create, "", createBody("Modèle " + std::to_string(++n), c.extra).dump());
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    // Eight rows expect 201: five on numbers and three on namespaces. That is the row count
    // checked in the store after the loop.
    if (c.status == 201) {
      EXPECT_EQ(bodyOf(r)[Json::json_pointer(c.field)], c.expected) << c.what << ": " << r.body;
    } else {
      // The server ends its JSON answers with a line break, which the rows leave out.
      EXPECT_EQ(r.body, c.body + "\n") << c.what;
    }
  }
  // The failures stored nothing.
  EXPECT_EQ(count("SELECT COUNT(*) FROM transfer_models"), 8);
}

// The bodies are sent as raw text because a Json value could hold neither a repeated key nor text
// after its end.
TEST_F(ModelAPI, CreateReadsTheBodyPlainly) {
  struct Case {
    std::string what, body;
    int status;
  } cases[] = {
      {"namespace key twice", R"({"name":"a","destination_namespace":{"mode":"default","mode":"default"}})", 400},
      {"namespace trailing inside", R"({"name":"a","destination_namespace":{"mode":"default"} x})", 400},
      {"empty body", "", 400},
      {"a list", "[]", 400},
      {"a text name", R"({"name":7})", 400},
      {"null body", "null", 400},  // read as an empty request: the name is missing
  };
  for (const auto& c : cases) {
    auto r = call(&H::Create, "", c.body);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
  }
  // The text shows that null gets past parsing and stops only at the check of the name.
  EXPECT_EQ(call(&H::Create, "", "null").body, "{\"error\":\"name is required\"}\n");
  // Unknown keys are ignored and what follows the first value is never read.
  auto r = call(&H::Create, "", createBody("Suivi", {{"colour", "blue"}}).dump() + " {garbage");
  // Neither the unknown "colour" nor the broken text after the object stops the creation.
  EXPECT_EQ(r.status, 201) << r.body;
}

TEST_F(ModelAPI, UpdateKeepsOrReplacesTheNamespaceAndSetsTheActiveSchema) {
  // A batch size other than 0, so that the later change to 0 can be seen.
  std::string id = create("Ventes", {{"batch_size", 500}});
  // Written straight into the store, because the create endpoint sets the origin to "user"
  // whatever the request says.
  exec(
      cvx::sprintf("UPDATE transfer_models SET destination_namespace_json = "
                   "'{\"mode\":\"default\",\"create_policy\":\"require_existing\",\"origin\":\"legacy_migration\"}'"
                   " WHERE id = '%s'",
                   id));
  // Stored before it is made active, since an unknown schema id is answered with 500, as shown
  // further down.
  domain::TransferSchema schema{.ModelID = id, .Name = "Base"};
  ASSERT_TRUE(schemas->Create(ctx, schema));
  ASSERT_EQ(call(&H::SetActiveSchema, id, R"({"schema_id":")" + schema.ID + "\"}").body,
            R"({"active_schema_id":")" + schema.ID + "\",\"status\":\"updated\"}\n");
  // Reads the column itself, so the check does not rest on the endpoint's answer alone.
  EXPECT_EQ(text("SELECT active_schema_id FROM transfer_models WHERE id = '" + id + "'"), schema.ID);

  // Without the namespace key and without an active schema: the stored origin stays, the schema is cleared.
  auto r = call(&H::Update, id, createBody("Ventes", {{"batch_size", 0}}).dump());
  ASSERT_EQ(r.status, 200) << r.body;
  Json m = bodyOf(r);
  EXPECT_EQ(m["destination_namespace"]["origin"], "legacy_migration");
  EXPECT_FALSE(m.contains("active_schema_id")) << r.body;
  // Unlike create, which turns 0 into 10000, update keeps the 0.
  EXPECT_EQ(m["batch_size"], 0);
  // Fits a creation at version 1 and one step each for the schema change and this update; the SQL
  // statement in between does not count.
  EXPECT_EQ(m["version"], 3);

  // The rows run in turn on the same model, so each successful one changes what the next starts
  // from. An unknown active schema gives the "model not found" text although the model exists.
  struct Case {
    std::string what;
    Json extra;
    int status;
    std::string body;
  } cases[] = {
      {"unknown active schema", {{"active_schema_id", "nope"}}, 404, R"({"error":"model not found"})"},
      {"concurrency clamp", {{"max_concurrency", 12}}, 200, ""},
      {"namespace given",
       {{"destination_namespace", {{"mode", "explicit"}, {"name", "staging"}, {"create_policy", "create_if_missing"}}}},
       200,
       ""},
  };
  for (const auto& c : cases) {
    r = call(&H::Update, id, createBody("Ventes", c.extra).dump());
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body + "\n") << c.what;
    }
  }
  m = bodyOf(call(&H::Get, id));
  // The value of the last row, which sent createBody's own 2 and so replaced what the clamp row
  // had stored.
  EXPECT_EQ(m["max_concurrency"], 2);
  // Giving a namespace replaces the stored one as a whole, so the origin changes from
  // "legacy_migration" to "user".
  EXPECT_EQ(m["destination_namespace"],
            Json::parse(R"({"mode":"explicit","name":"staging","create_policy":"create_if_missing","origin":"user"})"));

  EXPECT_EQ(call(&H::Update, "missing", createBody("Autre").dump()).body, "{\"error\":\"model not found\"}\n");
  // The body is broken JSON, yet the answer is about the id: the id is checked before the body is
  // read.
  EXPECT_EQ(direct(&H::Update, "", "{").body, "{\"error\":\"model id is required\"}\n");
  r = call(&H::SetActiveSchema, id, R"({"schema_id":"nope"})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "{\"error\":\"failed to set active schema\"}\n");
  // The id stands in quotes because CaptureHandler writes values as JSON.
  EXPECT_TRUE(logs->has("ERROR failed to set active schema id=\"" + id + "\"")) << logs->all();
  // The parser's own message is passed on to the client, so this text depends on the wording of
  // the JSON library.
  EXPECT_EQ(call(&H::SetActiveSchema, id, "[").body,
            "{\"error\":\"invalid request body: invalid JSON: parse error at line 1, column 2: syntax error while "
            "parsing value - unexpected end of input; expected '[', '{', or a literal\"}\n");
  // The body names no schema, but the missing model decides the answer.
  EXPECT_EQ(call(&H::SetActiveSchema, "missing", "{}").status, 404);
}

TEST_F(ModelAPI, ReadsListAndHistory) {
  // An empty store gives an empty list, not null.
  EXPECT_EQ(call(&H::List).body, "[]\n");
  EXPECT_EQ(call(&H::Get, "missing").body, "{\"error\":\"model not found\"}\n");
  std::string id = create("Ventes");
  Json list = bodyOf(call(&H::List));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], id);
  // A page size of 0 falls back to 20, while page 3 is kept as asked even though there are no
  // jobs.
  EXPECT_EQ(call(&H::History, id, "", "page=3&pageSize=0").body,
            R"({"page":3,"page_size":20,"total":0,"model_id":")" + id + "\",\"jobs\":[]}\n");
  EXPECT_EQ(call(&H::History, "missing").status, 404);
  EXPECT_EQ(direct(&H::Delete, "").body, "{\"error\":\"model id is required\"}\n");
}

TEST_F(ModelAPI, DuplicateMovesToTheNextFreeName) {
  std::string id = create("Ventes");
  // Takes the first name the copy would get, so the search has to move on to "(copie 2)".
  create("Ventes (copie)");
  auto r = call(&H::Duplicate, id);
  ASSERT_EQ(r.status, 201) << r.body;
  Json copy = bodyOf(r);
  EXPECT_EQ(copy["name"], "Ventes (copie 2)");
  EXPECT_NE(copy["id"], id);
  // The copy starts its own count of versions.
  EXPECT_EQ(copy["version"], 1);
  EXPECT_EQ(copy["tables"][0]["table_name"], "seed");

  std::string other = create("Achats");
  create("Achats (copie)");
  // Together with "Achats (copie)" this uses up every name to number 50, where the search ends.
  // The conflict below therefore names the last one tried.
  for (int n = 2; n <= 50; ++n) create(cvx::sprintf("Achats (copie %d)", n));
  r = call(&H::Duplicate, other);
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body,
            "{\"error\":\"Un modèle nommé « Achats (copie 50) » existe déjà : choisissez un autre nom.\","
            "\"code\":\"NAME_ALREADY_USED\"}\n");
  EXPECT_EQ(call(&H::Duplicate, "missing").status, 404);

  // A model whose destination has become unusable is not copied.
  exec("UPDATE connections SET sgbd_type = 'hfsql' WHERE id = '" + pgDest + "'");
  // Done last because the change hits the destination shared by all models here, and the copies
  // above would be refused as well. The status is the one create gives for an HFSQL destination.
  EXPECT_EQ(call(&H::Duplicate, id).status, 422);
}

TEST_F(ModelAPI, DeleteRefusesAModelWithActiveJobs) {
  std::string busy = create("Occupé");
  std::string idle = create("Libre");
  // One model has a running job, the other only a finished one. The finished job also gets an
  // outbox row, to see whether it goes with its model.
  addJob("j-run", busy, "running");
  addJob("j-done", idle, "completed");
  addOutbox("j-done");

  auto r = call(&H::Delete, busy);
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body,
            "{\"code\":\"MODEL_HAS_ACTIVE_JOBS\",\"error\":\"Ce modèle a des transferts en attente ou en cours : "
            "attendez leur fin ou annulez-les avant de le supprimer.\"}\n");
  // A refused delete must leave the model in place.
  EXPECT_EQ(count("SELECT COUNT(*) FROM transfer_models WHERE id = '" + busy + "'"), 1);

  r = call(&H::Delete, idle);
  EXPECT_EQ(r.body, "{\"status\":\"deleted\"}\n");
  // Deleting the model also removes its finished jobs and their outbox rows.
  EXPECT_EQ(count("SELECT COUNT(*) FROM transfer_jobs WHERE model_id = '" + idle + "'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM job_dispatch_outbox WHERE job_id = 'j-done'"), 0);
  // The second delete finds nothing and says so instead of reporting success again.
  EXPECT_EQ(call(&H::Delete, idle).body, "{\"error\":\"model not found\"}\n");
}

TEST_F(ModelAPI, TablePasswordsStayInTheStore) {
  Json tables = Json::array({{{"table_name", "seed"}, {"hfsql_password", "s3cret"}}});
  auto r = call(&H::Create, "", createBody("Secret", {{"tables", tables}}).dump());
  ASSERT_EQ(r.status, 201) << r.body;
  // Neither the password nor even its key may appear in an answer.
  EXPECT_EQ(r.body.find("s3cret"), std::string::npos) << r.body;
  EXPECT_EQ(r.body.find("hfsql_password"), std::string::npos) << r.body;
  std::string id = bodyOf(r)["id"];
  // Read from the table, since no endpoint shows it. The check covers the form of the sealed
  // value, not whether it can be opened again.
  std::string sealed = text("SELECT hfsql_password FROM model_tables WHERE model_id = '" + id + "'");
  EXPECT_TRUE(sealing::hasSealedShape(sealed)) << sealed;

  // An update without the password keeps the sealed value.
  r = call(&H::Update, id, createBody("Secret").dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body.find("hfsql_password"), std::string::npos) << r.body;
  // The very same sealed text: the stored value is carried over when the request leaves the
  // password out.
  EXPECT_EQ(text("SELECT hfsql_password FROM model_tables WHERE model_id = '" + id + "'"), sealed);

  // List takes no id; call() ignores it for that route.
  for (Op op : {&H::Get, &H::List}) EXPECT_EQ(call(op, id).body.find("hfsql_password"), std::string::npos);
  r = call(&H::Duplicate, id);
  ASSERT_EQ(r.status, 201) << r.body;
  std::string copy = bodyOf(r)["id"];
  // A copy does not inherit the password. COALESCE lets both NULL and an empty text pass.
  EXPECT_EQ(text("SELECT COALESCE(hfsql_password, '') FROM model_tables WHERE model_id = '" + copy + "'"), "");
}

// The declared foreign keys against a live SQLite source.
TEST_F(ModelAPI, ForeignKeysAreCheckedAgainstTheSourceSchema) {
  // parent has no primary key, but its unique indexes are enough to take it out of the keyless
  // rule. loose has neither, so any of its columns may be referenced.
  sqliteExec(dir + "/source.sqlite",
             "CREATE TABLE parent(a INTEGER, b INTEGER, code TEXT, UNIQUE(a, b));"
             "CREATE UNIQUE INDEX parent_code ON parent(code);"
             "CREATE TABLE loose(x INTEGER, y INTEGER);"
             "CREATE TABLE child(id INTEGER PRIMARY KEY, pa INTEGER, lx INTEGER);");
  Json tables = Json::array({{{"table_name", "parent"}}, {{"table_name", "loose"}}, {{"table_name", "child"}}});
  // Returns the extra members for createBody(): one single-column key from child, with the three
  // tables in place of seed.
  auto fk = [&](std::string childCol, std::string parent, std::string parentCol) {
    return Json{{"foreign_keys", Json::array({{{"table_name", "child"},
                                               {"columns", {childCol}},
                                               {"referenced_table", parent},
                                               {"referenced_columns", {parentCol}},
                                               {"relation_type", "many_to_one"}}})},
                {"tables", tables}};
  };
  // Columns are found without regard to case, as "CODE" and "LX" show, while error texts repeat
  // the spelling of the request.
  struct Case {
    std::string what;
    Json extra;
    int status;
    std::string error;
  } cases[] = {
      {"half of a two-column unique index", fk("pa", "parent", "A"), 400,
       "foreign key parent column \"A\" must be a primary key or unique column"},
      {"single-column unique index", fk("pa", "parent", "CODE"), 201, ""},
      {"keyless parent", fk("LX", "loose", "y"), 201, ""},
      {"missing child column", fk("nope", "loose", "x"), 400,
       "foreign key child column \"nope\" does not exist in source table \"child\""},
      {"missing parent column", fk("lx", "loose", "z"), 400,
       "foreign key parent column \"z\" does not exist in source table \"loose\""},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto r = call(&H::Create, "", createBody("FK " + std::to_string(++n), c.extra).dump());
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    if (!c.error.empty()) {
      EXPECT_EQ(bodyOf(r)["error"], c.error) << c.what;
    }
  }

  // An unreachable source answers with the driver's own text.
  std::string down = connection("Hors ligne", "mariadb", "db", "127.0.0.1", 1);
  // The same key is accepted with the SQLite source first, so the refusal that follows can come
  // only from the unreachable one.
  auto r = call(&H::Create, "", createBody("FK down", fk("pa", "parent", "code")).dump());
  ASSERT_EQ(r.status, 201);
  Json body = createBody("FK down 2", fk("pa", "parent", "code"));
  body["source_connection_id"] = down;
  r = call(&H::Create, "", body.dump());
  EXPECT_EQ(r.status, 400);
  std::string error = bodyOf(r)["error"];
  // What follows the prefix comes from the driver and can vary, so only its presence is checked.
  EXPECT_TRUE(error.starts_with("failed to connect to source schema: ")) << error;
  EXPECT_GT(error.size(), std::string("failed to connect to source schema: ").size());
}

TEST_F(ModelAPI, ForeignKeysAreCheckedAgainstAMariaDBSource) {
  cvx::testing::ServerUrl server;
  CVX_NEED_SERVER("CVX_TEST_MARIADB", server);
  // The same cases as for SQLite on a real server: a and b are unique only as a pair, code on its
  // own.
  cvx::testing::ScratchDb* db = cvx::testing::create_fixture(
      "CVX_TEST_MARIADB", "mariadb",
      {"CREATE TABLE parent (a int, b int, code varchar(10), UNIQUE KEY ab (a, b), UNIQUE KEY c (code))",
       "CREATE TABLE child (id int PRIMARY KEY, pa int)"});
  ASSERT_NE(db, nullptr);
  // The model needs a saved connection, so the address and login of the scratch database are
  // copied into one.
  auto cfg = db->config("mariadb");
  domain::Connection c{.Name = "MariaDB",
                       .SGBDType = domain::SGBDType("mariadb"),
                       .Host = cfg.Host,
                       .Port = cfg.Port,
                       .Username = cfg.Username,
                       .Password = cfg.Password,
                       .DatabaseName = cfg.Database};
  auto saved = connRepo->Create(ctx, c);
  CVX_ASSERT_OK(saved);
  Json body = createBody("Maria", {{"source_connection_id", saved->ID},
                                   {"tables", Json::array({{{"table_name", "parent"}}, {{"table_name", "child"}}})}});
  // Sets the foreign key anew in the shared body on each call, so both requests carry the same
  // model name.
  auto withParent = [&](std::string col) {
    body["foreign_keys"] = Json::array({{{"table_name", "child"},
                                         {"columns", {"pa"}},
                                         {"referenced_table", "parent"},
                                         {"referenced_columns", {col}},
                                         {"relation_type", "many_to_one"}}});
    return call(&H::Create, "", body.dump());
  };
  // The refused request goes first: it stores nothing, so the name is still free for the accepted
  // one.
  auto refused = withParent("b");
  auto accepted = withParent("code");
  // Dropped before the answers are compared; both are already held in local variables and need the
  // server no more.
  cvx::testing::drop_fixture(db);
  EXPECT_EQ(refused.body,
            "{\"error\":\"foreign key parent column \\\"b\\\" must be a primary key or unique column\"}\n");
  EXPECT_EQ(accepted.status, 201) << accepted.body;
}

}  // namespace
}  // namespace cvx::api::testing
