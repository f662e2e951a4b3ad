/*
 * Checks a destination plan's exact JSON bytes, the hash over those bytes, the execution snapshot
 * that carries the plan, and the refusals of its reader and validator. The tests start from one
 * fixed plan whose hash is empty; hashed fills it in. Whether a test changes the plan before or
 * after hashing decides which check meets the change first. The snapshot writer validates the hash
 * as well, so a plan has to be hashed before it is marshalled into a snapshot. The last test
 * covers the text, code and cause of preflight errors.
 */
#include <gtest/gtest.h>

#include <functional>

#include "assurance/plan.hpp"
#include "support/matchers.hpp"

namespace cvx::assurance {
namespace {

using ::testing::AllOf;
using ::testing::Not;
using ::testing::StartsWith;

// A plan written out by hand below; every hash here was computed apart from this code.
DestinationPlan fixturePlan() {
  DestinationPlan p;
  p.FormatVersion = 1;
  p.SourceConnectionID = "src-1";
  p.SourceConnectionRevision = 3;
  p.TargetConnectionID = "dst-1";
  p.TargetConnectionRevision = 4;
  p.ModelID = "m-1";
  p.ModelVersion = 7;
  p.Dialect = "postgresql";
  p.Destination = {"postgresql", "appdb", "schema", "public", "default", "require_existing", "appdb.public", 63};
  // The empty Name has to vanish from the JSON, as the expected text below has no "name" key in
  // its selection.
  p.Selection = {.Mode = "default", .Name = "", .CreatePolicy = "require_existing", .Origin = "user"};
  // The first target name holds the characters <, & and >, which the writer must escape. The
  // second is empty and must be left out of the JSON.
  p.Objects = std::vector<PlannedObject>{
      {"appdb", "public", "CLIENT", "client<&>", "replace", true, "none"},
      {"appdb", "public", "ORDERS", "", "append", true, "none"},
  };
  p.Actions = std::vector<Action>{{"APPEND_TABLE", "appdb", "public", "ORDERS", "target_identity_unchanged"}};
  p.Permissions = std::vector<PermissionDecision>{{"SELECT", "unknown", "APPEND_TABLE", "appdb", "public", "ORDERS"}};
  return p;
}

const std::string kHead =
    R"({"format_version":1,"source_connection_id":"src-1","source_connection_revision":3,"target_connection_id":"dst-1","target_connection_revision":4,"model_id":"m-1","model_version":7,"dialect":"postgresql",)"
    R"("destination":{"dialect":"postgresql","database":"appdb","namespace_kind":"schema","namespace":"public","selection_mode":"default","create_policy":"require_existing","display_name":"appdb.public","identifier_limit":63},)"
    R"("selection":{"mode":"default","create_policy":"require_existing","origin":"user"},)"
    R"("objects":[{"catalog":"appdb","namespace":"public","name":"CLIENT","target_name":"client\u003c\u0026\u003e","mode":"replace","exists":true,"collision":"none"},)"
    R"({"catalog":"appdb","namespace":"public","name":"ORDERS","mode":"append","exists":true,"collision":"none"}],)"
    R"("actions":[{"kind":"APPEND_TABLE","catalog":"appdb","namespace":"public","object":"ORDERS","postcondition":"target_identity_unchanged"}],)"
    R"("permissions":[{"operation":"SELECT","status":"unknown","action":"APPEND_TABLE","catalog":"appdb","namespace":"public","object":"ORDERS"}],)"
    R"("warnings":)";

// Takes the plan by value, so the caller's copy keeps its old hash. A hash already present does
// not influence the new one, so a changed plan can simply be hashed again.
DestinationPlan hashed(DestinationPlan p) {
  p.Hash = CanonicalDestinationPlanHash(p).value();
  return p;
}

TEST(DestinationPlan, CanonicalBytesAndHashesMatchTheHandWrittenForm) {
  struct Case {
    // Unset and empty are different values here: they are written as null and [] and so lead to
    // different hashes.
    std::optional<std::vector<std::string>> warnings;
    std::string written;
    std::string hash;
  };
  for (const Case& c : std::vector<Case>{
           {std::nullopt, "null", "4f301184a551e695252b3f671baad4bb2005fd262c531ee5a207f59649231445"},
           {std::vector<std::string>{}, "[]", "c31c3175343bab378a78d433a0f24011f85fa3f7ab6b297368fb1cd386aa1843"},
           {std::vector<std::string>{"a\xe2\x80\xa8"
                                     "b\x01"
                                     "c\xff"},
            R"(["a\u2028b\u0001c\ufffd"])", "7cd84c18c60ace85faadb6b3dbf9ad050f796c20d02939b791c0e1065b4f2ea8"},
       }) {
    DestinationPlan p = fixturePlan();
    p.Warnings = c.warnings;
    auto bytes = MarshalDestinationPlan(p);
    ASSERT_THAT(bytes, IsOkAndHolds(kHead + c.written + R"(,"hash":""})"));
    EXPECT_EQ(CanonicalDestinationPlanHash(p).value(), c.hash) << c.written;
    p.Hash = c.hash;  // the hash covers the plan with an empty hash
    EXPECT_EQ(CanonicalDestinationPlanHash(p).value(), c.hash);
    // The stored hash appears in the written plan although it was left out of its own computation.
    EXPECT_EQ(MarshalDestinationPlan(p).value(), kHead + c.written + R"(,"hash":")" + c.hash + R"("})");
  }
}

TEST(DestinationPlan, SnapshotDecodesAndReencodesToTheSameBytes) {
  // Unset, empty and filled warnings each have to survive the round trip. The filled list holds
  // characters that are written as escapes, so decoding must undo them exactly.
  for (auto warnings :
       {std::optional<std::vector<std::string>>{}, std::optional<std::vector<std::string>>{std::vector<std::string>{}},
        std::optional<std::vector<std::string>>{{"permission SELECT is unknown", "x\xe2\x80\xa9\x1f<"}}}) {
    DestinationPlan p = fixturePlan();
    p.Warnings = warnings;
    p = hashed(p);
    auto bytes = MarshalExecutionSnapshot(p);
    CVX_ASSERT_OK(bytes);
    // rfind with position 0 can match only at the start, so this tests a prefix: the snapshot
    // states its own format version before the plan's.
    EXPECT_EQ(bytes->rfind(R"({"format_version":1,"plan":{"format_version":1,)", 0), 0u);
    // Blanks and line ends after the snapshot are accepted; the next test shows that a second JSON
    // value there is not.
    for (const std::string& data : {*bytes, *bytes + " \n\t\r\n"}) {
      auto decoded = DecodeExecutionSnapshot(data, p.Hash);
      CVX_ASSERT_OK(decoded);
      EXPECT_EQ(MarshalDestinationPlan(decoded->Plan).value(), MarshalDestinationPlan(p).value());
      // Tells unset warnings from an empty list, which a reader could easily merge, and the plan
      // would then no longer match its hash.
      EXPECT_EQ(decoded->Plan.Warnings.has_value(), p.Warnings.has_value());
      EXPECT_EQ(MarshalExecutionSnapshot(decoded->Plan).value(), *bytes);
    }
  }
}

TEST(DestinationPlan, SnapshotReaderRefusals) {
  DestinationPlan p = hashed(fixturePlan());
  const std::string good = MarshalExecutionSnapshot(p).value();
  // Replaces the first match in a fresh copy of the good snapshot, so cases do not build on one
  // another. With "collision" that is the CLIENT object. The check on the position catches a
  // pattern that no longer occurs after a change to the format.
  auto edit = [&](std::string_view from, std::string_view to) {
    std::string s = good;
    auto at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return s.replace(at, from.size(), to);
  };
  struct Case {
    std::string name;
    std::string data;
    std::string error;  // exact text, or a prefix ending in ": "
  };
  // The cases share the hash of the good plan. Those that break the form stop while decoding; the
  // changed status is well formed and is caught by the canonical hash alone. The patterns for the
  // format version include the "plan" key, so they hit the snapshot's version and not the one
  // inside the plan.
  for (const Case& c : std::vector<Case>{
           {"unknown key in a planned object", edit(R"("collision":"none"})", R"("collision":"none","extra":1})"),
            "decode execution snapshot: "},
           {"unknown key at the top", edit(R"({"format_version":1,"plan")", R"({"format_version":1,"x":null,"plan")"),
            "decode execution snapshot: "},
           {"a second value", good + " {}", "decode execution snapshot: trailing JSON"},
           {"format version 2", edit(R"({"format_version":1,"plan")", R"({"format_version":2,"plan")"),
            "execution snapshot format version is invalid"},
           {"format version absent", edit(R"({"format_version":1,"plan")", R"({"plan")"),
            "execution snapshot format version is invalid"},
           {"a text for a boolean", edit(R"("exists":true)", R"("exists":"true")"), "decode execution snapshot: "},
           {"a fraction for an integer", edit(R"("model_version":7)", R"("model_version":7.0)"),
            "decode execution snapshot: "},
           {"null for a record",
            edit(R"("selection":{"mode":"default","create_policy":"require_existing","origin":"user"})",
                 R"("selection":null)"),
            "decode execution snapshot: "},
           {"a duplicate key", edit(R"("collision":"none"})", R"("collision":"none","collision":"none"})"),
            "decode execution snapshot: "},
           {"a key in another case", edit(R"("model_id")", R"("Model_id")"), "decode execution snapshot: "},
           {"a changed value", edit(R"("status":"unknown")", R"("status":"allowed")"),
            "execution destination plan canonical hash is invalid"},
       }) {
    auto r = DecodeExecutionSnapshot(c.data, p.Hash);
    ASSERT_FALSE(r) << c.name;
    if (c.error.ends_with(": ")) {
      // more than the prefix, and not the text of an earlier check
      EXPECT_THAT(
          r, HasErrorText(AllOf(StartsWith(c.error), Not(c.error), Not("decode execution snapshot: trailing JSON"))))
          << c.name;
    } else {
      EXPECT_THAT(r, ErrorText(c.error)) << c.name;
    }
  }
  auto unknown = DecodeExecutionSnapshot(edit(R"("collision":"none"})", R"("collision":"none","extra":1})"), p.Hash);
  EXPECT_THAT(unknown, HasErrorText("extra"));
}

// The checks run from completeness over the expected hash and the canonical hash to the agreement
// of the fields. A change meant for a later check is hashed again, or the canonical hash check
// would refuse it first.
TEST(DestinationPlan, ValidationAppliesItsChecksInOrder) {
  struct Case {
    std::string name;
    std::function<void(DestinationPlan&)> change;
    bool rehash;           // hash again after the change, so that only the later checks see it
    std::string expected;  // expected hash; "" means the plan's own
    std::string error;     // "" for a valid plan
  };
  const std::string incomplete = "execution destination plan is incomplete";
  const std::string mismatch = "execution destination plan hash does not match persisted binding";
  const std::string canonical = "execution destination plan canonical hash is invalid";
  const std::string inconsistent = "execution destination plan fields are inconsistent";
  const std::string selection = "execution destination selection does not match resolved namespace";
  const std::string binding = "execution destination object binding is invalid";
  auto none = [](DestinationPlan&) {};
  for (const Case& c : std::vector<Case>{
           {"valid", none, true, "", ""},
           {"format version 2", [](DestinationPlan& p) { p.FormatVersion = 2; }, true, "", incomplete},
           {"no model id", [](DestinationPlan& p) { p.ModelID.clear(); }, true, "", incomplete},
           {"no source connection", [](DestinationPlan& p) { p.SourceConnectionID.clear(); }, true, "", incomplete},
           {"revision 0", [](DestinationPlan& p) { p.TargetConnectionRevision = 0; }, true, "", incomplete},
           {"model version 0", [](DestinationPlan& p) { p.ModelVersion = 0; }, true, "", incomplete},
           {"no objects", [](DestinationPlan& p) { p.Objects = std::vector<PlannedObject>{}; }, true, "", incomplete},
           {"empty expected hash", none, true, "-", mismatch},
           {"another expected hash", none, true, std::string(64, 'a'), mismatch},
           {"status changed after hashing", [](DestinationPlan& p) { (*p.Permissions)[0].Status = "allowed"; }, false,
            "", canonical},
           {"revision changed after hashing", [](DestinationPlan& p) { p.SourceConnectionRevision = 9; }, false, "",
            canonical},
           {"warnings reordered after hashing",
            [](DestinationPlan& p) {
              // The fixture has no warnings, so setting this list after hashing is enough to
              // change the canonical bytes.
              p.Warnings = std::vector<std::string>{"b", "a"};
            },
            false, "", canonical},
           {"dialect differs", [](DestinationPlan& p) { p.Dialect = "mysql"; }, true, "", inconsistent},
           {"selection mode differs",
            [](DestinationPlan& p) {
              // The destination still says "default", so the two modes disagree. The name is set
              // too, because an explicit selection goes with a name.
              p.Selection.Mode = "explicit";
              p.Selection.Name = "public";
            },
            true, "", inconsistent},
           {"create policy differs", [](DestinationPlan& p) { p.Selection.CreatePolicy = "create_if_missing"; }, true,
            "", inconsistent},
           {"explicit name differs",
            [](DestinationPlan& p) {
              // Both sides now say "explicit", which gets past the comparison of modes and leaves
              // the name "sales" against the namespace "public" as the difference.
              p.Selection = {"explicit", "sales", "require_existing", "user"};
              p.Destination.SelectionMode = "explicit";
            },
            true, "", selection},
           {"explicit name matches",
            [](DestinationPlan& p) {
              p.Selection = {"explicit", "public", "require_existing", "user"};
              p.Destination.SelectionMode = "explicit";
            },
            true, "", ""},
           {"destination refused", [](DestinationPlan& p) { p.Destination.NamespaceKind = "catalog"; }, true, "",
            "execution destination is invalid: "},
           {"target name equal to name", [](DestinationPlan& p) { (*p.Objects)[0].TargetName = "CLIENT"; }, true, "",
            binding},
           {"empty name", [](DestinationPlan& p) { (*p.Objects)[1].Name.clear(); }, true, "", binding},
           {"empty mode", [](DestinationPlan& p) { (*p.Objects)[1].Mode = ""; }, true, "", binding},
           {"another catalog", [](DestinationPlan& p) { (*p.Objects)[1].Catalog = "otherdb"; }, true, "", binding},
           {"no namespace", [](DestinationPlan& p) { (*p.Objects)[1].Namespace = ""; }, true, "", binding},
           {"name with a dot", [](DestinationPlan& p) { (*p.Objects)[1].Name = "a.b"; }, true, "", binding},
       }) {
    // The plan is hashed before the change. Without a second hashing it keeps the old hash, which
    // still equals the expected one, so the comparison passes and the canonical check has to find
    // the change.
    DestinationPlan p = hashed(fixturePlan());
    c.change(p);
    if (c.rehash) p = hashed(p);
    // "-" stands for an expected hash that is really empty, since an empty field already means the
    // plan's own hash.
    std::string expected = c.expected.empty() ? p.Hash : c.expected == "-" ? "" : c.expected;
    auto r = ValidateDestinationPlan(expected, p);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().text();
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    if (c.error.ends_with(": ")) {
      EXPECT_THAT(r, HasErrorText(StartsWith(c.error))) << c.name;
    } else {
      EXPECT_THAT(r, ErrorText(c.error)) << c.name;
    }
  }
}

// The status changes after hashing, so writing the snapshot has to fail: a plan with a stale hash
// is refused at the writer and does not wait for a reader to notice.
TEST(DestinationPlan, SnapshotOfAPlanChangedAfterHashingIsRefused) {
  DestinationPlan p = hashed(fixturePlan());
  (*p.Permissions)[0].Status = "denied";
  auto r = MarshalExecutionSnapshot(p);
  ASSERT_THAT(r, ErrorText("execution destination plan canonical hash is invalid"));
}

TEST(PreflightError, TextCodeAndCause) {
  Error cause("boom");
  Error e = preflightError(ErrorCode::Invalid, "target object inspection failed", cause);
  EXPECT_EQ(e.text(), "[PREFLIGHT_INVALID] target object inspection failed: boom");
  EXPECT_EQ(e.code(), "PREFLIGHT_INVALID");
  // The cause stays reachable behind the new text, and the next check finds the typed error again
  // under one more layer of wrapping.
  EXPECT_TRUE(is(e, cause));
  ASSERT_NE(as<PreflightError>(e.wrap("outer")), nullptr);
  // Without a cause the text ends after the message, with no colon left over.
  EXPECT_EQ(preflightError(ErrorCode::PlanStale, "expected plan hash missing").text(),
            "[PREFLIGHT_PLAN_STALE] expected plan hash missing");
}

}  // namespace
}  // namespace cvx::assurance
