// Destination handles, object references and identifier quoting per dialect.
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "target/target.hpp"

namespace cvx::target {
namespace {

// "[CODE] field: message" of a failed result, or "<ok>".
template <class T>
std::string outcome(const Result<T>& r) {
  // Callers compare this string with the full expected text, so code, field and message are
  // checked in one comparison, and a success can't be mistaken for a refusal.
  if (r) return "<ok>";
  // The error is narrowed to this namespace's own Error type. One of another type comes back with
  // the prefix "untyped: ", which matches none of the expected texts, so a wrong error type fails
  // the test even if its message is right.
  const Error* e = cvx::as<Error>(r.error());
  if (e == nullptr) return "untyped: " + r.error().text();
  // The code is reachable two ways, through the general error interface and through the typed
  // field, and both must agree. This check fails the calling test even when the returned text
  // matches.
  EXPECT_EQ(r.error().code(), e->Code.str());
  return r.error().text();
}

// Here n counts copies, not bytes or characters. repeat("é", 32) gives 32 characters but 64 UTF-8
// bytes, which is how the length cases tell the units apart. Zero or a negative n gives an empty
// string.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; i++) out += s;
  return out;
}

// Unwraps a result while a case table is being built. It uses EXPECT because the ASSERT macros
// return without a value and can't stand in a function that returns one. On failure it hands back
// an empty handle instead of dereferencing the failed result, so the test goes on and later calls
// on that handle report the zero-handle error.
ResolvedDestination mustDestination(Result<ResolvedDestination> r) {
  EXPECT_TRUE(r) << outcome(r);
  return r ? *r : ResolvedDestination{};
}

// The limits count different units. PostgreSQL and Oracle count UTF-8 bytes: 32 "é" make 64, over
// 63, and 16 make 32, over 30. MySQL, MariaDB and Firebird count characters, so 64 "é" fit MySQL
// although they take 128 bytes. SQL Server counts UTF-16 units: an emoji needs two, so 64 of them
// just fill 128 and 65 give 130.
TEST(IdentifierRules, LengthUnitsAndLimitsPerDialect) {
  struct Case {
    const char* dialect;
    std::string name;
    std::string want;
  };
  // These two lengths sit on either side of PostgreSQL's limit, so an off-by-one in the comparison
  // fails one of the two rows that use them.
  const std::string a63 = repeat("a", 63), a64 = repeat("a", 64);
  // Besides length, the rows cover content. Soft hyphen, zero-width space and byte order mark are
  // format characters rather than controls in Unicode, yet they are refused with the same message
  // as a tab. "bad\xC3" ends in a lead byte without its continuation byte, hence the UTF-8
  // refusal. Spaces and accented letters pass, since the name will be quoted.
  std::vector<Case> cases = {
      {"postgresql", a63, "<ok>"},
      {"postgresql", a64, "[TARGET_OBJECT_INVALID] identifier: identifier length 64 exceeds limit 63"},
      {"postgresql", repeat("é", 32), "[TARGET_OBJECT_INVALID] identifier: identifier length 64 exceeds limit 63"},
      {"mysql", repeat("é", 64), "<ok>"},
      {"mariadb", repeat("é", 65), "[TARGET_OBJECT_INVALID] identifier: identifier length 65 exceeds limit 64"},
      {"firebird", repeat("é", 63), "<ok>"},
      {"firebird", repeat("é", 64), "[TARGET_OBJECT_INVALID] identifier: identifier length 64 exceeds limit 63"},
      {"sqlserver", repeat("\U0001F600", 64), "<ok>"},
      {"sqlserver", repeat("\U0001F600", 65),
       "[TARGET_OBJECT_INVALID] identifier: identifier length 130 exceeds limit 128"},
      {"sqlserver", repeat("é", 128), "<ok>"},
      {"sqlite", repeat("é", 255), "<ok>"},
      {"sqlite", repeat("a", 256), "[TARGET_OBJECT_INVALID] identifier: identifier length 256 exceeds limit 255"},
      {"oracle", repeat("a", 30), "<ok>"},
      {"oracle", repeat("é", 16), "[TARGET_OBJECT_INVALID] identifier: identifier length 32 exceeds limit 30"},
      {"postgresql", "", "[TARGET_OBJECT_INVALID] identifier: identifier is empty"},
      {"postgresql", "a.b", "[TARGET_OBJECT_INVALID] identifier: identifier contains an ambiguous dot"},
      {"postgresql", "a\tb", "[TARGET_OBJECT_INVALID] identifier: identifier contains a Unicode control character"},
      {"postgresql", "a\u0085b", "[TARGET_OBJECT_INVALID] identifier: identifier contains a Unicode control character"},
      {"mysql", "soft\u00ADhyphen",
       "[TARGET_OBJECT_INVALID] identifier: identifier contains a Unicode control character"},
      {"mysql", "zero\u200Bwidth",
       "[TARGET_OBJECT_INVALID] identifier: identifier contains a Unicode control character"},
      {"sqlite", "bom\uFEFF", "[TARGET_OBJECT_INVALID] identifier: identifier contains a Unicode control character"},
      {"postgresql", "bad\xC3", "[TARGET_OBJECT_INVALID] identifier: identifier is not valid UTF-8"},
      {"postgresql", "Table Ünïcode", "<ok>"},
  };
  for (const Case& tc : cases) {
    auto renderer = NewIdentifierRenderer(Dialect(tc.dialect));
    // A failed renderer can't be dereferenced, so this stops the whole test, while the comparison
    // below lets the remaining rows run after a mismatch.
    ASSERT_TRUE(renderer) << tc.dialect;
    EXPECT_EQ(outcome(renderer->QuoteComponent(tc.name)), tc.want) << tc.dialect << " " << tc.name;
  }
}

// Only the closing delimiter is doubled inside a name. For SQL Server "a]b[c" becomes "[a]]b[c]":
// the "]" is escaped and the "[" stays as it is.
TEST(IdentifierRules, QuotingPerDialect) {
  struct Case {
    const char* dialect;
    const char* name;
    const char* want;
  };
  // The last row holds delimiters of other dialects, a backtick and a bracket, and both pass
  // through SQLite's double quotes untouched. The Oracle and MariaDB rows also pin that letter
  // case is kept, not folded.
  for (const Case& tc : std::vector<Case>{
           {"sqlserver", "a]b[c", "[a]]b[c]"},
           {"mysql", "a`b", "`a``b`"},
           {"mariadb", "Mixed Case", "`Mixed Case`"},
           {"postgresql", "a\"b", "\"a\"\"b\""},
           {"oracle", "Client", "\"Client\""},
           {"firebird", "x\"", "\"x\"\"\""},
           {"sqlite", "a`]b", "\"a`]b\""},
       }) {
    auto r = NewIdentifierRenderer(Dialect(tc.dialect));
    ASSERT_TRUE(r);
    auto q = r->QuoteComponent(tc.name);
    ASSERT_TRUE(q) << outcome(q);
    EXPECT_EQ(*q, tc.want) << tc.dialect;
  }
  // An unknown dialect is refused when the renderer is made, so no renderer for it can reach the
  // quoting calls.
  EXPECT_EQ(outcome(NewIdentifierRenderer(Dialect("neon"))),
            "[TARGET_DESTINATION_INVALID] dialect: unsupported target dialect");
  EXPECT_EQ(outcome(NewIdentifierRenderer(Dialect("hfsql"))),
            "[TARGET_DESTINATION_INVALID] dialect: unsupported target dialect");
  // A default-constructed renderer has no dialect and refuses to quote even a valid name.
  EXPECT_EQ(outcome(IdentifierRenderer{}.QuoteComponent("a")), "[TARGET_OBJECT_INVALID] renderer: invalid renderer");
  // Both the renderer and the reference are empty here, and the error names the renderer, so that
  // check has to run before the one on the reference.
  EXPECT_EQ(outcome(IdentifierRenderer{}.QuoteObject(ObjectRef{})),
            "[TARGET_OBJECT_INVALID] renderer: invalid renderer");
}

// Most refused rows alter one argument of a set that would otherwise pass, so the field name in
// the error shows which rule answered. A new rule belongs here with a row that breaks nothing
// else.
TEST(ResolvedDestination, ConstructionRulesInOrder) {
  // The label is printed on failure because many rows share a dialect and would look alike
  // otherwise.
  struct Case {
    const char* what;
    const char* dialect;
    std::string database;
    const char* kind;
    std::string ns;
    const char* mode;
    const char* policy;
    std::string want;
  };
  // Kept as a std::string so that it can be joined to the literals in the table; two plain
  // literals can't be added.
  const std::string D = "[TARGET_DESTINATION_INVALID] ";
  // The database is judged in two ways. For PostgreSQL it is an identifier, so "my.db" is refused
  // for its dot. For SQLite, Firebird and Oracle it is a connection identity, where dots, slashes
  // and backslashes are fine but an empty value or a control character is not. MySQL needs
  // database and namespace to be equal including case, so "Shop" with "shop" fails.
  std::vector<Case> cases = {
      {"postgres default", "postgresql", "app", "schema", "public", "default", "require_existing", "<ok>"},
      {"unknown dialect", "neon", "app", "schema", "public", "default", "require_existing",
       D + "dialect: unsupported target dialect"},
      {"kind mismatch", "postgresql", "app", "owner", "public", "default", "require_existing",
       D + "namespace_kind: kind does not match target dialect"},
      {"selection mode", "postgresql", "app", "schema", "public", "Default", "require_existing",
       D + "selection_mode: unsupported selection mode"},
      {"create policy", "postgresql", "app", "schema", "public", "default", "",
       D + "create_policy: unsupported create policy"},
      {"oracle cannot create", "oracle", "XEPDB1", "owner", "APP", "explicit", "create_if_missing",
       D + "create_policy: target dialect cannot create this namespace"},
      {"create needs explicit", "postgresql", "app", "schema", "stage", "default", "create_if_missing",
       D + "create_policy: namespace creation requires an explicit selection"},
      {"create explicit postgresql", "postgresql", "app", "schema", "stage", "explicit", "create_if_missing", "<ok>"},
      {"create explicit sqlserver", "sqlserver", "app", "schema", "stage", "explicit", "create_if_missing", "<ok>"},
      {"create explicit mysql", "mysql", "stage", "catalog", "stage", "explicit", "create_if_missing", "<ok>"},
      {"create explicit mariadb", "mariadb", "stage", "catalog", "stage", "explicit", "create_if_missing", "<ok>"},
      {"create default mariadb", "mariadb", "stage", "catalog", "stage", "default", "create_if_missing",
       D + "create_policy: namespace creation requires an explicit selection"},
      {"postgres database with a dot", "postgresql", "my.db", "schema", "public", "default", "require_existing",
       D + "database: identifier contains an ambiguous dot"},
      {"empty database", "postgresql", "", "schema", "public", "default", "require_existing",
       D + "database: identifier is empty"},
      {"empty schema", "postgresql", "app", "schema", "", "default", "require_existing",
       D + "namespace: identifier is empty"},
      {"too long schema", "postgresql", "app", "schema", repeat("s", 64), "default", "require_existing",
       D + "namespace: identifier length 64 exceeds limit 63"},
      {"sqlite path", "sqlite", "C:\\data\\base.v2.sqlite", "none", "", "default", "require_existing", "<ok>"},
      {"sqlite explicit", "sqlite", "/tmp/a.db", "none", "", "explicit", "require_existing",
       D + "selection_mode: a namespace-free target cannot be selected explicitly"},
      {"firebird with namespace", "firebird", "/db/x.fdb", "none", "X", "default", "require_existing",
       D + "namespace: namespace must be empty for this target dialect"},
      {"firebird control char in path", "firebird", "/db/\nx.fdb", "none", "", "default", "require_existing",
       D + "database: connection identity contains a Unicode control character"},
      {"sqlite empty path", "sqlite", "", "none", "", "default", "require_existing",
       D + "database: connection identity is empty"},
      {"mysql catalog differs in case", "mysql", "Shop", "catalog", "shop", "explicit", "require_existing",
       D + "database: catalog must equal the canonical namespace selection"},
      {"oracle service with dots", "oracle", "db.example.com/XE", "owner", "APP", "explicit", "require_existing",
       "<ok>"},
  };
  for (const Case& tc : cases) {
    // Dialect, kind, mode and policy wrap plain strings and accept bad values at this point; the
    // refusal comes from the call itself. That is what lets the table pass "Default", which fails
    // because the match is case-sensitive, and an empty policy.
    auto d = NewResolvedDestination(Dialect(tc.dialect), tc.database, NamespaceKind(tc.kind), tc.ns,
                                    SelectionMode(tc.mode), CreatePolicy(tc.policy));
    EXPECT_EQ(outcome(d), tc.want) << tc.what;
  }
}

// Checks the serialized form of a destination in both directions, then the handle that was never
// filled in.
TEST(ResolvedDestination, ViewsAndDisplayNames) {
  struct Case {
    ResolvedDestination d;
    std::string json;
  };
  // The display name joins database and namespace with a dot only where they are two separate
  // things: "app.public" and "XE.APP". MySQL shows "shop" once because its catalog is its
  // namespace, and SQLite shows the bare path. The Oracle row uses the constructor that takes a
  // limit, so 128 appears instead of the default 30.
  std::vector<Case> cases = {
      {mustDestination(NewResolvedDestination(Dialect("postgresql"), "app", NamespaceKind("schema"), "public",
                                              SelectionMode("default"), CreatePolicy("require_existing"))),
       R"({"dialect":"postgresql","database":"app","namespace_kind":"schema","namespace":"public",)"
       R"("selection_mode":"default","create_policy":"require_existing","display_name":"app.public","identifier_limit":63})"},
      {mustDestination(NewResolvedDestination(Dialect("mysql"), "shop", NamespaceKind("catalog"), "shop",
                                              SelectionMode("explicit"), CreatePolicy("create_if_missing"))),
       R"({"dialect":"mysql","database":"shop","namespace_kind":"catalog","namespace":"shop",)"
       R"("selection_mode":"explicit","create_policy":"create_if_missing","display_name":"shop","identifier_limit":64})"},
      {mustDestination(NewResolvedDestination(Dialect("sqlite"), "C:\\d\\a.b.db", NamespaceKind("none"), "",
                                              SelectionMode("default"), CreatePolicy("require_existing"))),
       R"({"dialect":"sqlite","database":"C:\\d\\a.b.db","namespace_kind":"none","namespace":"",)"
       R"("selection_mode":"default","create_policy":"require_existing","display_name":"C:\\d\\a.b.db","identifier_limit":255})"},
      {mustDestination(
           NewOracleResolvedDestination("XE", "APP", SelectionMode("explicit"), CreatePolicy("require_existing"), 128)),
       R"({"dialect":"oracle","database":"XE","namespace_kind":"owner","namespace":"APP",)"
       R"("selection_mode":"explicit","create_policy":"require_existing","display_name":"XE.APP","identifier_limit":128})"},
  };
  for (const Case& tc : cases) {
    auto v = tc.d.View();
    ASSERT_TRUE(v) << outcome(v);
    // Compared as text, not as parsed values, so the order of the keys and their spelling are part
    // of what is pinned.
    EXPECT_EQ(json::dump(v->to_json()), tc.json);
    // Parsing starts from the expected literal rather than from the dumped view, so writer and
    // reader are both held to the same fixed text.
    auto back = DestinationView::from_json(*json::parse(tc.json));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, *v);
  }
  // A default-constructed handle must fail with the same error from each of these entry points,
  // before the object name "t" is looked at.
  ResolvedDestination zero;
  EXPECT_EQ(outcome(zero.Validate()), "[TARGET_DESTINATION_INVALID] destination: nil or zero destination handle");
  EXPECT_EQ(outcome(zero.View()), "[TARGET_DESTINATION_INVALID] destination: nil or zero destination handle");
  EXPECT_EQ(outcome(zero.Object("t")), "[TARGET_DESTINATION_INVALID] destination: nil or zero destination handle");
}

// Oracle is the one dialect here whose limit can be chosen, and an object reference carries the
// limit of the destination that made it.
TEST(ResolvedDestination, OracleIdentifierLimit) {
  // The general constructor takes no limit, so this destination gets the default of 30 bytes.
  auto o30 = mustDestination(NewResolvedDestination(Dialect("oracle"), "XE", NamespaceKind("owner"), "APP",
                                                    SelectionMode("explicit"), CreatePolicy("require_existing")));
  // With 31 bytes the name is one over the lower limit and well within the higher one, so the same
  // name separates the two destinations.
  const std::string name31 = repeat("T", 31);
  EXPECT_EQ(outcome(o30.Object(name31)), "[TARGET_OBJECT_INVALID] object: identifier length 31 exceeds limit 30");
  auto o128 = mustDestination(
      NewOracleResolvedDestination("XE", "APP", SelectionMode("explicit"), CreatePolicy("require_existing"), 128));
  auto ref = o128.Object(name31);
  ASSERT_TRUE(ref) << outcome(ref);
  // The call gets no limit of its own and still accepts 31 bytes, so it has to work with the limit
  // carried by the reference rather than the dialect's default.
  auto rendered = RenderObject(*ref, Dialect("oracle"));
  ASSERT_TRUE(rendered) << outcome(rendered);
  EXPECT_EQ(*rendered, "\"APP\".\"" + name31 + "\"");
  // A renderer made for the dialect keeps the default limit and refuses the longer reference.
  auto renderer = NewIdentifierRenderer(Dialect("oracle"));
  EXPECT_EQ(outcome(renderer->QuoteObject(*ref)),
            "[TARGET_OBJECT_INVALID] identifier_limit: object reference and renderer limits differ");

  // Only 30 and 128 are taken; 64 lies between them and is refused rather than rounded.
  EXPECT_EQ(outcome(NewOracleResolvedDestination("XE", "APP", SelectionMode("explicit"),
                                                 CreatePolicy("require_existing"), 64)),
            "[TARGET_DESTINATION_INVALID] oracle_identifier_limit: expected 30 or 128 bytes");
  // The limit and the explicit selection are both valid here, which leaves the policy as the
  // cause: choosing a limit doesn't get round the rule that an Oracle owner can't be created.
  EXPECT_EQ(outcome(NewOracleResolvedDestination("XE", "APP", SelectionMode("explicit"),
                                                 CreatePolicy("create_if_missing"), 30)),
            "[TARGET_DESTINATION_INVALID] create_policy: target dialect cannot create this namespace");
}

// Follows one table name through each dialect and checks the parts of its reference as well as the
// quoted text.
TEST(ObjectRef, PartsAndRenderingPerDialect) {
  struct Case {
    ResolvedDestination d;
    const char* dialect;
    const char* catalog;
    const char* ns;
    const char* rendered;
  };
  // Default selection with require_existing is the one pairing that suits all seven dialects,
  // because SQLite and Firebird refuse an explicit selection.
  auto make = [](const char* dialect, const char* db, const char* kind, const char* ns) {
    return mustDestination(NewResolvedDestination(Dialect(dialect), db, NamespaceKind(kind), ns,
                                                  SelectionMode("default"), CreatePolicy("require_existing")));
  };
  // Catalog is always the database, even when it isn't rendered. PostgreSQL, SQL Server and Oracle
  // are qualified by the namespace alone. MySQL and MariaDB leave the namespace part empty and are
  // qualified by the catalog, so "shop" still appears in the text. Firebird and SQLite give just
  // the name, since their catalog is a path.
  std::vector<Case> cases = {
      {make("postgresql", "app", "schema", "public"), "postgresql", "app", "public", "\"public\".\"Client\""},
      {make("sqlserver", "app", "schema", "dbo"), "sqlserver", "app", "dbo", "[dbo].[Client]"},
      {make("oracle", "XE", "owner", "APP"), "oracle", "XE", "APP", "\"APP\".\"Client\""},
      {make("mysql", "shop", "catalog", "shop"), "mysql", "shop", "", "`shop`.`Client`"},
      {make("mariadb", "shop", "catalog", "shop"), "mariadb", "shop", "", "`shop`.`Client`"},
      {make("firebird", "/db/x.fdb", "none", ""), "firebird", "/db/x.fdb", "", "\"Client\""},
      {make("sqlite", "a.db", "none", ""), "sqlite", "a.db", "", "\"Client\""},
  };
  for (const Case& tc : cases) {
    auto ref = tc.d.Object("Client");
    ASSERT_TRUE(ref) << outcome(ref);
    EXPECT_EQ(ref->Catalog(), tc.catalog) << tc.dialect;
    EXPECT_EQ(ref->Namespace(), tc.ns) << tc.dialect;
    EXPECT_EQ(ref->Name(), "Client") << tc.dialect;
    EXPECT_TRUE(ValidateObjectRef(*ref));
    // The reference is rendered by the free function and then by a renderer, and the two must give
    // identical text. The second way works for Oracle only because this destination has the
    // default limit, the same as the renderer's.
    auto r = RenderObject(*ref, Dialect(tc.dialect));
    ASSERT_TRUE(r) << outcome(r);
    EXPECT_EQ(*r, tc.rendered);
    auto renderer = NewIdentifierRenderer(Dialect(tc.dialect));
    auto q = renderer->QuoteObject(*ref);
    ASSERT_TRUE(q) << outcome(q);
    EXPECT_EQ(*q, tc.rendered);
  }

  // The checks from here on rely on the first row being PostgreSQL; putting another row in front
  // changes what they test.
  auto ref = cases[0].d.Object("Client");
  // "neon" isn't a supported dialect at all, yet the error speaks of a difference: the comparison
  // with the reference's dialect answers first.
  EXPECT_EQ(outcome(RenderObject(*ref, Dialect("neon"))),
            "[TARGET_OBJECT_INVALID] dialect: object reference and DDL dialect differ");
  EXPECT_EQ(outcome(NewIdentifierRenderer(Dialect("sqlserver"))->QuoteObject(*ref)),
            "[TARGET_OBJECT_INVALID] dialect: object reference and renderer dialects differ");
  // Names are checked when the reference is made, under the field "object" instead of
  // "identifier", so a bad name never gets as far as rendering.
  EXPECT_EQ(outcome(cases[0].d.Object("a.b")), "[TARGET_OBJECT_INVALID] object: identifier contains an ambiguous dot");
  EXPECT_EQ(outcome(cases[0].d.Object("")), "[TARGET_OBJECT_INVALID] object: identifier is empty");
}

// Reading the parts of an empty reference gives empty strings and no error, so callers can't tell
// it from the parts alone; validation and both ways of rendering are what refuse it.
TEST(ObjectRef, AbsentReferenceIsRefusedAndReadsEmpty) {
  ObjectRef none;
  EXPECT_EQ(none.Catalog(), "");
  EXPECT_EQ(none.Namespace(), "");
  EXPECT_EQ(none.Name(), "");
  EXPECT_EQ(outcome(ValidateObjectRef(none)), "[TARGET_OBJECT_INVALID] object: nil object reference");
  EXPECT_EQ(outcome(RenderObject(none, Dialect("postgresql"))), "[TARGET_OBJECT_INVALID] object: nil object reference");
  EXPECT_EQ(outcome(NewIdentifierRenderer(Dialect("postgresql"))->QuoteObject(none)),
            "[TARGET_OBJECT_INVALID] object: nil object reference");
}

TEST(NamespaceCapabilities, TablePerDialect) {
  struct Case {
    const char* dialect;
    std::string json;
  };
  // can_create has to agree with the construction rules: Oracle is selectable but reports false,
  // and building an Oracle destination with create_if_missing is refused. Where kind is "none",
  // selecting, creating and listing are all off.
  std::vector<Case> cases = {
      {"postgresql",
       R"({"target_supported":true,"kind":"schema","selectable":true,"can_create":true,"supports_listing":true,)"
       R"("default_resolution":"connected_principal","ui_label":"Schéma PostgreSQL cible"})"},
      {"sqlserver",
       R"({"target_supported":true,"kind":"schema","selectable":true,"can_create":true,"supports_listing":true,)"
       R"("default_resolution":"connected_principal","ui_label":"Schéma SQL Server cible"})"},
      {"oracle",
       R"({"target_supported":true,"kind":"owner","selectable":true,"can_create":false,"supports_listing":true,)"
       R"("default_resolution":"connected_principal","ui_label":"Propriétaire Oracle cible"})"},
      {"mysql",
       R"({"target_supported":true,"kind":"catalog","selectable":true,"can_create":true,"supports_listing":true,)"
       R"("default_resolution":"connection_catalog","ui_label":"Base de données cible"})"},
      {"mariadb",
       R"({"target_supported":true,"kind":"catalog","selectable":true,"can_create":true,"supports_listing":true,)"
       R"("default_resolution":"connection_catalog","ui_label":"Base de données cible"})"},
      {"firebird",
       R"({"target_supported":true,"kind":"none","selectable":false,"can_create":false,"supports_listing":false,)"
       R"("default_resolution":"none","ui_label":"Aucun espace cible supplémentaire"})"},
      {"sqlite",
       R"({"target_supported":true,"kind":"none","selectable":false,"can_create":false,"supports_listing":false,)"
       R"("default_resolution":"none","ui_label":"Aucun espace cible supplémentaire"})"},
  };
  for (const Case& tc : cases) {
    auto c = CapabilitiesForDialect(Dialect(tc.dialect));
    ASSERT_TRUE(c) << tc.dialect;
    // The labels hold accented letters and the comparison is on text, so the dump must write them
    // as plain UTF-8, not as escapes.
    EXPECT_EQ(json::dump(c->to_json()), tc.json) << tc.dialect;
    auto back = NamespaceCapabilities::from_json(*json::parse(tc.json));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, *c);
  }
  // Matching is exact: "PostgreSQL" is refused for its capitals, and the empty string gets the
  // same error as an unknown name.
  for (const char* bad : {"neon", "supabase", "hfsql", "PostgreSQL", ""}) {
    EXPECT_EQ(outcome(CapabilitiesForDialect(Dialect(bad))),
              "[TARGET_DESTINATION_INVALID] dialect: unsupported target dialect")
        << bad;
  }
}

TEST(TargetError, TextWithAndWithoutField) {
  // An empty field drops the "field: " part along with its colon. The parentheses around the
  // braces are needed because the macro would otherwise split its arguments at the commas inside
  // them.
  EXPECT_EQ((Error{ErrorCode("TARGET_OBJECT_INVALID"), "", "m"}).text(), "[TARGET_OBJECT_INVALID] m");
  EXPECT_EQ((Error{ErrorCode("TARGET_OBJECT_INVALID"), "f", "m"}).text(), "[TARGET_OBJECT_INVALID] f: m");
}

}  // namespace
}  // namespace cvx::target
