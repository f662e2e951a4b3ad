// JSON forms of the domain records: exact texts, key order, omitted-when-empty and null-for-absent rules.
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "domain/domain.hpp"
#include "support/matchers.hpp"

namespace cvx::domain {
namespace {

// Fixes the JSON text of the domain records down to the character, so that a moved, added or
// dropped key shows up as a different text. A record is either built in memory and dumped against
// a literal, or read from a literal with from_json and dumped again, which also shows that reading
// loses nothing. The last tests leave JSON for the string-backed types, the namespace defaults and
// the name-taken errors. Timestamps are built by this helper, which dereferences the parse result
// unchecked, so its text must be valid RFC 3339.
Instant at(const char* text) { return *parse_rfc3339(text); }

// Reads text as record T and writes it back: the text must come out unchanged.
template <class T>
void expect_round_trip(const std::string& text) {
  // The text has to be in the exact form the writer produces: keys in its order, no spaces, and no
  // key that it would leave out. Otherwise the comparison fails even when the record was read
  // correctly.
  auto parsed = json::parse(text);
  CVX_ASSERT_OK(parsed);
  auto record = T::from_json(*parsed);
  CVX_ASSERT_OK(record);
  // A key that from_json ignores or misreads is missing or changed in the new text, so this one
  // comparison covers both directions.
  EXPECT_EQ(json::dump(record->to_json()), text);
}

// Port, password, database name and the HFSQL fields are unset and must not appear, while the
// pool, timeout and revision numbers are written even at 0.
TEST(ConnectionJson, LeavesOutEmptyOptionalFieldsButAlwaysWritesCounters) {
  Connection c;
  c.ID = "c1";
  c.Name = "Prod";
  c.SGBDType = SGBDType::MySQL;
  c.Host = "db";
  c.Username = "u";
  // The fraction is written without trailing zeros, as .5, and is absent for a whole second, as in
  // the update time below.
  c.CreatedAt = at("2024-05-01T10:20:30.5Z");
  c.UpdatedAt = at("2024-05-01T10:20:30Z");
  EXPECT_EQ(json::dump(c.to_json()),
            R"({"id":"c1","name":"Prod","sgbd_type":"mysql","host":"db","username":"u","pool_max_idle":0,)"
            R"("pool_max_open":0,"pool_max_lifetime_sec":0,"timeout_sec":0,"revision":0,)"
            R"("created_at":"2024-05-01T10:20:30.5Z","updated_at":"2024-05-01T10:20:30Z"})");
}

TEST(ConnectionJson, FullRecordRoundTrips) {
  // Every optional key is filled here, so this text also fixes where the keys left out above
  // belong. The creation time has nine decimals, which would be cut if times were kept in
  // milliseconds or microseconds.
  const std::string full =
      R"({"id":"c2","name":"HF","sgbd_type":"hfsql","host":"srv","port":4900,"username":"admin","password":"pw",)"
      R"("database_name":"gestion","hfsql_base_path":"C:\\data","hfsql_mode":"classic","hfsql_analysis_path":"a.wdd",)"
      R"("hfsql_password":"hpw","pool_max_idle":2,"pool_max_open":8,"pool_max_lifetime_sec":300,"timeout_sec":15,)"
      R"("revision":3,"created_at":"2024-05-01T10:20:30.123456789Z","updated_at":"2024-05-02T00:00:00Z"})";
  expect_round_trip<Connection>(full);
}

TEST(ConnectionJson, WrongKindOfValueNamesTheField) {
  // A number given as a string is refused instead of converted, and the error must quote the key
  // so that a user can find the bad field.
  auto c = Connection::from_json(*json::parse(R"({"id":"c","port":"5432"})"));
  ASSERT_THAT(c, HasErrorText("\"port\""));
  // A value that is valid JSON but not an object must give an error as well, not a record full of
  // defaults.
  EXPECT_FALSE(Connection::from_json(*json::parse(R"(["not an object"])")));
}

// Unlike a connection, this record writes its empty host and its zero port. The password is the
// one field left out when empty.
TEST(SMTPConfigJson, RoundTripAndSecretLeftOut) {
  const std::string text = R"({"host":"smtp","port":587,"username":"me","password":"s","security_type":"tls",)"
                           R"("recipient_email":"a@b.fr","enabled":true})";
  expect_round_trip<SMTPConfig>(text);
  auto c = SMTPConfig::from_json(*json::parse(text));
  // Clearing the password must remove the whole key, not leave an empty string in the text.
  c->Password.clear();
  EXPECT_EQ(
      json::dump(c->to_json()),
      R"({"host":"smtp","port":587,"username":"me","security_type":"tls","recipient_email":"a@b.fr","enabled":true})");
  EXPECT_EQ(json::dump(SMTPConfig{}.to_json()),
            R"({"host":"","port":0,"username":"","security_type":"","recipient_email":"","enabled":false})");
}

// Tables is optional and keeps two empty states apart: null when it was never set, [] when it was
// set to an empty list. Foreign keys have no such difference, and an empty list writes no key.
TEST(TransferModelJson, AbsentTablesAreNullEmptyTablesAreAListNoForeignKeysNoKey) {
  TransferModel m;
  m.ID = "m1";
  m.Name = "Nightly";
  m.SourceConnectionID = "s";
  m.DestConnectionID = "d";
  m.MaxConcurrency = 4;
  m.BatchSize = 500;
  m.DestinationNamespace.Mode = DestinationNamespaceMode::Default;
  m.DestinationNamespace.Origin = DestinationNamespaceOrigin::User;
  m.Version = 1;
  // The text is cut around the tables key, so the two states are compared with everything else
  // held equal. The namespace has neither name nor create policy here, and both keys are left out.
  const std::string head =
      R"({"id":"m1","name":"Nightly","source_connection_id":"s","dest_connection_id":"d","max_concurrency":4,)"
      R"("batch_size":500,"destination_namespace":{"mode":"default","origin":"user"},"version":1,)";
  // Times that were never set come out as the Unix epoch; they are neither omitted nor null.
  const std::string tail = R"(,"created_at":"1970-01-01T00:00:00Z","updated_at":"1970-01-01T00:00:00Z"})";
  EXPECT_EQ(json::dump(m.to_json()), head + R"("tables":null)" + tail);
  // Creates the empty list inside the optional, which is enough to turn null into [].
  m.Tables.emplace();
  EXPECT_EQ(json::dump(m.to_json()), head + R"("tables":[])" + tail);

  // Reading must keep the difference too: a reader that took null for an empty list would write []
  // back and fail here.
  expect_round_trip<TransferModel>(head + R"("tables":null)" + tail);
  expect_round_trip<TransferModel>(head + R"("tables":[])" + tail);
}

TEST(TransferModelJson, FullModelRoundTrips) {
  // The second foreign key has no name, null columns and an empty list of referenced columns, and
  // all three must survive. The second table has no password, so its key is missing, while
  // sort_order 0 is written for the first.
  const std::string text =
      R"({"id":"m1","name":"N","source_connection_id":"s","dest_connection_id":"d","max_concurrency":2,)"
      R"("batch_size":1000,"active_schema_id":"ts1","destination_namespace":{"mode":"explicit","name":"stage",)"
      R"("create_policy":"create_if_missing","origin":"legacy_migration"},"version":7,"tables":[)"
      R"({"id":"t1","model_id":"m1","table_name":"CLIENT","create_table":true,"preserve_indexes":false,)"
      R"("hfsql_password":"x","sort_order":0},)"
      R"({"id":"t2","model_id":"m1","table_name":"FACTURE","create_table":false,"preserve_indexes":true,"sort_order":1}],)"
      R"("foreign_keys":[{"name":"fk1","table_name":"FACTURE","columns":["IDCLIENT"],"referenced_table":"CLIENT",)"
      R"("referenced_columns":["IDCLIENT"],"relation_type":"many_to_one"},)"
      R"({"table_name":"A","columns":null,"referenced_table":"B","referenced_columns":[],"relation_type":"one_to_one"}],)"
      R"("created_at":"2024-01-02T03:04:05Z","updated_at":"2024-01-02T03:04:06.7Z"})";
  expect_round_trip<TransferModel>(text);
}

// The three lists of a schema are written as null when absent, unlike the foreign keys of a model,
// whose key disappears.
TEST(TransferSchemaJson, ListsAreNullWhenAbsentAndHintFlagsLeftOutWhenFalse) {
  TransferSchema s;
  s.ID = "ts";
  s.ModelID = "m";
  s.Name = "v1";
  EXPECT_EQ(json::dump(s.to_json()),
            R"({"id":"ts","model_id":"m","name":"v1","column_mappings":null,"transformations":null,"index_hints":null,)"
            R"("created_at":"1970-01-01T00:00:00Z","updated_at":"1970-01-01T00:00:00Z"})");

  // One literal uses the delimiter x because VARCHAR(20)" contains the two characters that would
  // end a plain raw string. The second index hint shows that an empty column_name is still
  // written, while columns, unique and primary appear just when they hold something.
  expect_round_trip<TransferSchema>(
      R"({"id":"ts","model_id":"m","name":"v1",)"
      R"x("column_mappings":[{"table_name":"T","column_name":"C","target_type":"VARCHAR(20)","is_custom":true}],)x"
      R"("transformations":[{"table_name":"T","source_column":"A","kind":"rename","target_column":"B"},)"
      R"({"table_name":"T","source_column":"D","kind":"default_when_null","default_value":"0"},)"
      R"({"table_name":"T","source_column":"E","kind":"keep"}],)"
      R"("index_hints":[{"table_name":"T","column_name":"C"},)"
      R"({"table_name":"T","column_name":"","columns":["A","B"],"unique":true,"primary":true}],)"
      R"("created_at":"2024-01-02T03:04:05Z","updated_at":"2024-01-02T03:04:05Z"})");
}

TEST(IndexHint, MembersPreferColumnsThenColumnName) {
  IndexHint h;
  // With neither field set the result is an empty list, not a list holding one empty name.
  EXPECT_TRUE(h.Members().empty());
  // The spaces are there to show that the name is returned as it stands, without trimming.
  h.ColumnName = " C ";
  EXPECT_EQ(h.Members(), std::vector<std::string>{" C "});
  // ColumnName is still set at this point, so this checks that the list wins over the single name
  // and that the two are not merged.
  h.Columns = {"A", "B"};
  EXPECT_EQ(h.Members(), (std::vector<std::string>{"A", "B"}));
}

// Counters are written at 0, whereas times, results, checkpoint, outcome and the other optional
// parts leave no key at all.
TEST(TransferJobJson, MinimalJobWritesOnlyAlwaysWrittenFields) {
  TransferJob j;
  j.ID = "j1";
  j.ModelID = "m1";
  j.Status = JobStatus::Pending;
  j.TriggeredBy = TriggeredBy::Manual;
  j.EffectPhase = EffectPhase::None;
  EXPECT_EQ(json::dump(j.to_json()),
            R"({"id":"j1","model_id":"m1","status":"pending","total_rows_read":0,"total_rows_written":0,)"
            R"("duration_ms":0,"triggered_by":"manual","tables_succeeded":0,"tables_failed":0,)"
            R"("runner_contract_version":0,"execution_fence":0,"effect_phase":"none"})");
}

TEST(TransferJobJson, FullJobRoundTrips) {
  // Several values are chosen to catch a lossy reader. Inside the destination snapshot z comes
  // before a, and inside the checkpoint tables_done before n, so raw JSON must keep its key order.
  // A source_key_min of 0 must be written, as 0 is a real key value and not an absent one. The
  // performance message "m" is not a text that performanceMessage would build, so it has to be
  // carried over rather than computed again.
  const std::string text =
      R"({"id":"j1","model_id":"m1","status":"completed","started_at":"2024-03-01T08:00:00Z",)"
      R"("completed_at":"2024-03-01T08:10:00.25Z","total_rows_read":100,"total_rows_written":98,"duration_ms":600250,)"
      R"("error_summary":"2 lignes refusées","triggered_by":"scheduler",)"
      R"("table_results":[{"id":"r1","job_id":"j1","table_name":"CLIENT","status":"completed","rows_read":100,)"
      R"("rows_written":98,"duration_ms":600000,"error_message":"ligne 1\nligne 2","error_sql":"INSERT",)"
      R"("target_catalog":"db","target_namespace":"public","target_object":"client","target_display_name":"db.public",)"
      R"("phases":{"read_ms":1,"convert_ms":0,"write_ms":3}},)"
      R"({"id":"r2","job_id":"j1","table_name":"X","status":"failed","rows_read":0,"rows_written":0,"duration_ms":0}],)"
      R"("parent_job_id":"j0","audit_snapshot":{"model_name":"N","model_version":3,"max_concurrency":2,"batch_size":500,)"
      R"("active_schema_id":"ts","active_schema_updated_at":"2024-02-01T00:00:00Z",)"
      R"("tables":[{"table_name":"CLIENT","create_table":true,"preserve_indexes":false}],)"
      R"("foreign_keys":[{"table_name":"A","columns":["x"],"referenced_table":"B","referenced_columns":["y"],)"
      R"("relation_type":"many_to_one"}]},)"
      R"("verifications":[{"table_name":"CLIENT","status":"failed","source_count":100,"target_count":98,"difference":2,)"
      R"("checked_at":"2024-03-01T08:10:00Z","key_range_match":false,"key_column":"ID","source_key_min":0,)"
      R"("source_key_max":-5,"target_key_min":1,"target_key_max":9007199254740993},)"
      R"({"table_name":"X","status":"passed","source_count":0,"target_count":0,"difference":0}],)"
      R"("tables_succeeded":1,"tables_failed":1,)"
      R"("execution_snapshot":{"resolved_destination":{"z":1,"a":[true,null,"t"]},"destination_plan_hash":"h",)"
      R"("resume_fingerprint":"f","source_connection_revision":1,"target_connection_revision":2,)"
      R"("launcher_contract_version":1},)"
      R"("runner_contract_version":2,"execution_owner":"w1","execution_fence":5,)"
      R"("execution_lease_until":"2024-03-01T08:00:30Z","heartbeat_at":"2024-03-01T08:00:10Z","effect_phase":"action",)"
      R"("effect_marker":"create_schema","execution_checkpoint":{"tables_done":["CLIENT"],"n":1.5},)"
      R"("rejected_row_summaries":[{"table_name":"CLIENT","total":2,"pending":1,"replayed":0,"excluded":1,"failed":0,)"
      R"("replayable":2,"to_replay":1}],)"
      R"("findings":[{"id":"6f1c2a34-0000-4000-8000-000000000001","job_id":"j1","table_name":"CLIENT",)"
      R"("kind":"index_unique_relaxed","severity":"adapted","status":"applied","message":"Index relâché",)"
      R"("details":{"a":{"z":1,"b":2},"b":[1,"x"],"c":null},)"
      R"("created_at":"2024-03-01T08:05:00Z","updated_at":"2024-03-01T08:05:00Z"}],)"
      R"("outcome":{"code":"needs_attention","rejected_rows_to_handle":1,"open_findings":0,"adaptations":1,)"
      R"("failed_verifications":1,"verified_tables":2,"excluded_rows":1,"ignored_findings":0,"resolved_findings":0},)"
      R"("performance":[{"table_name":"CLIENT","duration_ms":600000,"rows":100,"ms_per_row":6000,"share_percent":100,)"
      R"("read_percent":0,"convert_percent":0,"write_percent":0,"other_percent":100,"dominant":"other","message":"m"}]})";
  expect_round_trip<TransferJob>(text);

  // The record is read once more to look at its values in memory, because an equal text does not
  // show which state the optional fields are in.
  auto job = TransferJob::from_json(*json::parse(text));
  ASSERT_TRUE(job);
  // Fatal, since the checks below index both entries.
  ASSERT_EQ(job->Verifications.size(), 2u);
  // False and absent must stay distinct: false means that the key ranges were compared and differ,
  // and the second entry has no comparison at all.
  EXPECT_EQ(job->Verifications[0].KeyRangeMatch, std::optional<bool>(false));
  EXPECT_FALSE(job->Verifications[1].KeyRangeMatch.has_value());
  // This is 2^53 + 1, the first whole number a double cannot hold. A reader passing through
  // floating point would return 9007199254740992.
  EXPECT_EQ(job->Verifications[0].TargetKeyMax, std::optional<std::int64_t>(9007199254740993LL));
}

// Raw JSON fields follow two rules: resolved_destination is always written, with null standing for
// absent, while execution_checkpoint is left out when absent.
TEST(TransferJobJson, RawFieldsKeepEmptyObjectsAndAlwaysWrittenRawIsNullWhenAbsent) {
  JobExecutionSnapshot s;
  EXPECT_EQ(json::dump(s.to_json()),
            R"({"resolved_destination":null,"destination_plan_hash":"","resume_fingerprint":"",)"
            R"("source_connection_revision":0,"target_connection_revision":0,"launcher_contract_version":0})");
  TransferJob j;
  // An empty object is a value like any other. Leaving it out as if it were empty would lose the
  // fact that a checkpoint exists.
  j.ExecutionCheckpoint = Json::object();
  EXPECT_TRUE(j.to_json().contains("execution_checkpoint"));
  j.ExecutionCheckpoint.reset();
  EXPECT_FALSE(j.to_json().contains("execution_checkpoint"));

  // A raw null is content: read and written back as it stands.
  expect_round_trip<JobExecutionSnapshot>(
      R"({"resolved_destination":null,"destination_plan_hash":"h","resume_fingerprint":"f",)"
      R"("source_connection_revision":1,"target_connection_revision":2,"launcher_contract_version":1})");
  // The key is present with a null value, so the optional must hold a JSON null rather than stay
  // unset; otherwise the key would be lost on writing.
  auto read = TransferJob::from_json(*json::parse(R"({"id":"j","execution_checkpoint":null})"));
  ASSERT_TRUE(read);
  Json written = read->to_json();
  // Fatal, because the next line looks the key up and needs it to exist.
  ASSERT_TRUE(written.contains("execution_checkpoint"));
  EXPECT_TRUE(written.at("execution_checkpoint").is_null());
  // The opposite case: with no key in the text the field stays unset, and writing must not invent
  // a null.
  read = TransferJob::from_json(*json::parse(R"({"id":"j"})"));
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->to_json().contains("execution_checkpoint"));
}

// The row values are arbitrary column data, so they are held in a map and come out sorted by name
// rather than in the order given.
TEST(RejectedRowJson, MapsAreSortedAndLeftOutWhenEmpty) {
  RejectedRow r;
  r.ID = "r";
  r.JobID = "j";
  r.TableName = "T";
  r.RowNumber = 12;
  // Given as b, a, c and written as a, b, c. The null of column c is kept, since a null column
  // value is information about the row.
  r.Values = {{"b", Json(2)}, {"a", Json("x")}, {"c", Json(nullptr)}};
  r.Category = "encoding";
  r.Error = "bad";
  r.Recommendation = "Corriger";
  r.Status = RejectedRowStatus::Pending;
  // Key, column, override and replay error are unset and have no key in the text, while replayable
  // is written even when false.
  EXPECT_EQ(json::dump(r.to_json()),
            R"({"id":"r","job_id":"j","table_name":"T","row_number":12,"values":{"a":"x","b":2,"c":null},)"
            R"("category":"encoding","error":"bad","recommendation":"Corriger","replayable":false,"status":"pending",)"
            R"("created_at":"1970-01-01T00:00:00Z","updated_at":"1970-01-01T00:00:00Z"})");
  // Fills the fields left out above, so their places in the order are fixed too. The accented
  // letter must come back as it is and not as an escape sequence.
  expect_round_trip<RejectedRow>(
      R"({"id":"r","job_id":"j","table_name":"T","row_number":1,"key":{"ID":7},"values":{"ID":7,"NOM":"é"},)"
      R"("category":"c","column":"NOM","error":"e","recommendation":"r","replayable":true,"status":"failed",)"
      R"("override":{"NOM":"e"},"replay_error":"again","created_at":"2024-01-01T00:00:00Z",)"
      R"("updated_at":"2024-01-01T00:00:01Z"})");
}

// Enabled is written when false, whereas the last run, next run and last error with its time are
// left out until they are set.
TEST(ScheduleJson, OptionalTimesAndErrorLeftOutWhenEmpty) {
  Schedule s;
  s.ID = "s";
  s.ModelID = "m";
  s.CronExpression = "0 2 * * *";
  s.CreatedAt = at("2024-01-01T00:00:00Z");
  EXPECT_EQ(json::dump(s.to_json()), R"({"id":"s","model_id":"m","cron_expression":"0 2 * * *","enabled":false,)"
                                     R"("created_at":"2024-01-01T00:00:00Z"})");
  // The error has its own time, one second after the last run here, and the two are stored as
  // separate fields.
  expect_round_trip<Schedule>(
      R"({"id":"s","model_id":"m","cron_expression":"*/5 * * * *","enabled":true,"last_run_at":"2024-01-01T00:05:00Z",)"
      R"("next_run_at":"2024-01-01T00:10:00Z","created_at":"2024-01-01T00:00:00Z","last_error":"preflight refused",)"
      R"("last_error_at":"2024-01-01T00:05:01Z"})");
}

TEST(ExecutionClaimJson, RoundTrip) {
  // None of the three fields is optional in this text; the fence is a number and the lease end a
  // timestamp.
  expect_round_trip<ExecutionClaim>(R"({"owner":"w","fence":3,"lease_until":"2024-01-01T00:00:30Z"})");
}

// The managed engines are a part of the PostgreSQL family, so neon and supabase answer true to
// both questions. MariaDB belongs to the MySQL family.
TEST(EnumeratedTypes, EngineFamiliesAreExactNames) {
  struct Case {
    const char* name;
    bool postgres, managed, mysql;
  };
  // The capitalized names belong to no family, which shows that the match is case-sensitive and
  // that display names must not be passed in.
  const Case cases[] = {
      {"postgresql", true, false, false}, {"neon", true, true, false},         {"supabase", true, true, false},
      {"mysql", false, false, true},      {"mariadb", false, false, true},     {"sqlserver", false, false, false},
      {"sqlite", false, false, false},    {"PostgreSQL", false, false, false}, {"MySQL", false, false, false},
      {"", false, false, false},
  };
  for (const Case& c : cases) {
    SGBDType t(c.name);
    EXPECT_EQ(t.IsPostgresFamily(), c.postgres) << c.name;
    EXPECT_EQ(t.IsManagedPostgres(), c.managed) << c.name;
    EXPECT_EQ(t.IsMySQLFamily(), c.mysql) << c.name;
  }
}

// These types can be built from any text; IsValid tells afterwards whether the text is a known
// value. Code that takes a value from outside has to ask.
TEST(EnumeratedTypes, IsValidIsExactMembership) {
  for (const char* v :
       {"hfsql", "mysql", "mariadb", "postgresql", "neon", "supabase", "sqlserver", "oracle", "firebird", "sqlite"}) {
    EXPECT_TRUE(SGBDType(v).IsValid()) << v;
    // The text comes back unchanged, so a value can be stored and rebuilt from its string.
    EXPECT_EQ(SGBDType(v).String(), v);
  }
  // Nothing is trimmed, lowered or mapped from an alias: " mysql" fails for its space and
  // "postgres" for not being the full name.
  for (const char* v : {"MySQL", "PostgreSQL", "postgres", "", " mysql", "odbc"}) {
    EXPECT_FALSE(SGBDType(v).IsValid()) << v;
  }
  for (const char* v : {"pending", "running", "completed", "failed", "partial", "cancelled", "interrupted"}) {
    EXPECT_TRUE(JobStatus(v).IsValid()) << v;
  }
  EXPECT_FALSE(JobStatus("Completed").IsValid());
  // The spelling with one l is a different text and is refused; the accepted form is "cancelled".
  EXPECT_FALSE(JobStatus("canceled").IsValid());
  EXPECT_TRUE(SecurityType("none").IsValid());
  EXPECT_TRUE(SecurityType("ssl").IsValid());
  EXPECT_TRUE(SecurityType("tls").IsValid());
  EXPECT_FALSE(SecurityType("starttls").IsValid());
  EXPECT_FALSE(SecurityType("TLS").IsValid());
}

// Normalized fills in what is missing and returns a new value, leaving the original as it was.
TEST(DestinationNamespace, Normalized) {
  DestinationNamespace empty;
  // An empty namespace gets the default mode, the require_existing policy, and the origin passed
  // as argument.
  DestinationNamespace n = empty.Normalized(DestinationNamespaceOrigin::User);
  EXPECT_EQ(n.Mode, "default");
  EXPECT_EQ(n.CreatePolicy, "require_existing");
  EXPECT_EQ(n.Origin, "user");
  EXPECT_EQ(n.Name, "");

  // The fields are given in the order mode, name, create policy, origin, with the policy left
  // empty on purpose.
  DestinationNamespace ex{
      DestinationNamespaceMode("explicit"), " Stage ", {}, DestinationNamespaceOrigin("legacy_migration")};
  n = ex.Normalized(DestinationNamespaceOrigin::User);
  EXPECT_EQ(n.Mode, "explicit");
  // With the explicit mode the missing policy is not filled in, unlike above, so a caller has to
  // expect an empty policy here.
  EXPECT_TRUE(n.CreatePolicy.empty());
  // An origin that is already set wins over the argument, so normalizing does not change where the
  // namespace came from. The spaces in the name are kept as well.
  EXPECT_EQ(n.Origin, "legacy_migration");
  EXPECT_EQ(n.Name, " Stage ");
}

// The error carries two texts: one in quotes with inner quotes escaped, and a French one for the
// user that shows the name as typed.
TEST(NameTakenError, TextsAndSentinel) {
  NameTakenError e{"Le modèle", "Nuit \"A\"", ""};
  EXPECT_EQ(e.text(), R"(Le modèle "Nuit \"A\"" already used)");
  EXPECT_EQ(e.UserMessage(), "Le modèle « Nuit \"A\" » existe déjà : choisissez un autre nom.");
  // Wrapping adds context around the error, and both lookups below must still reach through it:
  // is() matches the sentinel, and as() gives back the typed error.
  cvx::Error err = cvx::Error::typed(e).wrap("store: create model");
  EXPECT_TRUE(cvx::is(err, ErrNameAlreadyUsed()));
  // Makes sure that the match is specific and that a typed error does not answer to any sentinel
  // it is asked about.
  EXPECT_FALSE(cvx::is(err, ErrTargetSGBDUnsupported()));
  ASSERT_NE(cvx::as<NameTakenError>(err), nullptr);

  // The third part names the scope and brings its own leading space, because it is appended
  // without a separator. It ends the first text, but in the French one it stands before the colon.
  NameTakenError scoped{"La table", "T", " dans ce modèle"};
  EXPECT_EQ(scoped.text(), "La table \"T\" already used dans ce modèle");
  EXPECT_EQ(scoped.UserMessage(), "La table « T » existe déjà dans ce modèle : choisissez un autre nom.");
  EXPECT_EQ(ErrNameAlreadyUsed().text(), "name already used");
  EXPECT_EQ(ErrTargetSGBDUnsupported().text(), "target SGBD unsupported");
}

}  // namespace
}  // namespace cvx::domain
