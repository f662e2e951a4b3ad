// Opening the store, its connection lease and the shared kit.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/format.hpp"
#include "sql/errors.hpp"
#include "store/fixtures.hpp"
#include "store/migrations.hpp"
#include "support/matchers.hpp"

namespace cvx::store {
namespace {

using ::testing::StartsWith;

using namespace testing;

// A stat that fails gives 0, which equals none of the modes the tests expect, so a missing file
// fails the check. The mask drops the file-type bits that st_mode also carries.
unsigned fileMode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

TEST(StoreOpenTest, CreatesTheFileAndItsJournalsReadableByTheOwnerOnly) {
  auto path = tempStorePath("corvane.db");
  auto s = Store::New(path);
  CVX_ASSERT_OK(s);
  ASSERT_TRUE((*s)->Migrate()) << "migrate";
  auto lease = (*s)->lease(Context());
  ASSERT_TRUE(lease);
  std::string mode;
  ASSERT_TRUE(lease->query_row(Context(), "PRAGMA journal_mode").scan(&mode));
  EXPECT_EQ(mode, "wal");
  // SQLite keeps both settings per connection and not in the file, so they are read through the
  // store's own lease; a second connection would show its own defaults.
  std::int64_t fk = 0, timeout = 0;
  ASSERT_TRUE(lease->query_row(Context(), "PRAGMA foreign_keys").scan(&fk));
  ASSERT_TRUE(lease->query_row(Context(), "PRAGMA busy_timeout").scan(&timeout));
  EXPECT_EQ(fk, 1);
  EXPECT_EQ(timeout, 5000);
  // Must run before the release and Close: SQLite deletes the -wal and -shm files when the last
  // connection closes, and fileMode would then give 0.
  for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_EQ(fileMode(path + suffix), 0600u) << suffix;
  lease->release();
  EXPECT_TRUE((*s)->Close());
}

TEST(StoreOpenTest, MemoryStoreIsPrivateAndMigrates) {
  auto a = Store::New(":memory:");
  auto b = Store::New(":memory:");
  ASSERT_TRUE(a && b);
  ASSERT_TRUE((*a)->Migrate());
  auto la = (*a)->lease(Context());
  auto lb = (*b)->lease(Context());
  ASSERT_TRUE(la && lb);
  std::string mode;
  ASSERT_TRUE(la->query_row(Context(), "PRAGMA journal_mode").scan(&mode));
  EXPECT_EQ(mode, "memory");
  EXPECT_TRUE(tableExists(la->conn(), "connections"));
  EXPECT_FALSE(tableExists(lb->conn(), "connections"));
  EXPECT_TRUE(columnExists(la->conn(), "transfer_schemas", "index_hints_json"));
  // columnExists matches the exact spelling, although SQLite itself ignores case in column names.
  EXPECT_FALSE(columnExists(la->conn(), "transfer_schemas", "INDEX_HINTS_JSON"));
  EXPECT_FALSE(columnExists(la->conn(), "no_such_table", "id"));
}

TEST(StoreOpenTest, OpenFailureIsReported) {
  auto s = Store::New(tempStorePath("x") + "/missing/corvane.db");
  ASSERT_THAT(s, HasErrorText(StartsWith("store: open database: ")));

  auto dir = tempStorePath("not-a-database");
  execFile(dir, "");  // an empty file is a valid database; overwrite it with junk
  {
    FILE* f = std::fopen(dir.c_str(), "w");
    std::fputs("this is not a database file, not even close to one, padded past the header.........", f);
    std::fclose(f);
  }
  // SQLite does not read the file's content on opening it, so junk gets past the open step and is
  // only found by the first access, hence the ping prefix here and the open prefix for the missing
  // folder.
  auto junk = Store::New(dir);
  ASSERT_THAT(junk, HasErrorText(StartsWith("store: ping database: ")));
}

TEST(StoreOpenTest, TheDefaultFileLiesInTheDataFolder) {
  auto home = tempStorePath("config");
  const char* saved = std::getenv("XDG_CONFIG_HOME");
  std::string previous = saved ? saved : "";
  ::setenv("XDG_CONFIG_HOME", home.c_str(), 1);
  auto path = defaultStorePath();
  // Restored before the assertions, since a failing ASSERT returns from the test and would leave
  // the changed variable to later tests in the process. A variable that was not set is removed,
  // not set to empty.
  if (saved) ::setenv("XDG_CONFIG_HOME", previous.c_str(), 1);
  else ::unsetenv("XDG_CONFIG_HOME");
  ASSERT_THAT(path, IsOkAndHolds(home + "/Corvane/corvane.db"));
  EXPECT_EQ(fileMode(home + "/Corvane"), 0700u);
}

TEST(StoreLeaseTest, ANestedTakeOnOneThreadFailsAtOnce) {
  auto s = *Store::New(":memory:");
  auto first = s->lease(Context());
  ASSERT_TRUE(first);
  // The first lease can only be released by this same thread, so a second take that waited for it
  // would never succeed. The time limit shows that the refusal comes without a long wait.
  auto start = std::chrono::steady_clock::now();
  auto second = s->lease(Context());
  ASSERT_THAT(second, ErrorText("store: the connection lease is already held by this thread"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  first->release();
  EXPECT_TRUE(s->lease(Context()));  // free again once released
}

TEST(StoreLeaseTest, ManyThreadsAreServedOneAtATime) {
  auto s = *Store::New(":memory:");
  ASSERT_TRUE(s->Migrate());
  std::atomic<int> inside{0}, most{0}, served{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        auto lease = s->lease(Context());
        CVX_ASSERT_OK(lease);
        int now = ++inside;
        // Raises most to now without losing another thread's higher mark: a failed exchange
        // reloads prev and the test runs again. With most at 0 and now at 1 it stores 1; for the
        // next lone holder 1 > 1 is false and nothing is written.
        int prev = most.load();
        while (now > prev && !most.compare_exchange_weak(prev, now)) {
        }
        // The mark of the holder survives the previous holder's release.
        auto [bounded, cancel] = with_deadline(Context(), cvx::now() + std::chrono::seconds(2));
        // If the mark were lost, this take would wait on the lease its own thread holds; the
        // two-second deadline then ends it with another error instead of a hang.
        auto nested = s->lease(bounded);
        ASSERT_THAT(nested, ErrorText("store: the connection lease is already held by this thread"));
        ASSERT_TRUE(lease->exec(Context(),
                                "INSERT INTO smtp_config (id, host) VALUES (1, ?) "
                                "ON CONFLICT(id) DO UPDATE SET host=excluded.host",
                                {sql::Value(std::to_string(t))}));
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        // Lowered while the lease is still held, as the lease goes at the end of the loop body.
        // Lowering it later would let the next holder count 2.
        --inside;
        ++served;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(served.load(), 40);
}

TEST(StoreLeaseTest, ATransactionLeftOpenIsRolledBackAtRelease) {
  auto s = *Store::New(":memory:");
  ASSERT_TRUE(s->Migrate());
  {
    // The block's end destroys the lease, and that release is what must roll back.
    auto lease = *s->lease(Context());
    ASSERT_TRUE(lease.exec(Context(), "BEGIN"));
    ASSERT_TRUE(lease.exec(Context(), "INSERT INTO smtp_config (id, host) VALUES (1, 'h')"));
  }
  {
    // A cancelled caller's leftover is rolled back as well.
    auto ctx = with_cancel(Context());
    auto lease = *s->lease(ctx.first);
    ASSERT_TRUE(lease.exec(ctx.first, "BEGIN"));
    ASSERT_TRUE(lease.exec(ctx.first, "INSERT INTO smtp_config (id, host) VALUES (1, 'h')"));
    // Cancels while the lease is still alive, so the release runs after the context has ended and
    // the rollback cannot depend on it.
    ctx.second();
  }
  auto lease = *s->lease(Context());
  std::int64_t n = -1;
  ASSERT_TRUE(lease.query_row(Context(), "SELECT COUNT(*) FROM smtp_config").scan(&n));
  EXPECT_EQ(n, 0);
  EXPECT_TRUE(lease.exec(Context(), "BEGIN"));  // no transaction is still open
  EXPECT_TRUE(lease.exec(Context(), "ROLLBACK"));
}

TEST(StoreKitTest, TimeForms) {
  using namespace std::chrono;
  Instant t = sys_days(2024y / 5 / 1) + 10h + 20min + 30s + 120ms;
  EXPECT_EQ(formatSQLiteTime(t), "2024-05-01T10:20:30.12Z");
  EXPECT_EQ(formatSQLiteTime(sys_days(2024y / 5 / 1) + 10h), "2024-05-01T10:00:00Z");
  EXPECT_EQ(formatSQLiteSeconds(t), "2024-05-01 10:20:30");
  EXPECT_EQ(formatSQLiteSeconds(t + 900ms), "2024-05-01 10:20:31");  // cut, never rounded: 30.12 + 0.9
  struct Case {
    std::string text;
    std::optional<Instant> want;
  };
  // The offset form is brought to UTC: 12:20:30 at +02:00 is 10:20:30. The empty text is an error
  // like any other unreadable one.
  for (const Case& c : std::vector<Case>{{"2024-05-01 10:20:30", sys_days(2024y / 5 / 1) + 10h + 20min + 30s},
                                         {"2024-05-01T10:20:30.12Z", t},
                                         {"2024-05-01T12:20:30+02:00", sys_days(2024y / 5 / 1) + 10h + 20min + 30s},
                                         {"01/05/2024", std::nullopt},
                                         {"", std::nullopt}}) {
    auto got = parseSQLiteTime(c.text);
    if (c.want) {
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(*got, *c.want) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_THAT(got, ErrorText(cvx::sprintf("invalid SQLite timestamp %q", c.text)));
    }
  }
  EXPECT_EQ(readSQLiteSeconds("2024-05-01 10:20:30"), sys_days(2024y / 5 / 1) + 10h + 20min + 30s);
  EXPECT_EQ(readSQLiteSeconds("garbage"), Instant{});
  EXPECT_EQ(readSQLiteTime("garbage"), Instant{});
  // nowText must keep the fraction of the second: a text cut to whole seconds would normally read
  // back earlier than this mark.
  auto before = floor<nanoseconds>(cvx::now());
  auto read = readSQLiteTime(nowText());
  EXPECT_GE(read, before);
  EXPECT_LE(read, cvx::now());
}

TEST(StoreKitTest, GeneratedIDsAreDistinctLowerHex) {
  auto a = generateID(), b = generateID();
  EXPECT_NE(a, b);
  ASSERT_EQ(a.size(), 32u);
  for (char c : a) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << a;
}

TEST(StoreKitTest, BusyIsRecognisedByResultCodeThenText) {
  auto engine = [](std::int64_t code, std::string message) {
    sql::EngineError e;
    e.engine = "sqlite";
    e.number = code;
    e.message = std::move(message);
    return sql::engine_error(e);
  };
  struct Case {
    Error err;
    bool busy;
  };
  // The message "x" shows that the code alone decides. Extended codes hold the primary one in
  // their low byte: 517 = 2 * 256 + 5, so it counts as 5. The plain errors carry no code and are
  // matched by their text, in upper or lower case.
  for (const Case& c : std::vector<Case>{{engine(5, "x"), true},
                                         {engine(517, "x"), true},  // SQLITE_BUSY_SNAPSHOT
                                         {engine(6, "x"), true},
                                         {engine(19, "constraint failed"), false},
                                         {Error("jobs: insert: database is locked"), true},
                                         {Error("SQLITE_BUSY"), true},
                                         {Error("sqlite_locked (6)"), true},
                                         {Error("no such table: x"), false}})
    EXPECT_EQ(isSQLiteBusy(c.err), c.busy) << c.err.text();

  // The real thing: a writer holds the file while the store's statement waits out its busy timeout.
  auto path = tempStorePath("busy.db");
  auto s = *Store::New(path);
  ASSERT_TRUE(s->Migrate());
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
  // IMMEDIATE takes the write lock at once; a plain BEGIN would take no lock until its first
  // statement.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  auto lease = *s->lease(Context());
  // Shortens the wait on this connection from the store's 5000 ms, so the refused insert returns
  // soon.
  ASSERT_TRUE(lease.exec(Context(), "PRAGMA busy_timeout=50"));
  auto r = lease.exec(Context(), "INSERT INTO smtp_config (id) VALUES (1)");
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  ASSERT_FALSE(r);
  EXPECT_TRUE(isSQLiteBusy(r.error())) << r.error().text();
}

}  // namespace
}  // namespace cvx::store
