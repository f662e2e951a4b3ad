/*
 * Checks the records a table transfer leaves behind: their JSON form, the order of their error
 * entries, the error types that wrap a cause, and the error event sent to a hub. A result's Errors
 * list ties several tests together: addTableNote inserts or merges notes in it,
 * leadWithFirstFailure reorders it, and to_json writes it out in list order. Entries in that list
 * are told apart by their RowRange text, which holds either a kind of note or the place of a
 * failure. The remaining tests cover the choice of target dialect and the batch count.
 */
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "support/matchers.hpp"
#include "transfer/table/detail/table_run.hpp"
#include "transfer/table/records.hpp"

namespace cvx::transfer {
namespace {

// Compares whole JSON strings, so the order of members and the absence of optional ones are part
// of what is fixed here, not just the values.
TEST(TableResultJSON, GoldenFullAndMinimal) {
  TableResult r;
  r.TableName = "CLIENT";
  r.Status = "failed";
  r.RowsRead = 10;
  r.RowsWritten = 7;
  r.BytesWritten = 1234;
  r.DurationMs = 1500000000;  // 1.5 s in nanoseconds
  r.Errors = {{3, "11-20", "batch INSERT failed: boom", "INSERT INTO x"}, {0, "rejected rows", "2 rows", ""}};
  r.DependencyLevel = 2;
  r.EffectiveBatchSize = 5000;
  r.RejectedCount = 1;
  RejectedRow rr;
  rr.RowNumber = 6;
  rr.Key = {{"ID", 6}};
  // NAME is given before BORN but the JSON has BORN first: the keys inside values come out sorted,
  // while the record's own members keep a fixed order.
  rr.Values = {{"NAME", "x"}, {"BORN", "2024-02-30"}};
  rr.Category = "invalid_date";
  rr.Column = "BORN";
  rr.Error = "bad date";
  rr.Recommendation = "Corrigez la date";
  rr.Replayable = true;
  r.RejectedRows = {rr};
  r.UnwrittenCount = 10;
  r.UnwrittenRanges = {"11-20"};
  // The second finding has empty details and its JSON has no details member. The first keeps its
  // details because the object holds a key, even though that key's array is empty.
  r.Findings = {{"column_widened", "adapted", "applied", "Colonne élargie", {{"columns", Json::array()}}},
                {"post_transfer_failed", "action_required", "open", "m", {}}};
  r.Phases = domain::TablePhases{1, 2, 3};

  EXPECT_EQ(
      json::dump(r.to_json()),
      R"({"table_name":"CLIENT","status":"failed","rows_read":10,"rows_written":7,"bytes_written":1234,)"
      R"("duration_ms":1500000000,"errors":[{"batch_number":3,"row_range":"11-20","error":"batch INSERT failed: boom",)"
      R"("sql":"INSERT INTO x"},{"batch_number":0,"row_range":"rejected rows","error":"2 rows","sql":""}],)"
      R"("dependency_level":2,"effective_batch_size":5000,"rejected_count":1,"rejected_rows":[{"row_number":6,)"
      R"("key":{"ID":6},"values":{"BORN":"2024-02-30","NAME":"x"},"category":"invalid_date","column":"BORN",)"
      R"("error":"bad date","recommendation":"Corrigez la date","replayable":true}],"unwritten_count":10,)"
      R"("unwritten_ranges":["11-20"],"findings":[{"kind":"column_widened","severity":"adapted","status":"applied",)"
      R"("message":"Colonne élargie","details":{"columns":[]}},{"kind":"post_transfer_failed",)"
      R"("severity":"action_required","status":"open","message":"m"}],"phases":{"read_ms":1,"convert_ms":2,"write_ms":3}})");

  // Parsing can fail, so the result is checked before it is dereferenced. Comparing the two dumps
  // then shows that no written member is lost or changed on the way back.
  auto back = TableResult::from_json(r.to_json());
  CVX_ASSERT_OK(back);
  EXPECT_EQ(json::dump(back->to_json()), json::dump(r.to_json()));

  // Status starts as "completed", and the row, byte and duration counters are written even at
  // zero. Empty lists, unset phases and the zero dependency level, batch size, rejected count and
  // unwritten count are left out.
  TableResult empty;
  empty.TableName = "T";
  EXPECT_EQ(
      json::dump(empty.to_json()),
      R"({"table_name":"T","status":"completed","rows_read":0,"rows_written":0,"bytes_written":0,"duration_ms":0})");

  // Key, values and column disappear when empty, but category, error and recommendation stay as
  // empty strings.
  RejectedRow bare;
  bare.RowNumber = 1;
  EXPECT_EQ(json::dump(bare.to_json()),
            R"({"row_number":1,"category":"","error":"","recommendation":"","replayable":false})");
}

TEST(AddTableNote, PlacesAndMerges) {
  using E = std::vector<std::pair<std::string, std::string>>;  // row_range, error
  auto entries = [](const TableResult& r) {
    E out;
    for (const auto& e : r.Errors) out.emplace_back(e.RowRange, e.Error);
    return out;
  };
  struct Step {
    std::string_view kind, note;
    NotePlace place;
  };
  constexpr auto head = NotePlace::Head, afterFirst = NotePlace::AfterFirst;
  // Head looks at the first entry and AfterFirst at the second. If a note already stands there,
  // the new text joins it after a line break and the old kind stays; otherwise a new entry is
  // inserted at that place. In the last case AfterFirst finds "widened columns", so "w" becomes
  // "w\nr" and the kind "rejected rows" is not recorded. In the third, "stopped" is no note, so
  // the identity note goes in front of it.
  struct Case {
    const char* name;
    E start;
    std::vector<Step> steps;
    E want;
  } cases[] = {
      {"empty list, afterFirst ignored", {}, {{"rejected rows", "a", afterFirst}}, {{"rejected rows", "a"}}},
      {"two notes in a row merge under the first kind",
       {},
       {{"relaxed index", "a", head}, {"foreign keys", "b", head}},
       {{"relaxed index", "a\nb"}}},
      {"behind the stopped entry, then identity note in front",
       {{"stopped", "s"}},
       {{"rejected rows", "r", afterFirst}, {"identity reseed", "i", head}},
       {{"identity reseed", "i"}, {"stopped", "s"}, {"rejected rows", "r"}}},
      {"a batch entry at the place is pushed back",
       {{"1-10", "e"}},
       {{"destination table", "d", head}},
       {{"destination table", "d"}, {"1-10", "e"}}},
      {"merge whatever the kinds",
       {{"after row 5", "x"}, {"widened columns", "w"}},
       {{"rejected rows", "r", afterFirst}},
       {{"after row 5", "x"}, {"widened columns", "w\nr"}}},
  };
  for (const auto& c : cases) {
    TableResult r;
    // Each starting entry gets batch number 7, notes included, so merging cannot depend on a note
    // having number 0.
    for (const auto& [range, err] : c.start) r.Errors.push_back({7, range, err, "sql"});
    for (const auto& s : c.steps) addTableNote(r, s.kind, s.note, s.place);
    EXPECT_EQ(entries(r), c.want) << c.name;
  }
  TableResult r;
  r.Errors.push_back({4, "rejected rows", "a", "q"});
  addTableNote(r, "widened columns", "b", NotePlace::Head);
  EXPECT_EQ(r.Errors[0].BatchNumber, 4);  // a merged entry keeps its number and statement
  EXPECT_EQ(r.Errors[0].SQL, "q");
}

// A reseed note added after the stream stopped must not become the table's error: the first failure leads.
TEST(LeadWithFirstFailure, TheFirstFailureHeadsTheNotesBehindIt) {
  using E = std::vector<std::pair<std::string, std::string>>;  // row_range, error
  struct Case {
    const char* name;
    E start, want;
  };
  // The first entry that is not a note moves to the front, and the notes it passes keep their
  // order. Later failures stay put: in the first case "stopped" moves up while "12-12" remains
  // third. With only notes the list is unchanged.
  const Case cases[] = {
      {"note before the failure",
       {{"identity reseed", "n"}, {"stopped", "s"}, {"12-12", "b"}},
       {{"stopped", "s"}, {"identity reseed", "n"}, {"12-12", "b"}}},
      {"two notes before it",
       {{"identity reseed", "n"}, {"rejected rows", "r"}, {"1-4", "b"}},
       {{"1-4", "b"}, {"identity reseed", "n"}, {"rejected rows", "r"}}},
      {"failure already first", {{"stopped", "s"}, {"rejected rows", "r"}}, {{"stopped", "s"}, {"rejected rows", "r"}}},
      {"notes only", {{"rejected rows", "r"}}, {{"rejected rows", "r"}}},
  };
  for (const Case& c : cases) {
    TableResult r;
    for (const auto& [range, err] : c.start) r.Errors.push_back({0, range, err, ""});
    leadWithFirstFailure(r);
    E got;
    for (const auto& e : r.Errors) got.emplace_back(e.RowRange, e.Error);
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(Errors, TransferTableAndDDLErrorsKeepTheirCause) {
  Error cause("mysql: exec sql: Table 'x' doesn't exist");
  // The DDL error shows just the cause's text and carries its statement separately, so the
  // statement never appears in the message.
  Error ddl = newDDLError("CREATE TABLE x", cause);
  EXPECT_EQ(ddl.text(), cause.text());
  EXPECT_TRUE(is(ddl, cause));
  // Two layers now cover the DDL error: the "prepare" prefix and the table error. The checks below
  // still find the cause, the statement and the table error through them; an error without a DDL
  // layer gives an empty statement.
  Error wrapped = NewTransferTableError("job-1", "CLIENT", "mariadb", ddl.wrap("prepare"));
  EXPECT_EQ(wrapped.text(),
            "[transfer:CLIENT] table transfer failed (sgbd=mariadb, job=job-1): prepare: mysql: exec sql: Table 'x' "
            "doesn't exist");
  EXPECT_TRUE(is(wrapped, cause));
  EXPECT_EQ(ddlErrorSQL(wrapped), "CREATE TABLE x");
  EXPECT_EQ(ddlErrorSQL(cause), "");
  ASSERT_NE(as<TransferTableError>(wrapped), nullptr);
  EXPECT_EQ(as<TransferTableError>(wrapped)->SGBD, "mariadb");
}

// Neon and supabase share the postgresql dialect; the other accepted names map to themselves.
TEST(TargetDialect, Table) {
  for (auto [in, out] :
       std::initializer_list<std::pair<std::string_view, std::string_view>>{{"postgresql", "postgresql"},
                                                                            {"neon", "postgresql"},
                                                                            {"supabase", "postgresql"},
                                                                            {"mysql", "mysql"},
                                                                            {"mariadb", "mariadb"},
                                                                            {"oracle", "oracle"},
                                                                            {"sqlite", "sqlite"},
                                                                            {"firebird", "firebird"},
                                                                            {"sqlserver", "sqlserver"}}) {
    auto d = targetDialect(in);
    ASSERT_TRUE(d) << in;
    EXPECT_EQ(*d, out);
  }
  // Names are matched exactly, case included, so "PostgreSQL" is refused although "postgresql" is
  // accepted. The message quotes the name as given, even when it is empty.
  for (std::string_view bad : {"hfsql", "", "PostgreSQL"}) {
    auto d = targetDialect(bad);
    ASSERT_FALSE(d) << bad;
    EXPECT_THAT(d, ErrorText("target SGBD \"" + std::string(bad) + "\" has no supported destination dialect"));
  }
}

// Stores a copy of each message, since Broadcast only receives a reference.
struct recordingHub : logging::Broadcaster {
  std::vector<Json> got;
  void Broadcast(const Json& m) override { got.push_back(m); }
};

TEST(ErrorEvent, ExactMembersAndNoHub) {
  auto hub = std::make_shared<recordingHub>();
  emitErrorEvent(nullptr, "j1", "table T: DDL failed: x");  // no hub: nothing
  emitErrorEvent(hub.get(), "j1", "table T: DDL failed: x");
  // Exactly one message shows that the call with a null hub did nothing and the second call
  // broadcast once.
  ASSERT_EQ(hub->got.size(), 1u);
  EXPECT_EQ(json::dump(hub->got[0]), R"({"type":"error","job_id":"j1","message":"table T: DDL failed: x"})");
  // The count rounds up, so 5001 rows in batches of 5000 make 2, the last holding one row. A batch
  // size of 0 gives 0 instead of a division by zero.
  EXPECT_EQ(batchCount(0, 5000), 0);
  EXPECT_EQ(batchCount(5000, 5000), 1);
  EXPECT_EQ(batchCount(5001, 5000), 2);
  EXPECT_EQ(batchCount(5001, 0), 0);
}

}  // namespace
}  // namespace cvx::transfer
