// The import's identity checks and its create/overwrite/skip/rename planning.
#include "configexport/import_plan.hpp"
#include "support/matchers.hpp"

#include <gtest/gtest.h>

namespace cvx::configexport {
namespace {

// Sets only the ID and the name, the two values the planning tests reach through
// connectionIdentity. The other fields keep their defaults.
ExportConnection conn(std::string id, std::string name) {
  ExportConnection c;
  c.ID = std::move(id);
  c.Name = std::move(name);
  return c;
}

ExportModel model(std::string id, std::string name) {
  ExportModel m;
  m.ID = std::move(id);
  m.Name = std::move(name);
  return m;
}

// Files each record under its normalised name, the key by which planNamedImports finds it. Names
// that normalise alike share one vector: "Prod" and "prod" both go under "prod", which is how the
// conflict test gets two matches for one name.
existingNamedRecords stored(std::initializer_list<std::pair<std::string, std::string>> records) {
  existingNamedRecords out;
  for (const auto& [id, name] : records) out[normalizedImportName(name)].push_back({id, name, importAction::Create});
  return out;
}

// Tests the shape only: 32 lowercase hex digits. A document id such as "doc-new" fails it, so a
// pass shows that the plan did not reuse the document's id.
bool isNewID(const std::string& id) {
  return id.size() == 32 && id.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Each row pairs a list of entries with the exact error text. Indexes in the messages count from
// zero, so connection[1] is the second entry.
TEST(ValidateImportIDsAndNames, RefusesTheFirstBadEntryAsInvalid) {
  struct Case {
    const char* what;
    std::vector<ExportConnection> entries;
    const char* want;  // empty when accepted
  };
  // In the duplicate id row the second entry also has an empty name, so the expected text fixes
  // the order: the ID is checked before the name. The last row's name is a no-break space and a
  // space, which counts as blank, while "a" and "a " stay two different IDs because IDs are
  // compared untrimmed.
  std::vector<Case> cases = {
      {"names differing in case and outer blanks",
       {conn("a", "Prod"), conn("b", " pROD\t")},
       "configuration import invalid: ambiguous connection names \"Prod\" and \" pROD\\t\""},
      {"Unicode case",
       {conn("a", "ÉCOLE"), conn("b", "école")},
       "configuration import invalid: ambiguous connection names \"ÉCOLE\" and \"école\""},
      {"ids differing by a trailing blank are two ids", {conn("a", "x"), conn("a ", "y")}, ""},
      {"blank id", {conn("a", "x"), conn(" \t", "y")}, "configuration import invalid: connection[1] ID is required"},
      {"duplicate id before the name",
       {conn("a", "x"), conn("a", "")},
       "configuration import invalid: duplicate connection ID \"a\""},
      {"blank name",
       {conn("a", "x"), conn("b", "\u00a0 ")},
       "configuration import invalid: connection[1] name is required"},
  };
  for (const Case& tc : cases) {
    auto r = validateImportIDsAndNames(tc.entries, connectionIdentity, "connection");
    // For an accepted row r holds no error. The message that reads r.error() is evaluated only if
    // the expectation fails.
    if (std::string(tc.want).empty()) {
      EXPECT_TRUE(r) << tc.what << ": " << r.error().text();
      continue;
    }
    // Must be fatal: the next two lines read r.error(), which needs a failed result.
    ASSERT_THAT(r, ErrorText(tc.want)) << tc.what;
    EXPECT_TRUE(is(r.error(), ErrConfigurationImportInvalid())) << tc.what;
    // The two error kinds have to stay distinct, so matching one must not also match the other.
    EXPECT_FALSE(is(r.error(), ErrConfigurationImportConflict())) << tc.what;
  }

  // The same check works on models through modelIdentity, and the index is that of the failing
  // entry after two good ones.
  auto third = validateImportIDsAndNames(std::vector{model("m1", "A"), model("m2", "B"), model("m3", "")},
                                         modelIdentity, "model");
  ASSERT_THAT(third, ErrorText("configuration import invalid: model[2] name is required"));
}

// The first and third entries match stored names in another case, the second matches nothing.
// Plans keep the order of the entries, so plans[1] belongs to "doc-new" in each of the three runs.
TEST(PlanNamedImports, ActionIDAndNamePerResolution) {
  const existingNamedRecords existing = stored({{"stored-prod", "Prod"}, {"stored-dev", "dev"}});
  const std::vector<ExportConnection> entries = {conn("doc-prod", "PROD"), conn("doc-new", "  Nouveau "),
                                                 conn("doc-dev", "Dev")};

  auto skip =
      planNamedImports(entries, existing, ConfigurationConflictResolution("skip"), connectionIdentity, "connection");
  CVX_ASSERT_OK(skip);
  EXPECT_EQ(skip->plans[0].action, importAction::Skip);
  EXPECT_EQ(skip->plans[0].actualID, "stored-prod");
  // The plan carries the document's spelling even when the entry is skipped and the stored record
  // stays "Prod".
  EXPECT_EQ(skip->plans[0].name, "PROD");
  EXPECT_EQ(skip->plans[1].action, importAction::Create);
  EXPECT_EQ(skip->plans[1].name, "  Nouveau ");  // kept exactly as written
  EXPECT_TRUE(isNewID(skip->plans[1].actualID));
  // idMap leads from a document ID to the ID used in the store. It must cover skipped entries too,
  // since models in the document may still refer to them.
  EXPECT_EQ(skip->idMap.at("doc-prod"), "stored-prod");
  EXPECT_EQ(skip->idMap.at("doc-new"), skip->plans[1].actualID);
  EXPECT_EQ(skip->idMap.at("doc-dev"), "stored-dev");

  auto over = planNamedImports(entries, existing, ConfigurationConflictResolution("overwrite"), connectionIdentity,
                               "connection");
  ASSERT_TRUE(over);
  EXPECT_EQ(over->plans[0].action, importAction::Overwrite);
  EXPECT_EQ(over->plans[0].actualID, "stored-prod");
  EXPECT_EQ(over->plans[0].name, "PROD");  // an overwrite may change the stored name's case
  EXPECT_EQ(over->plans[2].name, "Dev");

  auto renamed =
      planNamedImports(entries, existing, ConfigurationConflictResolution("rename"), connectionIdentity, "connection");
  ASSERT_TRUE(renamed);
  // A rename is planned as a create under a fresh ID, so the stored "Prod" is left alone.
  EXPECT_EQ(renamed->plans[0].action, importAction::Create);
  EXPECT_EQ(renamed->plans[0].name, "PROD (imported)");
  EXPECT_TRUE(isNewID(renamed->plans[0].actualID));
  // The renamed entry and the new one both receive generated IDs, and these must not collide.
  EXPECT_NE(renamed->plans[0].actualID, renamed->plans[1].actualID);
  EXPECT_EQ(renamed->idMap.at("doc-prod"), renamed->plans[0].actualID);
  EXPECT_EQ(renamed->plans[2].name, "Dev (imported)");
}

TEST(PlanNamedImports, RenamedNamesAvoidStoredNamesDocumentNamesAndEachOther) {
  struct Case {
    const char* what;
    existingNamedRecords existing;
    std::vector<ExportModel> entries;
    std::vector<std::string> want;
  };
  // In the first row "PROD (imported)" normalises to the stored "prod (imported)", so the number 2
  // is tried next. In the second row the suffix is held by a later entry, so the document's names
  // must be known before the first rename is chosen. That later entry has no stored match and
  // keeps its name, blanks included.
  std::vector<Case> cases = {
      {"stored suffix taken",
       stored({{"1", "Prod"}, {"2", "prod (IMPORTED)"}}),
       {model("a", "PROD")},
       {"PROD (imported 2)"}},
      {"another entry holds the suffix",
       stored({{"1", "Prod"}}),
       {model("a", "PROD"), model("b", " Prod (imported) ")},
       {"PROD (imported 2)", " Prod (imported) "}},
      {"second and third imports of the same document",
       stored({{"1", "Prod"}, {"2", "Prod (imported)"}, {"3", "Prod (imported 2)"}}),
       {model("a", "Prod")},
       {"Prod (imported 3)"}},
  };
  for (const Case& tc : cases) {
    auto r =
        planNamedImports(tc.entries, tc.existing, ConfigurationConflictResolution("rename"), modelIdentity, "model");
    ASSERT_TRUE(r) << tc.what << ": " << r.error().text();
    // Checked before the loop, which indexes plans by the length of want.
    ASSERT_EQ(r->plans.size(), tc.want.size()) << tc.what;
    for (size_t i = 0; i < tc.want.size(); ++i) EXPECT_EQ(r->plans[i].name, tc.want[i]) << tc.what;
  }
}

// With two records under "prod" there is no single one to skip, overwrite or rename against, so
// the resolution makes no difference.
TEST(PlanNamedImports, TwoStoredNamesEqualOnceNormalisedConflictUnderEveryResolution) {
  const existingNamedRecords existing = stored({{"1", "Prod"}, {"2", "prod"}});
  for (std::string_view resolution : {"skip", "rename", "overwrite"}) {
    auto r = planNamedImports(std::vector{conn("a", "PROD")}, existing, ConfigurationConflictResolution(resolution),
                              connectionIdentity, "connection");
    ASSERT_FALSE(r) << resolution;
    EXPECT_THAT(r,
                ErrorText("configuration import conflict: connection name \"PROD\" matches multiple existing records"));
    EXPECT_TRUE(is(r.error(), ErrConfigurationImportConflict()));
  }
}

TEST(NormalizedImportName, TrimsUnicodeBlanksAndLowersUnicodeCase) {
  EXPECT_EQ(normalizedImportName("\u00a0 ÉCOLE Ünïcode\t\n"), "école ünïcode");
  EXPECT_EQ(normalizedImportName(" Prod (Imported 2) "), "prod (imported 2)");
  // The second argument holds names already taken, in normalised form, while the result keeps the
  // case of the base. With "base (imported)" and "base (imported 2)" taken, the first free name is
  // number 3.
  EXPECT_EQ(nextImportedName("Base", {}), "Base (imported)");
  EXPECT_EQ(nextImportedName("Base", {"base (imported)", "base (imported 2)"}), "Base (imported 3)");
}

}  // namespace
}  // namespace cvx::configexport
