// The destination steps that need an engine's exact answers, on the SQL Server adapter over the scripted
// stand-in driver: the metadata-lock retry, the explained identity-insert refusal.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "driver/odbc_engines.hpp"
#include "sql/errors.hpp"
#include "support/matchers.hpp"
#include "support/sqlscript/sqlscript.hpp"
#include "transfer/table/detail/dest_table.hpp"
#include "transfer/table/detail/indexes_after_load.hpp"
#include "transfer/table/pipeline.hpp"
#include "transfer/support.hpp"
#include "transfer/table/writer.hpp"

namespace cvx::transfer {
namespace {

using sqlscript::Response;

// A SQL Server pipeline whose adapter runs on a script.
struct Scripted {
  // Shared with the driver side through Install, so answers added by a test after the connection
  // is open still take effect.
  std::shared_ptr<sqlscript::Script> script = std::make_shared<sqlscript::Script>();
  PipelineSettings p;
  std::unique_ptr<PinnedConn> pin;

  Scripted() {
    static std::atomic<int> n{0};
    // Each fixture gets its own key, used both to install the script and as the DSN, so that two
    // fixtures never answer from the same script.
    std::string key = "dest-scripted-" + std::to_string(++n);
    sqlscript::Install(key, script);
    p.DestDriver = driver::newSQLServerDriver(driver::odbcEngineSource{.sqlDriver = "script", .dsn = key});
    // The ASSERT macros return from the function and cannot be used in a constructor, so a failed
    // connection is only recorded here.
    if (auto r = p.DestDriver->Connect(Context(), {}); !r) ADD_FAILURE() << r.error().text();
    p.DDLGen = ddl::NewDDLGenerator(p.DestDriver->SGBDType());
    p.TableName = p.SourceTableName = "orders";
    p.TargetObject = testing::refFor("sqlserver", "orders");
    pin = std::move(*PinnedConn::Acquire(Context(), *p.DestDriver));
    // Forgets whatever connecting and pinning sent, so the counts and positions checked by the
    // tests begin with their own statements.
    script->clear_calls();
  }
  // The same settings serve as run and table settings. The connection is only lent: a step must
  // not be used after its fixture is gone.
  TableStep step() const { return TableStep{.Run = p, .Table = p, .DestConn = pin.get(), .Options = p.Options}; }
  // The pinned connection is given up before the driver it was acquired from is closed.
  ~Scripted() {
    pin.reset();
    (void)p.DestDriver->Close();  // teardown
  }
  // Counts exact matches of the whole text, so a statement that was altered on its way would count
  // as 0.
  int execs(std::string_view statement) const {
    int n = 0;
    for (const auto& s : script->statements()) n += s == statement;
    return n;
  }
};

// Leave number at 0 where the outcome is meant to depend on the message alone.
Error engineError(std::string message, std::int64_t number = 0) {
  return sql::engine_error(sql::EngineError{.engine = "odbc", .message = std::move(message), .number = number});
}

// The error passed in is the first failure, already suffered by the caller. The function therefore
// waits before it sends anything, and execs counts only the further attempts.
TEST(MetadataRetry, WaitsLongerEachTimeAndStopsAtAnotherFailure) {
  using namespace std::chrono;
  const std::string stmt = "CREATE TABLE t (id int)";
  {  // a second deadlock, then success: after waits of 150 and 300 ms
    Scripted s;
    // The one-time answer is used up by the first attempt; the lasting answer below serves the
    // second.
    s.script->once(stmt, Response::fails(engineError("Transaction was deadlocked")));
    s.script->on(stmt, Response::affected(0));
    auto start = steady_clock::now();
    CVX_EXPECT_OK(execSQLWithMetadataRetry(s.step(), Context(), stmt, Error("deadlock")));
    auto took = steady_clock::now() - start;
    EXPECT_EQ(s.execs(stmt), 2);
    // 150 ms before the first attempt plus 300 ms before the second.
    EXPECT_GE(took, milliseconds(450));
    EXPECT_LT(took, milliseconds(1500));  // no third wait: the count of attempts says it exactly
  }
  {  // a syntax error ends the retries and is the one reported
    Scripted s;
    s.script->on(stmt, Response::fails(engineError("Incorrect syntax near 'CREAT'")));
    auto r = execSQLWithMetadataRetry(s.step(), Context(), stmt, Error("deadlock"));
    // The new failure replaces the deadlock that was passed in.
    EXPECT_THAT(r, ErrorText(::testing::HasSubstr("Incorrect syntax near 'CREAT'")));
    EXPECT_EQ(s.execs(stmt), 1);
  }
  {  // locks all the way: three more attempts, the last failure returned
    Scripted s;
    s.script->on(stmt, Response::fails(engineError("lock conflict on no wait transaction")));
    auto r = execSQLWithMetadataRetry(s.step(), Context(), stmt, Error("deadlock"));
    EXPECT_THAT(r, ErrorText(::testing::HasSubstr("lock conflict")));
    EXPECT_EQ(s.execs(stmt), 3);
  }
  {  // a cancelled job stops waiting at once
    Scripted s;
    auto [ctx, cancel] = with_cancel(Context());
    // Cancels at 10 ms, well inside the first wait of 150 ms. The thread is declared after cancel,
    // so it is joined before cancel is destroyed.
    std::jthread canceller([&cancel] {
      std::this_thread::sleep_for(milliseconds(10));
      cancel();
    });
    auto start = steady_clock::now();
    auto r = execSQLWithMetadataRetry(s.step(), ctx, stmt, Error("deadlock found"));
    // Less than the first wait, which shows that the wait was cut short and not merely followed by
    // a check.
    EXPECT_LT(steady_clock::now() - start, milliseconds(140));
    ASSERT_FALSE(r);
    // The cancellation comes first and the error that led to the wait is kept behind it.
    EXPECT_EQ(r.error().text(), "context canceled: deadlock found");
    EXPECT_EQ(s.execs(stmt), 0);
  }
}

TEST(IdentityInsert, SQLServerRefusalIsExplainedAndKeepsTheEngineError) {
  Scripted s;
  // The same INSERT with and without the IDENTITY_INSERT prefix. Both fail with the same message
  // and number, so a different outcome can only come from the statement text.
  const std::string wrapped = "SET IDENTITY_INSERT [dbo].[orders] ON;\nINSERT INTO [dbo].[orders] ([id]) VALUES (1)";
  const std::string plain = "INSERT INTO [dbo].[orders] ([id]) VALUES (1)";
  s.script->on(wrapped, Response::fails(engineError("Cannot find the object \"orders\"", 8104)));
  s.script->on(plain, Response::fails(engineError("Cannot find the object \"orders\"", 8104)));
  auto refused = s.pin->ExecSQL(Context(), wrapped);
  ASSERT_FALSE(refused);
  Error explained = explainIdentityInsertError("sqlserver", wrapped, refused.error());
  EXPECT_EQ(explained.text(),
            "pour conserver les identifiants source, le compte de migration doit avoir le droit ALTER sur la table "
            "(SET IDENTITY_INSERT) ; accordez-le ou utilisez un compte propriétaire : " +
                refused.error().text());
  // The explanation wraps the engine's error instead of replacing it, so callers can still read
  // its number.
  ASSERT_NE(as<sql::EngineError>(explained), nullptr);
  EXPECT_EQ(as<sql::EngineError>(explained)->number, 8104);

  auto other = s.pin->ExecSQL(Context(), plain);
  ASSERT_FALSE(other);
  // Three near misses come back unchanged: a statement without the prefix, another engine, and
  // another error number.
  EXPECT_EQ(explainIdentityInsertError("sqlserver", plain, other.error()), other.error());
  EXPECT_EQ(explainIdentityInsertError("postgresql", wrapped, refused.error()), refused.error());
  Error unrelated = engineError("Arithmetic overflow", 8115);
  EXPECT_EQ(explainIdentityInsertError("sqlserver", wrapped, unrelated), unrelated);
}

TEST(IndexesAfterLoad, AnotherRefusalRelaxesWithItsOwnMessage) {
  Scripted s;
  // Refuses the unique index for its key length, not for duplicates, and accepts the plain one
  // that should follow.
  s.script->handle([](const sqlscript::Call& c) -> std::optional<Response> {
    if (c.text.starts_with("CREATE UNIQUE INDEX"))
      return Response::fails(engineError("Operation failed. The index entry exceeds the maximum length", 1946));
    if (c.text.starts_with("CREATE INDEX")) return Response::affected(0);
    return std::nullopt;
  });
  driver::TableSchema schema;
  schema.Name = "orders";
  driver::IndexInfo idx;
  idx.Name = "ux_ref";
  idx.Columns = std::vector<std::string>{"ref", "code"};
  idx.IsUnique = idx.AfterLoad = true;
  idx.NullableColumns = std::vector<std::string>{"code"};
  schema.Indexes = std::vector<driver::IndexInfo>{idx};
  TableResult result;
  // An error already present before the call, needed to show that the note is put in front of it.
  result.Errors.push_back(BatchError{.BatchNumber = 1, .RowRange = "1-10", .Error = "boom"});
  createAfterLoadIndexes(s.step(), Context(), schema, result);

  auto sent = s.script->statements();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(sent[0].starts_with("CREATE UNIQUE INDEX")) << sent[0];
  EXPECT_TRUE(sent[1].starts_with("CREATE INDEX")) << sent[1];
  EXPECT_EQ(sent[1].find("IS NOT NULL"), std::string::npos) << "the relaxed index has no NULL filter: " << sent[1];
  ASSERT_EQ(result.Errors.size(), 2u);
  EXPECT_EQ(result.Errors[0].RowRange, NoteKind::RelaxedIndex) << "notes go in front";
  EXPECT_EQ(result.Errors[0].Error,
            "L'index unique sur « ref, code » a été refusé par la destination pour une autre raison que des doublons "
            "(limite de taille de clé, droit manquant, option du moteur) : un index non unique a été créé à la place. "
            "Les données n'ont pas été modifiées ; l'unicité n'est pas garantie par la destination.");
  ASSERT_EQ(result.Findings.size(), 1u);
  // The note's text can be pasted into the expected JSON as it stands because it holds no double
  // quote or backslash that would be escaped.
  EXPECT_EQ(result.Findings[0].to_json().dump(),
            R"({"kind":"index_unique_relaxed","severity":"adapted","status":"applied","message":")" +
                result.Errors[0].Error + R"(","details":{"cause":"other","columns":["ref","code"],"index":"ux_ref"}})");

  // A relaxed-for-NULLs key: the same kind of note, merged, and its own finding.
  const std::vector<std::string> cols{"a", "b"};
  addRelaxedNullUniqueFinding(result, "uk_ab", cols);
  // Still two entries: the new text was appended to the existing note after a line break. The
  // finding is not merged and becomes the second one.
  ASSERT_EQ(result.Errors.size(), 2u);
  EXPECT_NE(result.Errors[0].Error.find("\nLa clé unique composée sur « a, b » n'est pas appliquée"),
            std::string::npos);
  EXPECT_EQ(result.Findings[1].Details.at("cause"), "null_semantics");

  // Without AfterLoad indexes nothing is sent.
  s.script->clear_calls();
  schema.Indexes->front().AfterLoad = false;
  createAfterLoadIndexes(s.step(), Context(), schema, result);
  EXPECT_TRUE(s.script->statements().empty());
}

TEST(DestinationTable, SQLServerDropsPlainlyAndRetriesADeadlockedCreate) {
  Scripted s;
  int creates = 0;
  // The count of 1 makes the table exist, so a drop is needed. The first two CREATE TABLE
  // statements fail with a deadlock and the third succeeds; everything else, including the
  // foreign-key lookup, gets an answer without rows.
  s.script->handle([&creates](const sqlscript::Call& c) -> std::optional<Response> {
    if (c.text.starts_with("SELECT COUNT(*) FROM sys.tables")) return Response::rows_of({"n"}, {{std::int64_t{1}}});
    if (c.text.starts_with("CREATE TABLE") && ++creates <= 2)
      return Response::fails(engineError("Transaction (Process ID 52) was deadlocked on lock resources", 1205));
    return Response::affected(0);
  });
  driver::TableSchema target;
  target.Name = "orders";
  driver::ColumnInfo id;
  id.Name = "id";
  id.DataType = "int";
  id.GoType = "int64";
  id.IsPrimaryKey = true;
  target.Columns = std::vector<driver::ColumnInfo>{id};
  TableResult result;
  auto start = std::chrono::steady_clock::now();
  CVX_ASSERT_OK(ensureDestinationTable(s.step(), Context(), target, target, nullptr, nullptr, result));
  // The first CREATE fails outright, then come waits of 150 and 300 ms before the two retries.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(450));
  auto sent = s.script->statements();
  // In order: the existence check, the search for referencing tables, one DROP, three CREATE. The
  // drop must come after the search, since a reference from outside the run has to stop it, and
  // only the CREATE is repeated.
  ASSERT_EQ(sent.size(), 6u);
  EXPECT_TRUE(sent[0].starts_with("SELECT COUNT(*) FROM sys.tables")) << sent[0];
  EXPECT_TRUE(sent[1].starts_with("SELECT DISTINCT cs.name, ct.name, 'table' FROM sys.foreign_keys")) << sent[1];
  EXPECT_EQ(sent[2], "DROP TABLE IF EXISTS [dbo].[orders]");
  for (int i = 3; i < 6; ++i) EXPECT_TRUE(sent[i].starts_with("CREATE TABLE")) << sent[i];
  // Retries that end in success leave no note for the user.
  EXPECT_TRUE(result.Errors.empty());
}

}  // namespace
}  // namespace cvx::transfer
