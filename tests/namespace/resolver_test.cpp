/*
 * Runs the resolver and the listing service against in-memory backends and compares most results
 * as one line of text. A fake backend answers from replaceable fields, so a test sets up one
 * condition, calls Resolve or ListNamespaces, and checks how far the call got by the message it
 * ends with. The fake also records the page limits it was asked for, which the paging tests read
 * afterwards. Smaller backends leave capabilities out to show which one each selection mode needs.
 * The remaining tests cover deadlines, cancellation and the counting of name matches.
 */
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "base/unicode.hpp"
#include "namespace/resolver.hpp"
#include "namespace/support.hpp"
#include "support/matchers.hpp"

namespace cvx::ns {
namespace {

using std::chrono::milliseconds;

// An adapter offering every optional capability, each answer replaceable.
class FakeBackend : public driver::NamespaceCapabilitiesProvider,
                    public driver::DefaultNamespaceResolver,
                    public driver::NamespaceLister,
                    public driver::NamespaceIdentityResolver,
                    public driver::NamespaceInspector,
                    public driver::OracleIdentifierLimitProvider {
 public:
  // Starts from the dialect's own capabilities because the resolver compares them with those of
  // the requested dialect. The dialect must be a known one, since value() is taken unchecked; an
  // unknown dialect can only be put in the request.
  explicit FakeBackend(std::string dialect) : caps(target::CapabilitiesForDialect(target::Dialect(dialect)).value()) {}

  target::NamespaceCapabilities caps;
  std::vector<std::string> names;
  // Decides the page length whatever limit the request carries, so a test can imitate a backend
  // that returns more than it was asked for.
  std::size_t pageSize = 500;
  std::function<cvx::Result<std::string>(const Context&)> defaultName = [](const Context&) -> cvx::Result<std::string> {
    return std::string("public");
  };
  // When set, this replaces paging over names entirely; when empty, ListNamespaces serves names
  // itself.
  std::function<cvx::Result<driver::NamespacePage>(const Context&, const driver::NamespacePageRequest&)> lister;
  // When set, this replaces the case-folded search over names, so identity and listing can be made
  // to contradict each other.
  std::function<cvx::Result<std::vector<std::string>>(std::string_view)> identity;
  cvx::Result<bool> exists = true;
  cvx::Result<bool> usable = true;
  cvx::Result<std::int64_t> oracleLimit = std::int64_t{128};
  std::vector<int> limitsAsked;

  target::NamespaceCapabilities NamespaceCapabilities() const override { return caps; }
  cvx::Result<std::string> ResolveDefaultNamespace(const Context& ctx) override { return defaultName(ctx); }
  cvx::Result<driver::NamespacePage> ListNamespaces(const Context& ctx,
                                                    const driver::NamespacePageRequest& r) override {
    // Recorded before the replaceable lister runs, so its calls are counted too.
    limitsAsked.push_back(r.Limit);
    if (lister) return lister(ctx, r);
    // The cursor is the decimal index of the next name, and an empty cursor means index 0. With
    // names a, b, c and a page size of 2, the first page holds a and b with cursor "2", and the
    // second holds c with no cursor.
    std::size_t start = r.Cursor.empty() ? 0 : std::stoul(r.Cursor);
    driver::NamespacePage page;
    for (std::size_t i = start; i < names.size() && i < start + pageSize; ++i) page.Items.push_back({names[i]});
    // The strict comparison leaves the cursor empty when a page ends exactly at the last name. For
    // 500,000 names in pages of 500, the page starting at 499,500 is the last, and no empty page
    // follows.
    if (start + pageSize < names.size()) page.NextCursor = std::to_string(start + pageSize);
    return page;
  }
  cvx::Result<std::vector<std::string>> ResolveNamespaceIdentity(const Context&, std::string_view name) override {
    if (identity) return identity(name);
    std::vector<std::string> out;
    // Returns each stored spelling that matches when case is ignored, so "Sales" against sales and
    // SALES gives two answers, which the resolver must treat as a collision.
    for (const auto& n : names) {
      if (unicode::equal_fold(n, name)) out.push_back(n);
    }
    return out;
  }
  // The answer ignores the name and the names list, which lets a test make the existence check
  // disagree with the listing.
  cvx::Result<bool> NamespaceExists(const Context&, std::string_view) override { return exists; }
  cvx::Result<bool> CanUseNamespace(const Context&, std::string_view) override { return usable; }
  cvx::Result<std::int64_t> OracleIdentifierLimit(const Context&) override { return oracleLimit; }
};

// Offers the capabilities only.
class BareBackend : public driver::NamespaceCapabilitiesProvider {
 public:
  explicit BareBackend(std::string dialect) : caps(target::CapabilitiesForDialect(target::Dialect(dialect)).value()) {}
  target::NamespaceCapabilities caps;
  target::NamespaceCapabilities NamespaceCapabilities() const override { return caps; }
};

// Supplies a valid connection id and revision 0, both of which the resolver accepts; cases that
// need bad values change them afterwards.
ResolveRequest request(std::string sgbd, domain::DestinationNamespace selection, std::string database = "appdb") {
  return ResolveRequest{"conn", 0, std::move(sgbd), std::move(database), std::move(selection)};
}

// The name has to stay empty here: default mode with a name is rejected as an invalid selection,
// as one case below shows.
const domain::DestinationNamespace kDefault{"default", "", "require_existing", "user"};
domain::DestinationNamespace explicitly(std::string name, std::string policy = "require_existing") {
  return {"explicit", std::move(name), std::move(policy), "user"};
}

using ::cvx::testing::outcome;

// Each row changes one condition and expects the message of the step that notices it. Rows aimed
// at a late step must therefore satisfy the earlier ones, for example by listing the name before
// existence or permission is made to fail.
TEST(Resolve, EachStepsFailureAndSuccess) {
  struct Case {
    std::string name;
    std::string dialect;
    ResolveRequest req;
    std::function<void(FakeBackend&)> change;
    std::string result;
  };
  auto none = [](FakeBackend&) {};
  // The returned function holds its own copy of the names, so it stays valid after the argument is
  // gone.
  auto withNames = [](std::vector<std::string> n) { return [n](FakeBackend& b) { b.names = n; }; };
  for (const Case& c : std::vector<Case>{
           {"default schema", "postgresql", request("postgresql", kDefault), withNames({"public", "sales"}),
            "appdb.public exists usable"},
           {"revision -1", "postgresql",
            [] {
              // The helper has no parameter for the revision, so the request is built and then
              // altered in place. Revision 0 passes in the other rows, which makes -1 the first
              // value below the accepted range.
              auto r = request("postgresql", kDefault);
              r.ConnectionRevision = -1;
              return r;
            }(),
            none, "[NAMESPACE_INVALID_IDENTIFIER] invalid connection identity or revision"},
           {"no connection id", "postgresql",
            [] {
              auto r = request("postgresql", kDefault);
              r.ConnectionID.clear();
              return r;
            }(),
            none, "[NAMESPACE_INVALID_IDENTIFIER] invalid connection identity or revision"},
           {"invalid selection", "postgresql", request("postgresql", {"default", "x", "require_existing", "user"}),
            none,
            "[NAMESPACE_INVALID_IDENTIFIER] invalid namespace selection: destination namespace: default mode cannot "
            "include a name"},
           {"unsupported dialect", "postgresql", request("db2", kDefault), none,
            "[TARGET_SGBD_UNSUPPORTED] unsupported target dialect: "},
           {"source-only backend", "postgresql", request("postgresql", kDefault),
            [](FakeBackend& b) { b.caps.TargetSupported = false; },
            "[TARGET_SGBD_UNSUPPORTED] target dialect is source-only"},
           {"capabilities differ", "postgresql", request("postgresql", kDefault),
            [](FakeBackend& b) { b.caps.UILabel = "x"; },
            "[TARGET_SGBD_UNSUPPORTED] backend capabilities do not match target dialect"},
           {"namespace-free explicit", "sqlite", request("sqlite", explicitly("main"), "/data/x.db"), none,
            "[NAMESPACE_INVALID_IDENTIFIER] namespace-free target rejects explicit selection"},
           {"namespace-free default", "firebird", request("firebird", kDefault, "/data/x.fdb"),
            [](FakeBackend& b) {
              // A lister that fails shows that a namespace-free target is never listed: had it
              // been asked, "asked" would turn up in the result. The destination is then the
              // database path alone.
              b.lister = [](auto&, auto&) -> cvx::Result<driver::NamespacePage> { return fail("asked"); };
            },
            "/data/x.fdb exists usable"},
           {"namespace-free invalid database", "firebird", request("firebird", kDefault, ""), none,
            "[NAMESPACE_INVALID_IDENTIFIER] invalid destination identity: "},
           {"default unresolvable", "postgresql", request("postgresql", kDefault),
            [](FakeBackend& b) {
              b.defaultName = [](const Context&) -> cvx::Result<std::string> { return fail("no search_path"); };
            },
            "[NAMESPACE_AMBIGUOUS_DEFAULT] default namespace cannot be resolved: no search_path"},
           {"default empty", "postgresql", request("postgresql", kDefault),
            [](FakeBackend& b) {
              // A successful but empty answer has its own message, separate from the failed lookup
              // in the row above.
              b.defaultName = [](const Context&) -> cvx::Result<std::string> { return std::string(); };
            },
            "[NAMESPACE_AMBIGUOUS_DEFAULT] default namespace is empty"},
           {"listing fails", "postgresql", request("postgresql", explicitly("sales")),
            [](FakeBackend& b) {
              b.lister = [](auto&, auto&) -> cvx::Result<driver::NamespacePage> { return fail("boom"); };
            },
            "[NAMESPACE_AMBIGUOUS_DEFAULT] namespace catalog cannot be verified: boom"},
           {"explicit exact", "postgresql", request("postgresql", explicitly("Sales")), withNames({"Sales", "sales"}),
            "appdb.Sales exists usable"},
           {"case-only collision, create", "postgresql",
            request("postgresql", explicitly("Sales", "create_if_missing")), withNames({"sales"}),
            "[NAMESPACE_AMBIGUOUS_DEFAULT] namespace differs only by target-sensitive case"},
           {"case-only difference, require", "postgresql", request("postgresql", explicitly("Sales")),
            withNames({"sales"}),
            "[NAMESPACE_NOT_FOUND] exact namespace identity was not returned by the target catalog"},
           {"missing, created", "postgresql", request("postgresql", explicitly("Sales", "create_if_missing")),
            withNames({"public"}), "appdb.Sales missing"},
           {"engine-owned identity", "mysql", request("mysql", explicitly("Sales")), withNames({"sales", "shop"}),
            "sales exists usable"},
           {"engine-owned, missing, created", "mysql", request("mysql", explicitly("Sales", "create_if_missing")),
            withNames({"shop"}), "Sales missing"},
           {"engine identity not listed", "mysql", request("mysql", explicitly("Sales")),
            [](FakeBackend& b) {
              b.names = {"shop"};
              // The engine claims "sales" while the listing holds only "shop". The resolver
              // accepts an engine's spelling only if the listing contains it too.
              b.identity = [](std::string_view) -> cvx::Result<std::vector<std::string>> {
                return std::vector<std::string>{"sales"};
              };
            },
            "[NAMESPACE_AMBIGUOUS_DEFAULT] namespace identity cannot be resolved: engine identity \"sales\" is absent "
            "from "
            "the filtered namespace catalog"},
           {"engine identities collide", "sqlserver", request("sqlserver", explicitly("Sales")),
            withNames({"sales", "SALES"}),
            "[NAMESPACE_AMBIGUOUS_DEFAULT] namespace identity collides in the target catalog"},
           {"existence fails", "postgresql", request("postgresql", explicitly("sales")),
            [](FakeBackend& b) {
              // The name is listed so that resolution gets past the catalog match; without it the
              // result would be the message about the exact identity not being returned.
              b.names = {"sales"};
              b.exists = fail(cvx::Error("io"));
            },
            "[NAMESPACE_NOT_FOUND] namespace existence could not be verified: io"},
           {"existence disagrees", "postgresql", request("postgresql", explicitly("sales")),
            [](FakeBackend& b) {
              // The listing shows the name but the existence check denies it. The resolver reports
              // the contradiction instead of believing either answer.
              b.names = {"sales"};
              b.exists = false;
            },
            "[NAMESPACE_AMBIGUOUS_DEFAULT] catalog and namespace existence checks disagree"},
           {"permission fails", "postgresql", request("postgresql", explicitly("sales")),
            [](FakeBackend& b) {
              // Existence keeps its default of true, so the permission check is the first step to
              // fail.
              b.names = {"sales"};
              b.usable = fail(cvx::Error("io"));
            },
            "[NAMESPACE_PERMISSION_DENIED] namespace permission could not be verified: io"},
           {"permission denied", "postgresql", request("postgresql", explicitly("sales")),
            [](FakeBackend& b) {
              // A clear refusal shares its error code with a failed check, but its text ends
              // without a cause.
              b.names = {"sales"};
              b.usable = false;
            },
            "[NAMESPACE_PERMISSION_DENIED] namespace permission denied"},
           {"oracle owner", "oracle", request("oracle", explicitly("SCOTT"), "ORCL"), withNames({"SCOTT"}),
            "ORCL.SCOTT exists usable"},
           {"oracle limit fails", "oracle", request("oracle", explicitly("SCOTT"), "ORCL"),
            [](FakeBackend& b) {
              // The name and owner are valid, as in the row above; only the limit lookup fails,
              // and its cause is appended to the message.
              b.names = {"SCOTT"};
              b.oracleLimit = fail(cvx::Error("v$parameter"));
            },
            "[NAMESPACE_INVALID_IDENTIFIER] oracle identifier limit cannot be resolved: v$parameter"},
           {"oracle limit refused", "oracle", request("oracle", explicitly("SCOTT"), "ORCL"),
            [](FakeBackend& b) {
              b.names = {"SCOTT"};
              // A limit of 64 is refused while the fake's default of 128 is accepted in the
              // "oracle owner" row.
              b.oracleLimit = std::int64_t{64};
            },
            "[NAMESPACE_INVALID_IDENTIFIER] invalid resolved destination: "},
       }) {
    // A new backend for each row keeps one row's changes from reaching the next. The change runs
    // after construction, so it can also overwrite the dialect's capabilities.
    FakeBackend backend(c.dialect);
    c.change(backend);
    auto r = NewResolver(milliseconds(500)).Resolve(Context::background(), &backend, c.req);
    std::string got = outcome(r);
    // An expected text ending in ": " is compared as a prefix only, because what follows is detail
    // from a lower layer. A full message must therefore not end that way in the table, or its tail
    // would go unchecked.
    if (c.result.ends_with(": ")) {
      EXPECT_TRUE(got.starts_with(c.result)) << c.name << ": " << got;
    } else {
      EXPECT_EQ(got, c.result) << c.name;
    }
    if (!r) {
      // Besides the text, each failure must carry the typed Error, so that callers can find it
      // with as.
      EXPECT_NE(as<Error>(r.error()), nullptr) << c.name;
    }
  }
}

// The two modes need different capabilities first: default mode asks for the default name, while
// explicit mode goes to the listing. The same bare backend therefore gives two messages.
TEST(Resolve, MissingCapabilities) {
  struct Case {
    std::string dialect;
    domain::DestinationNamespace selection;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {"postgresql", kDefault, "[TARGET_SGBD_UNSUPPORTED] default namespace resolution unavailable"},
           {"postgresql", explicitly("s"), "[TARGET_SGBD_UNSUPPORTED] namespace listing unavailable"},
       }) {
    BareBackend bare(c.dialect);
    EXPECT_EQ(NewResolver(milliseconds(500))
                  .Resolve(Context::background(), &bare, request(c.dialect, c.selection))
                  .error()
                  .text(),
              c.error);
  }
  // A null backend is answered with an error and is not dereferenced.
  EXPECT_EQ(NewResolver(milliseconds(500))
                .Resolve(Context::background(), nullptr, request("postgresql", kDefault))
                .error()
                .text(),
            "[TARGET_SGBD_UNSUPPORTED] read-only namespace backend unavailable");

  // Listing without identity resolution or inspection.
  struct ListOnly : BareBackend, driver::NamespaceLister {
    using BareBackend::BareBackend;
    // One page with an empty cursor ends the listing at once, so the next capability needed is
    // what decides the result.
    cvx::Result<driver::NamespacePage> ListNamespaces(const Context&, const driver::NamespacePageRequest&) override {
      return driver::NamespacePage{{{"sales"}}, ""};
    }
  };
  // On mysql the engine decides which stored name a spelling refers to, so listing the exact name
  // is not enough without identity resolution.
  ListOnly mysql("mysql");
  EXPECT_EQ(NewResolver(milliseconds(500))
                .Resolve(Context::background(), &mysql, request("mysql", explicitly("sales")))
                .error()
                .text(),
            "[NAMESPACE_AMBIGUOUS_DEFAULT] namespace identity cannot be resolved: engine-owned namespace identity "
            "resolution unavailable");
  // On postgresql the resolver matches the listed names itself, so the same backend gets one step
  // further and stops where existence and permission have to be checked.
  ListOnly pg("postgresql");
  EXPECT_EQ(NewResolver(milliseconds(500))
                .Resolve(Context::background(), &pg, request("postgresql", explicitly("sales")))
                .error()
                .text(),
            "[TARGET_SGBD_UNSUPPORTED] namespace inspection unavailable");
}

// Reaches the two limits separately. 500,000 names at 500 a page take exactly 1000 pages and pass.
// One more name needs page 1001 and breaks the page limit. At 1000 a page the same 500,001 names
// take only 501 pages, so the item limit is what stops them.
TEST(Resolve, PagingLimits) {
  struct Case {
    std::string name;
    std::size_t names;
    std::size_t pageSize;
    std::string result;
  };
  for (const Case& c : std::vector<Case>{
           {"500,000 names in 1000 pages", 500'000, 500, "appdb.n499999 exists usable"},
           {"one name more", 500'001, 500,
            "[NAMESPACE_AMBIGUOUS_DEFAULT] namespace catalog cannot be verified: namespace pagination page limit "
            "exceeded"},
           {"oversized pages", 500'001, 1000,
            "[NAMESPACE_AMBIGUOUS_DEFAULT] namespace catalog cannot be verified: namespace pagination item limit "
            "exceeded"},
       }) {
    FakeBackend backend("postgresql");
    backend.pageSize = c.pageSize;
    // Names run from n0 upwards, so n499999 is the last name of the first row. In the other rows
    // it lies before the end and is still refused, which shows that the resolver reads the whole
    // catalog rather than stopping at a match.
    for (std::size_t i = 0; i < c.names; ++i) backend.names.push_back("n" + std::to_string(i));
    // The long timeout keeps the deadline from ending a listing of half a million names before a
    // paging limit does.
    auto r = NewResolver(std::chrono::seconds(30))
                 .Resolve(Context::background(), &backend, request("postgresql", explicitly("n499999")));
    EXPECT_EQ(outcome(r), c.result) << c.name;
    // The resolver asks for 500 each time, even after a backend has answered with 1000.
    for (int limit : backend.limitsAsked) EXPECT_EQ(limit, 500);
  }
  FakeBackend repeating("postgresql");
  // Returns the same cursor each time. Without a check for repeats the listing would run on to the
  // page limit and end with that message instead.
  repeating.lister = [](const Context&, const driver::NamespacePageRequest&) -> cvx::Result<driver::NamespacePage> {
    return driver::NamespacePage{{{"a"}}, "same"};
  };
  // The wanted name is on the first page, yet the result is an error, because a catalog that
  // cannot be read to its end cannot rule out a name differing only in case.
  EXPECT_EQ(outcome(NewResolver(milliseconds(500))
                        .Resolve(Context::background(), &repeating, request("postgresql", explicitly("a")))),
            "[NAMESPACE_AMBIGUOUS_DEFAULT] namespace catalog cannot be verified: namespace pagination cursor repeated");
}

TEST(Resolve, ExpiryAndCancellationAreToldApart) {
  // A lister that blocks until its context ends, then answers with an error of its own that hides why.
  auto blocking = [](FakeBackend& b) {
    b.lister = [](const Context& ctx, const driver::NamespacePageRequest&) -> cvx::Result<driver::NamespacePage> {
      // Returns on either a deadline or a cancellation. The resolver must look at the context
      // itself to tell them apart, since the error returned next is the same for both.
      ctx.wait();
      return fail("driver: operation interrupted");
    };
  };
  FakeBackend slow("postgresql");
  blocking(slow);
  // The parent context has no deadline, so only the resolver's own 50 milliseconds can end the
  // wait.
  auto expired =
      NewResolver(milliseconds(50)).Resolve(Context::background(), &slow, request("postgresql", explicitly("s")));
  EXPECT_EQ(outcome(expired),
            "[NAMESPACE_RESOLUTION_TIMEOUT] namespace catalog cannot be verified: context deadline exceeded");

  auto [ctx, cancel] = with_cancel(Context::background());
  // The thread holds its own copy of cancel, and jthread joins when the test's scope ends, so it
  // cannot outlive the test.
  std::jthread canceller([cancel] {
    std::this_thread::sleep_for(milliseconds(50));
    cancel();
  });
  // The 30 second timeout is far longer than the 50 millisecond delay, so cancellation is what
  // ends this call.
  auto cancelled = NewResolver(std::chrono::seconds(30)).Resolve(ctx, &slow, request("postgresql", explicitly("s")));
  EXPECT_EQ(outcome(cancelled),
            "[NAMESPACE_RESOLUTION_CANCELED] namespace catalog cannot be verified: context canceled");

  // The context is already over when Resolve is called. The default name lookup of this backend
  // would succeed, so the "before start" message can only come from a check made ahead of it.
  auto [ended, end] = with_cancel(Context::background());
  end();
  EXPECT_EQ(outcome(NewResolver(milliseconds(50)).Resolve(ended, &slow, request("postgresql", kDefault))),
            "[NAMESPACE_RESOLUTION_CANCELED] namespace resolution canceled before start: context canceled");

  // A zero timeout means the default five seconds, not an expired deadline.
  FakeBackend quick("postgresql");
  // Lists the same name that the fake gives as its default.
  quick.names = {"public"};
  EXPECT_EQ(
      outcome(NewResolver(Duration::zero()).Resolve(Context::background(), &quick, request("postgresql", kDefault))),
      "appdb.public exists usable");
}

// A limit of zero or below becomes 100, one above 500 becomes 500, and values in between, such as
// 7, pass unchanged.
TEST(Service, ListsOnePageWithANormalisedLimit) {
  FakeBackend backend("postgresql");
  backend.names = {"a", "b", "c"};
  backend.pageSize = 2;
  auto service = NewService(Duration::zero());
  for (auto [limit, asked] : std::vector<std::pair<int, int>>{{0, 100}, {-3, 100}, {1000, 500}, {500, 500}, {7, 7}}) {
    // Cleared in each round so that the comparison below sees this round's calls only.
    backend.limitsAsked.clear();
    auto page = service.ListNamespaces(Context::background(), &backend, limit, "");
    ASSERT_TRUE(page);
    // Comparing with a one-element vector also proves that the service made a single backend call,
    // although this backend has a second page to offer.
    EXPECT_EQ(backend.limitsAsked, std::vector<int>{asked}) << limit;
  }
  // The cursor is passed through to the fake, where "2" is the index of c, the only name left.
  auto next = service.ListNamespaces(Context::background(), &backend, 2, "2");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->Items, (std::vector<driver::NamespaceInfo>{{"c"}}));
  backend.lister = [](const Context&, const driver::NamespacePageRequest&) -> cvx::Result<driver::NamespacePage> {
    // The service hands this error on as it is, whereas the resolver puts its own code and message
    // in front.
    return fail("raw lister error");
  };
  EXPECT_THAT(service.ListNamespaces(Context::background(), &backend, 2, ""), ErrorText("raw lister error"));
}

// The first number counts exact matches and the second counts matches with case ignored, which
// include the exact ones.
TEST(IdentityMatches, CountsExactAndFolded) {
  // Here "sales" matches one entry exactly and three when case is ignored; "other" counts in
  // neither.
  EXPECT_EQ(identityMatches({"Sales", "sales", "SALES", "other"}, "sales"), std::make_pair(1, 3));
  // The capital and small accented letters differ in their UTF-8 bytes, so there is no exact
  // match; the folded match shows that folding is not limited to ASCII.
  EXPECT_EQ(identityMatches({"\xc3\x89t\xc3\xa9"}, "\xc3\xa9t\xc3\xa9"), std::make_pair(0, 1));
}

}  // namespace
}  // namespace cvx::ns
