/*
 * Turns a default or explicit namespace choice into a destination confirmed by the backend's own
 * catalog. Resolve checks the request and the capabilities, settles the wanted name, lists the
 * catalog in full and reduces the name to at most one identity. A found identity must then exist
 * and be usable; a missing one yields a destination to create later or a not-found error, as the
 * policy says. The backend calls of one Resolve share a single time limit, and its failures carry
 * a typed code. Service, by contrast, fetches one page and leaves the cursor to its caller.
 */
#include "namespace/resolver.hpp"

#include <set>

#include "base/format.hpp"
#include "base/unicode.hpp"

namespace cvx::ns {

namespace {

constexpr int kPageLimit = 500;
// Full pages reach both limits together: 1000 pages of 500 names are 500,000. The separate name
// limit still matters for a lister that returns more items than asked.
constexpr int kMaxPages = 1000;
constexpr std::size_t kMaxNames = 500'000;

cvx::Error nsError(std::string_view code, std::string message, std::optional<cvx::Error> cause = std::nullopt) {
  return cvx::Error::typed(Error{ErrorCode(code), std::move(message), std::move(cause)});
}

// Ends a derived context when the call returns.
struct CancelOnExit {
  CancelFunc cancel;
  ~CancelOnExit() { cancel(); }
};

// A zero or negative timeout means the default, not an unlimited or already expired call.
Duration effective(Duration timeout) { return timeout > Duration::zero() ? timeout : Duration(kDefaultTimeout); }

}  // namespace

std::string Error::text() const {
  if (Cause) return cvx::sprintf("[%s] %s: %v", Code.str(), Message, *Cause);
  return cvx::sprintf("[%s] %s", Code.str(), Message);
}

// Only a deadline is told apart here; any other cause is reported as a cancellation, so callers
// must pass a context error.
cvx::Error contextResolutionError(std::string message, const cvx::Error& cause) {
  return nsError(is(cause, DeadlineExceeded()) ? ErrorCode::ResolutionTimeout : ErrorCode::ResolutionCanceled,
                 std::move(message), cause);
}

cvx::Error backendResolutionError(std::string_view code, std::string message, const Context& ctx,
                                  const cvx::Error& cause) {
  // The context is checked as well as the cause, because a driver may answer an ended context with
  // an error of its own. A dropped connection seen after the deadline thus becomes a resolution
  // timeout instead of the given code, and the driver's error is replaced by the plain deadline. A
  // deadline is tested before a cancellation.
  std::optional<cvx::Error> state = ctx.err();
  if (is(cause, DeadlineExceeded()) || (state && is(*state, DeadlineExceeded()))) {
    return contextResolutionError(std::move(message), DeadlineExceeded());
  }
  if (is(cause, Canceled()) || (state && is(*state, Canceled()))) {
    return contextResolutionError(std::move(message), Canceled());
  }
  return nsError(code, std::move(message), cause);
}

// Gives the whole catalog or an error, never a partial list: a missing name would otherwise look
// free to create, and a collision could go unseen.
cvx::Result<std::vector<std::string>> listAll(const Context& ctx, driver::NamespaceLister& lister) {
  std::vector<std::string> names;
  std::set<std::string> cursors;
  std::string cursor;
  for (int page = 0; page < kMaxPages; ++page) {
    // Checked before each page, so a lister that ignores the context is still stopped between
    // pages.
    if (auto e = ctx.err()) return fail(*e);
    auto got = lister.ListNamespaces(ctx, driver::NamespacePageRequest{.Limit = kPageLimit, .Cursor = cursor});
    if (!got) return fail(got.error());
    for (auto& item : got->Items) {
      // Tested before adding, so exactly 500,000 names are accepted and the next one fails.
      if (names.size() >= kMaxNames) return fail("namespace pagination item limit exceeded");
      names.push_back(std::move(item.Name));
    }
    if (got->NextCursor.empty()) return names;
    // Every cursor is remembered, not just the last, so a loop such as a, b, a is caught as well.
    if (!cursors.insert(got->NextCursor).second) return fail("namespace pagination cursor repeated");
    cursor = got->NextCursor;
  }
  // Reached when the last permitted page still named a further one.
  return fail("namespace pagination page limit exceeded");
}

// An exact match usually counts in both numbers: for "Sales" among "Sales" and "SALES" the result
// is {1, 2}, and for "sales" it is {0, 2}.
std::pair<int, int> identityMatches(const std::vector<std::string>& names, std::string_view wanted) {
  int exact = 0, folded = 0;
  for (const auto& n : names) {
    if (n == wanted) ++exact;
    if (unicode::equal_fold(n, wanted)) ++folded;
  }
  return {exact, folded};
}

// The flag in the result is true when the engine itself compared the names, and false when the
// comparison was exact. Resolve needs it to decide whether a difference in case still has to be
// checked.
cvx::Result<std::pair<std::vector<std::string>, bool>> resolveIdentity(const Context& ctx,
                                                                       const target::Dialect& dialect,
                                                                       ReadOnlyBackend& backend,
                                                                       const std::vector<std::string>& names,
                                                                       std::string_view wanted) {
  // For these dialects the equality of names is left to the server, as it can depend on collation
  // or settings that a comparison here would not know.
  if (dialect == target::Dialect::SQLServer || dialect == target::Dialect::MySQL ||
      dialect == target::Dialect::MariaDB) {
    auto* resolver = dynamic_cast<driver::NamespaceIdentityResolver*>(&backend);
    if (!resolver) return fail("engine-owned namespace identity resolution unavailable");
    auto identities = resolver->ResolveNamespaceIdentity(ctx, wanted);
    if (!identities) return fail(identities.error());
    // The views point into names, which outlives the set.
    const std::set<std::string_view> listed(names.begin(), names.end());
    for (const auto& id : *identities) {
      // An identity the listing does not hold is refused, so the engine's answer cannot bring in a
      // namespace the listing filtered out.
      if (!listed.contains(id)) {
        return fail(cvx::sprintf("engine identity %q is absent from the filtered namespace catalog", id));
      }
    }
    return std::pair{std::move(*identities), true};
  }
  std::vector<std::string> identities;
  for (const auto& n : names) {
    // Byte equality, stopping at the first match, so this branch gives one identity or none.
    if (n == wanted) {
      identities.push_back(n);
      break;
    }
  }
  return std::pair{std::move(identities), false};
}

namespace {

cvx::Result<target::ResolvedDestination> buildDestination(const Context& ctx, ReadOnlyBackend& backend,
                                                          const target::NamespaceKind& kind, std::string_view ns,
                                                          const ResolveRequest& req) {
  // For a catalog kind the namespace is itself the database, so the request's database name is not
  // used; for other kinds the two stay separate.
  const std::string_view database = kind == target::NamespaceKind::Catalog ? ns : std::string_view(req.DatabaseName);
  const target::SelectionMode mode(req.Selection.Mode.str());
  const target::CreatePolicy policy(req.Selection.CreatePolicy.str());
  cvx::Result<target::ResolvedDestination> d;
  // Oracle's limit on identifier length differs between server versions, so it is asked of the
  // backend before the destination is built.
  if (req.SGBD == target::Dialect::Oracle) {
    auto* provider = dynamic_cast<driver::OracleIdentifierLimitProvider*>(&backend);
    if (!provider) return fail(nsError(ErrorCode::SGBDUnsupported, "oracle identifier limit resolution unavailable"));
    auto limit = provider->OracleIdentifierLimit(ctx);
    if (!limit) {
      return fail(backendResolutionError(ErrorCode::InvalidIdentifier, "oracle identifier limit cannot be resolved",
                                         ctx, limit.error()));
    }
    d = target::NewOracleResolvedDestination(database, ns, mode, policy, *limit);
  } else {
    d = target::NewResolvedDestination(target::Dialect(req.SGBD), database, kind, ns, mode, policy);
  }
  if (!d) return fail(nsError(ErrorCode::InvalidIdentifier, "invalid resolved destination", d.error()));
  return d;
}

}  // namespace

cvx::Result<ResolveResult> Resolver::Resolve(const Context& parent, ReadOnlyBackend* backend,
                                             const ResolveRequest& req) const {
  using domain::DestinationNamespaceCreatePolicy;
  using domain::DestinationNamespaceMode;
  if (!backend) return fail(nsError(ErrorCode::SGBDUnsupported, "read-only namespace backend unavailable"));
  // An already ended parent is reported before any validation or backend call.
  if (auto e = parent.err()) return fail(contextResolutionError("namespace resolution canceled before start", *e));
  // One limit covers the default lookup, the listing, the identity and the checks together; it
  // does not restart at each step.
  auto [ctx, cancel] = with_timeout(parent, effective(timeout_));
  CancelOnExit release{cancel};

  if (req.ConnectionID.empty() || req.ConnectionRevision < 0) {
    return fail(nsError(ErrorCode::InvalidIdentifier, "invalid connection identity or revision"));
  }
  if (auto valid = req.Selection.Validate(); !valid) {
    return fail(nsError(ErrorCode::InvalidIdentifier, "invalid namespace selection", valid.error()));
  }
  const target::Dialect dialect(req.SGBD);
  auto caps = target::CapabilitiesForDialect(dialect);
  if (!caps) return fail(nsError(ErrorCode::SGBDUnsupported, "unsupported target dialect", caps.error()));
  const target::NamespaceCapabilities offered = backend->NamespaceCapabilities();
  if (!offered.TargetSupported) return fail(nsError(ErrorCode::SGBDUnsupported, "target dialect is source-only"));
  // The backend must offer exactly the capabilities known for the dialect, since the steps below
  // follow the dialect's and not the backend's.
  if (offered != *caps)
    return fail(nsError(ErrorCode::SGBDUnsupported, "backend capabilities do not match target dialect"));
  const auto& sel = req.Selection;
  if (sel.Mode != DestinationNamespaceMode::Default && sel.Mode != DestinationNamespaceMode::Explicit) {
    return fail(nsError(ErrorCode::InvalidIdentifier, "unsupported namespace mode"));
  }
  if (sel.CreatePolicy != DestinationNamespaceCreatePolicy::RequireExisting &&
      sel.CreatePolicy != DestinationNamespaceCreatePolicy::CreateIfMissing) {
    return fail(nsError(ErrorCode::InvalidIdentifier, "unsupported create policy"));
  }
  // Starts as neither existing nor usable; only the branches that finish their checks set both to
  // true.
  ResolveResult result{.ConnectionID = req.ConnectionID,
                       .ConnectionRevision = req.ConnectionRevision,
                       .Capabilities = *caps,
                       .Destination = {},
                       .Exists = false,
                       .CanUse = false};

  // Without namespaces there is nothing to look up, so the backend is not queried and an explicit
  // choice is an error.
  if (caps->Kind == target::NamespaceKind::None) {
    if (sel.Mode != DestinationNamespaceMode::Default) {
      return fail(nsError(ErrorCode::InvalidIdentifier, "namespace-free target rejects explicit selection"));
    }
    auto d = target::NewResolvedDestination(dialect, req.DatabaseName, target::NamespaceKind::None, "",
                                            target::SelectionMode(sel.Mode.str()),
                                            target::CreatePolicy(sel.CreatePolicy.str()));
    if (!d) return fail(nsError(ErrorCode::InvalidIdentifier, "invalid destination identity", d.error()));
    result.Destination = *d;
    result.Exists = result.CanUse = true;
    return result;
  }
  if (!caps->Selectable) return fail(nsError(ErrorCode::SGBDUnsupported, "target namespace is not selectable"));

  std::string wanted = sel.Name;
  // The default name goes through the same listing and checks as an explicit one, so a default
  // missing from the catalog is not accepted as existing.
  if (sel.Mode == DestinationNamespaceMode::Default) {
    auto* resolver = dynamic_cast<driver::DefaultNamespaceResolver*>(backend);
    if (!resolver) return fail(nsError(ErrorCode::SGBDUnsupported, "default namespace resolution unavailable"));
    auto name = resolver->ResolveDefaultNamespace(ctx);
    if (!name) {
      return fail(backendResolutionError(ErrorCode::AmbiguousDefault, "default namespace cannot be resolved", ctx,
                                         name.error()));
    }
    if (name->empty()) return fail(nsError(ErrorCode::AmbiguousDefault, "default namespace is empty"));
    wanted = std::move(*name);
  }

  auto* lister = dynamic_cast<driver::NamespaceLister*>(backend);
  if (!lister) return fail(nsError(ErrorCode::SGBDUnsupported, "namespace listing unavailable"));
  auto names = listAll(ctx, *lister);
  if (!names) {
    return fail(backendResolutionError(ErrorCode::AmbiguousDefault, "namespace catalog cannot be verified", ctx,
                                       names.error()));
  }
  auto identity = resolveIdentity(ctx, dialect, *backend, *names, wanted);
  if (!identity) {
    return fail(backendResolutionError(ErrorCode::AmbiguousDefault, "namespace identity cannot be resolved", ctx,
                                       identity.error()));
  }
  const auto& [identities, engineOwned] = *identity;
  // More than one identity can only come from the engine's own comparison; none of them is picked,
  // because the choice would be a guess.
  if (identities.size() > 1) {
    return fail(nsError(ErrorCode::AmbiguousDefault, "namespace identity collides in the target catalog"));
  }
  if (identities.size() == 1) {
    const std::string& id = identities[0];
    auto* inspector = dynamic_cast<driver::NamespaceInspector*>(backend);
    if (!inspector) return fail(nsError(ErrorCode::SGBDUnsupported, "namespace inspection unavailable"));
    auto exists = inspector->NamespaceExists(ctx, id);
    if (!exists) {
      return fail(backendResolutionError(ErrorCode::NotFound, "namespace existence could not be verified", ctx,
                                         exists.error()));
    }
    // The name was listed a moment ago, so a negative answer means the two views differ, for
    // example after a concurrent drop. This is an error even when creation is allowed.
    if (!*exists) return fail(nsError(ErrorCode::AmbiguousDefault, "catalog and namespace existence checks disagree"));
    auto usable = inspector->CanUseNamespace(ctx, id);
    if (!usable) {
      return fail(backendResolutionError(ErrorCode::PermissionDenied, "namespace permission could not be verified", ctx,
                                         usable.error()));
    }
    if (!*usable) return fail(nsError(ErrorCode::PermissionDenied, "namespace permission denied"));
    result.Destination = CVX_TRY(buildDestination(ctx, *backend, caps->Kind, id, req));
    result.Exists = result.CanUse = true;
    return result;
  }
  const bool createIfMissing = sel.CreatePolicy == DestinationNamespaceCreatePolicy::CreateIfMissing;
  // No exact match exists here, so any folded match differs in case alone: "Sales" is refused when
  // "sales" is listed, rather than planned as a second namespace. When the engine compared the
  // names, its own rules have already settled this.
  if (!engineOwned && createIfMissing && identityMatches(*names, wanted).second > 0) {
    return fail(nsError(ErrorCode::AmbiguousDefault, "namespace differs only by target-sensitive case"));
  }
  if (createIfMissing) {
    // Exists and CanUse stay false, which tells the caller that the namespace must still be
    // created.
    result.Destination = CVX_TRY(buildDestination(ctx, *backend, caps->Kind, wanted, req));
    return result;
  }
  return fail(nsError(ErrorCode::NotFound, "exact namespace identity was not returned by the target catalog"));
}

Resolver NewResolver(Duration timeout) { return Resolver(timeout); }

cvx::Result<driver::NamespacePage> Service::ListNamespaces(const Context& parent, driver::NamespaceLister* lister,
                                                           int limit, std::string_view cursor) const {
  if (!lister) return fail("namespace listing unavailable");
  // A limit of 0 or less becomes 100 and one of 2000 becomes 500; values between 1 and 500 are
  // kept.
  const int normalized = limit <= 0 ? 100 : limit > kPageLimit ? kPageLimit : limit;
  auto [ctx, cancel] = with_timeout(parent, effective(listTimeout_));
  CancelOnExit release{cancel};
  return lister->ListNamespaces(ctx, driver::NamespacePageRequest{.Limit = normalized, .Cursor = std::string(cursor)});
}

Service NewService(Duration listTimeout) { return Service(listTimeout); }

}  // namespace cvx::ns
