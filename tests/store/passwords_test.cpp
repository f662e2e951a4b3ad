// Sealed passwords in the store: the key for a store, legacy clear values, connections and SMTP settings.
#include <sys/stat.h>

#include <filesystem>

#include "base/format.hpp"
#include "domain/errors.hpp"
#include "store/fixtures.hpp"
#include "store/migrations.hpp"
#include "store/passwords.hpp"
#include "support/matchers.hpp"

namespace cvx::store {
namespace {

using ::testing::StartsWith;

using namespace testing;

// Follows passwords from clear text to sealed storage and back, using real stores in files or in
// memory. Legacy stores are migrated first and sealed afterwards, and then the repositories read
// them with the same key. Values sealed under a different key play the part of data that cannot be
// opened: they must be left alone, reported or turned into an error, depending on the path.
// Repository tests compare what callers get with what the columns hold, so that a blank password
// in a result is not mistaken for a lost one.
sealing::Key keyOf(char c) {
  sealing::Key k;
  k.bytes.fill(static_cast<std::uint8_t>(c));
  return k;
}

// Stores in these tests are written and read under this key. Keys filled with another letter
// produce values that look sealed but do not open with it.
const sealing::Key kKey = keyOf('k');

// Migration comes before the store is handed out, because the repositories and the sealing step
// need the current tables. Given the path of an older file, the same call upgrades it in place.
std::shared_ptr<Store> migrated(const std::string& path) {
  auto s = Store::New(path);
  CVX_EXPECT_OK(s);
  auto r = (*s)->Migrate();
  CVX_EXPECT_OK(r);
  return *s;
}

// The password is derived from the name, so conn("src") carries "pw-src" and a later check can
// tell which record a password came from.
domain::Connection conn(std::string name, std::string type = "postgresql") {
  domain::Connection c;
  c.Name = std::move(name);
  c.SGBDType = domain::SGBDType(type);
  c.Host = "db.local";
  c.Port = 5432;
  c.Username = "u";
  c.Password = "pw-" + c.Name;
  c.DatabaseName = "d";
  return c;
}

TEST(LegacyPasswordsTest, ClearValuesAreSealedOnceAndForeignOnesLeft) {
  auto path = tempStorePath("legacy.db");
  std::string foreign = *sealing::encryptPassword(keyOf('o'), "sealed elsewhere");
  // The old file is written before any store opens it. It mixes clear values with one sealed under
  // another key, so a single pass has to tell the two kinds apart.
  execFile(path, v12Tables() + kV12Rows + legacyMarker(12) +
                     "UPDATE connections SET hfsql_password='hf-clear' WHERE id='c1';"
                     "UPDATE model_tables SET hfsql_password='table-clear';"
                     "INSERT INTO connections (id, name, sgbd_type, host, username, password) VALUES "
                     "('c3', 'foreign', 'mysql', 'h', 'u', '" +
                     foreign + "');");
  auto s = migrated(path);
  // Capturing starts after the migration, so the count of one entry covers the sealing step alone.
  LogCapture logs;
  ASSERT_TRUE(sealLegacyPasswords(*s, kKey));
  ASSERT_EQ(logs.entries().size(), 1u);
  const auto& e = logs.entries()[0];
  EXPECT_EQ(e.level, logging::Level::Warn);
  EXPECT_EQ(e.message, "sealed passwords stored in clear by an earlier version");
  // The count is of values, not rows: c1 alone adds two, its password and its hfsql_password. The
  // value in c3 is counted as unreadable instead.
  EXPECT_EQ(e.attr("sealed")->int_value(), 4);
  EXPECT_EQ(e.attr("unreadable")->int_value(), 1);
  EXPECT_TRUE(e.attr("local_only")->bool_value());
  // The planted secrets "hf-clear" and "table-clear" both contain the word searched for, so
  // finding it in an attribute would mean a password was logged. The message itself uses the word,
  // which is why only attributes are searched.
  for (const auto& a : e.attrs)
    if (a.value.kind() == logging::Value::Kind::Text) {
      EXPECT_EQ(a.value.text().find("clear"), std::string::npos);
    }

  // Stored sealed now, and read back equal.
  auto lease = *s->lease(Context());
  for (auto column : {"password", "hfsql_password"})
    EXPECT_TRUE(sealing::hasSealedShape(
        *queryText(lease.conn(), cvx::sprintf("SELECT %s FROM connections WHERE id='c1'", column))));
  EXPECT_EQ(*sealing::decryptPassword(kKey, *queryText(lease.conn(), "SELECT hfsql_password FROM model_tables")),
            "table-clear");
  // The foreign value must stay exactly as it was. Treating it as clear text and sealing it again
  // would put it out of reach even for the key that made it.
  EXPECT_EQ(*queryText(lease.conn(), "SELECT password FROM connections WHERE id='c3'"), foreign);
  // Given back by hand, since the variable lives until the end of the test while the repository
  // calls below use the same store.
  lease.release();

  ConnectionRepository repo(s, kKey);
  auto c1 = repo.GetForConnect(Context(), "c1");
  CVX_ASSERT_OK(c1);
  EXPECT_EQ(c1->Password, "p1");
  EXPECT_EQ(c1->HFSQLPassword, "hf-clear");
  auto c3 = repo.GetForConnect(Context(), "c3");
  ASSERT_THAT(c3, HasErrorText(StartsWith("connections: decrypt password: crypto: decrypt: ")));

  // A second start finds nothing left to seal; the value it cannot open is reported again.
  LogCapture again;
  ASSERT_TRUE(sealLegacyPasswords(*s, kKey));
  ASSERT_EQ(again.entries().size(), 1u);
  // Zero shows that values sealed by the first pass are recognised and not sealed a second time.
  EXPECT_EQ(again.entries()[0].attr("sealed")->int_value(), 0);
  EXPECT_EQ(again.entries()[0].attr("unreadable")->int_value(), 1);
}

TEST(LegacyPasswordsTest, TheKeyFileIsCreatedOnlyForAStoreWithoutSealedValues) {
  ::unsetenv("CVX_SEALING_KEY");
  // The environment variable is removed first, so a key set in the surrounding shell cannot decide
  // the outcome.
  auto path = tempStorePath("keyed.db");
  auto folder = std::filesystem::path(path).parent_path().string();
  auto s = migrated(path);
  {
    ConnectionRepository repo(s, kKey);
    ASSERT_TRUE(repo.Create(Context(), conn("clear-only")));  // sealed under kKey, not the file's key
  }
  // A store with sealed values and no key: refused, naming the missing file, nothing created.
  auto refused = loadSealingKey(*s, folder);
  ASSERT_THAT(refused, HasErrorText(folder + "/sealing.key"));
  // A new key could not open the values already stored, and its presence would hide that the right
  // one is missing. Refusing has to leave the folder as it was.
  EXPECT_FALSE(std::filesystem::exists(folder + "/sealing.key"));

  auto fresh = migrated(tempStorePath("fresh.db"));
  auto freshFolder = tempStorePath("x");
  // tempStorePath only supplies a path here; it is used as a folder and so has to be created
  // before the key file can go into it.
  std::filesystem::create_directories(freshFolder);
  auto key = loadSealingKey(*fresh, freshFolder);
  CVX_ASSERT_OK(key);
  EXPECT_TRUE(std::filesystem::exists(freshFolder + "/sealing.key"));
}

TEST(ConnectionRepositoryTest, PasswordsLeaveOnlyForConnecting) {
  auto s = migrated(":memory:");
  ConnectionRepository repo(s, kKey);
  auto c = conn("src", "hfsql");
  c.HFSQLPassword = "hf";
  auto created = repo.Create(Context(), c);
  CVX_ASSERT_OK(created);
  EXPECT_EQ(created->Password, "");
  EXPECT_EQ(created->HFSQLPassword, "");
  // The mode was not set by the test, so this value is filled in on creation.
  EXPECT_EQ(created->HFSQLMode, "client_server");
  EXPECT_EQ(created->Revision, 1);
  EXPECT_EQ(created->ID.size(), 32u);

  auto byID = *repo.GetByID(Context(), created->ID);
  EXPECT_EQ(byID.Password, "");
  EXPECT_EQ(byID.HFSQLPassword, "");
  EXPECT_EQ(byID.Name, "src");
  auto list = repo.List(Context());
  ASSERT_TRUE(list && list->size() == 1);
  for (const auto& listed : *list) {
    EXPECT_EQ(listed.Password, "");
    EXPECT_EQ(listed.HFSQLPassword, "");
  }
  auto forConnect = *repo.GetForConnect(Context(), created->ID);
  EXPECT_EQ(forConnect.Password, "pw-src");
  EXPECT_EQ(forConnect.HFSQLPassword, "hf");

  // Empty fields keep the stored values; a set field replaces its own.
  auto update = byID;
  // The record being saved came from a normal read, so both its passwords are blank. Taking blank
  // to mean "erase" would lose them whenever someone edited only the host.
  update.Host = "elsewhere";
  ASSERT_TRUE(repo.Update(Context(), update));
  auto kept = *repo.GetForConnect(Context(), created->ID);
  EXPECT_EQ(kept.Password, "pw-src");
  EXPECT_EQ(kept.HFSQLPassword, "hf");
  EXPECT_EQ(kept.Host, "elsewhere");
  update.Password = "new";
  ASSERT_TRUE(repo.Update(Context(), update));
  auto replaced = *repo.GetForConnect(Context(), created->ID);
  EXPECT_EQ(replaced.Password, "new");
  EXPECT_EQ(replaced.HFSQLPassword, "hf");
  // Creation gives revision 1 and the two updates add one each, which makes 3.
  EXPECT_EQ(replaced.Revision, 3);

  // Nothing in the store is in clear.
  auto lease = *s->lease(Context());
  // The bar marks where the second column starts, so searching for "|hf" looks for a clear
  // password right at that place.
  auto stored = *queryText(lease.conn(), "SELECT password || '|' || hfsql_password FROM connections");
  EXPECT_EQ(stored.find("new"), std::string::npos);
  EXPECT_EQ(stored.find("|hf"), std::string::npos);
}

TEST(ConnectionRepositoryTest, NamesRevisionsAndMissingRows) {
  auto s = migrated(":memory:");
  ConnectionRepository repo(s, kKey);
  auto first = *repo.Create(Context(), conn("Orders"));
  ASSERT_TRUE(repo.Create(Context(), conn("orders")));  // names differing in case are distinct

  auto taken = repo.Create(Context(), conn("Orders"));
  ASSERT_THAT(taken, HasErrorText(StartsWith("connections: insert: ")));
  const auto* nt = as<domain::NameTakenError>(taken.error());
  ASSERT_NE(nt, nullptr);
  EXPECT_EQ(nt->Subject, "Une connexion nommée");
  EXPECT_EQ(nt->Name, "Orders");
  EXPECT_TRUE(is(taken.error(), domain::ErrNameAlreadyUsed()));

  auto rename = first;
  rename.Name = "orders";
  // The new name belongs to the second connection, so an update must report the same typed error
  // as an insert, under its own prefix.
  auto clash = repo.Update(Context(), rename);
  ASSERT_THAT(clash, HasErrorText(StartsWith("connections: update: ")));
  EXPECT_NE(as<domain::NameTakenError>(clash.error()), nullptr);

  auto before = *repo.GetByID(Context(), first.ID);
  rename.Name = "Orders v2";
  ASSERT_TRUE(repo.Update(Context(), rename));
  auto after = *repo.GetByID(Context(), first.ID);
  EXPECT_EQ(after.Revision, before.Revision + 1);
  EXPECT_EQ(after.CreatedAt, before.CreatedAt);
  // Equality is allowed because both times may fall on the same clock reading.
  EXPECT_GE(after.UpdatedAt, before.UpdatedAt);

  struct Case {
    std::string name;
    Result<void> result;
    std::string want;
  };
  auto ghost = conn("ghost");
  // The record is otherwise valid, so the update gets past validation and fails on the missing id.
  ghost.ID = "nope";
  // This record has neither a name nor an id. The expected message is about the name, so
  // validation has to come before the lookup.
  auto bad = conn("");
  {
    auto lease = *s->lease(Context());
    // The model uses the first connection as both source and destination, which is what makes
    // deleting that connection fail below.
    ASSERT_TRUE(lease.exec(Context(),
                           "INSERT INTO transfer_models (id, name, source_connection_id, dest_connection_id) "
                           "VALUES ('m', 'm', ?, ?)",
                           {sql::Value(first.ID), sql::Value(first.ID)}));
  }
  // The calls run in the order written while the list is built; the loop afterwards only compares
  // the results.
  std::vector<Case> cases = {
      {"update of a missing id", repo.Update(Context(), ghost), "connections: not found: nope"},
      {"delete of a missing id", repo.Delete(Context(), "nope"), "connections: not found: nope"},
      {"delete of a connection in use", repo.Delete(Context(), first.ID), "connections: delete: "},
      {"invalid record", repo.Update(Context(), bad), "connections: validate: connection name is required"},
  };
  for (const auto& c : cases) {
    ASSERT_THAT(c.result, HasErrorText(StartsWith(c.want))) << c.name;
  }
  auto missing = repo.GetByID(Context(), "nope");
  ASSERT_THAT(missing, ErrorText("connections: not found: nope"));
  auto list = repo.List(Context());
  ASSERT_TRUE(list && list->size() == 2u);
  EXPECT_EQ(list->front().Name, "Orders v2");  // byte order: upper case first
}

TEST(ConfigRepositoryTest, SMTPSettingsKeepSetOrClearThePassword) {
  auto s = migrated(":memory:");
  ConfigRepository repo(s, kKey);
  // Reading before anything has been saved gives usable defaults and not a not-found error.
  auto fresh = *repo.GetSMTP(Context());
  EXPECT_EQ(fresh.Config.SecurityType.str(), "none");
  EXPECT_EQ(fresh.Config.Port, 0);
  EXPECT_FALSE(fresh.Config.Enabled);
  EXPECT_FALSE(fresh.PasswordStored);

  domain::SMTPConfig cfg;
  cfg.Host = "smtp.local";
  cfg.Password = "mail-secret";
  // An empty security type is accepted and reads back as "none".
  cfg.SecurityType = domain::SecurityType("");
  cfg.Enabled = true;
  ASSERT_TRUE(repo.SaveSMTP(Context(), cfg, SMTPPassword::Set));
  auto got = *repo.GetSMTP(Context());
  EXPECT_TRUE(got.PasswordStored);
  // The password itself is not returned. The separate flag is how a caller learns that one is
  // stored.
  EXPECT_EQ(got.Config.Password, "");
  EXPECT_EQ(got.Config.SecurityType.str(), "none");
  EXPECT_EQ(got.Config.Port, 0);
  EXPECT_EQ(got.Config.Username, "");
  EXPECT_TRUE(got.Config.Enabled);

  cfg.Password = "";
  cfg.Host = "other";
  // The password in the settings is blank here, but Keep decides: the stored value stays while the
  // host changes. The mode, not the blank field, says what happens to the password.
  ASSERT_TRUE(repo.SaveSMTP(Context(), cfg, SMTPPassword::Keep));
  got = *repo.GetSMTP(Context());
  EXPECT_TRUE(got.PasswordStored);
  EXPECT_EQ(got.Config.Host, "other");
  {
    auto lease = *s->lease(Context());
    auto stored = *queryText(lease.conn(), "SELECT password FROM smtp_config");
    EXPECT_EQ(*sealing::decryptPassword(kKey, stored), "mail-secret");
    // Saving again replaces the settings, so there is still one row.
    EXPECT_EQ(*queryInt(lease.conn(), "SELECT COUNT(*) FROM smtp_config"), 1);
  }

  cfg.SecurityType = domain::SecurityType("starttls");
  auto refused = repo.SaveSMTP(Context(), cfg, SMTPPassword::Keep);
  ASSERT_THAT(refused, HasErrorText(StartsWith("config: save smtp: ")));
  EXPECT_EQ(repo.GetSMTP(Context())->Config.Host, "other");

  cfg.SecurityType = domain::SecurityType("tls");
  ASSERT_TRUE(repo.SaveSMTP(Context(), cfg, SMTPPassword::Clear));
  EXPECT_FALSE(repo.GetSMTP(Context())->PasswordStored);

  // A stored password that does not open fails the read; enabled holds only for 1.
  {
    auto lease = *s->lease(Context());
    // The value has the sealed form but was made with another key, so it reaches decryption and
    // fails there.
    ASSERT_TRUE(lease.exec(Context(), "UPDATE smtp_config SET password=?, enabled=2",
                           {sql::Value(*sealing::encryptPassword(keyOf('z'), "x"))}));
  }
  // The read opens the stored password even though it does not return it, so an unusable one is
  // noticed here and not first when mail is sent.
  auto broken = repo.GetSMTP(Context());
  ASSERT_THAT(broken, HasErrorText(StartsWith("config: decrypt smtp password: crypto: decrypt: ")));
  // Clear works although the stored value cannot be opened, which offers a way out of the broken
  // state. It also lets the next read get as far as the enabled flag.
  ASSERT_TRUE(repo.SaveSMTP(Context(), cfg, SMTPPassword::Clear));
  {
    auto lease = *s->lease(Context());
    ASSERT_TRUE(lease.exec(Context(), "UPDATE smtp_config SET enabled=2"));
  }
  EXPECT_FALSE(repo.GetSMTP(Context())->Config.Enabled);
}

}  // namespace
}  // namespace cvx::store
