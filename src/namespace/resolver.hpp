// Destination namespace resolution: turns a model's namespace selection into a validated destination for
// one connection, by the engine's own catalogue, under one deadline; and the paged namespace listing.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/text_type.hpp"
#include "domain/model.hpp"
#include "driver/capabilities.hpp"
#include "target/target.hpp"

namespace cvx::ns {

// The destination's engine adapter; its optional capabilities are asked for at run time.
using ReadOnlyBackend = driver::NamespaceCapabilitiesProvider;

struct ErrorCode : TextType<ErrorCode> {
  using TextType::TextType;
  static constexpr std::string_view SGBDUnsupported = "TARGET_SGBD_UNSUPPORTED";
  static constexpr std::string_view InvalidIdentifier = "NAMESPACE_INVALID_IDENTIFIER";
  static constexpr std::string_view AmbiguousDefault = "NAMESPACE_AMBIGUOUS_DEFAULT";
  static constexpr std::string_view NotFound = "NAMESPACE_NOT_FOUND";
  static constexpr std::string_view PermissionDenied = "NAMESPACE_PERMISSION_DENIED";
  static constexpr std::string_view ResolutionTimeout = "NAMESPACE_RESOLUTION_TIMEOUT";
  static constexpr std::string_view ResolutionCanceled = "NAMESPACE_RESOLUTION_CANCELED";
};

// The error of this package; find it with cvx::as<ns::Error>(err). Its text is "[code] message: cause"
// with a cause, else "[code] message".
struct Error {
  ErrorCode Code;
  std::string Message;
  std::optional<cvx::Error> Cause;

  std::string text() const;
  std::string code() const { return Code.str(); }
  const cvx::Error* unwrap() const { return Cause ? &*Cause : nullptr; }
};

struct ResolveRequest {
  std::string ConnectionID;
  std::int64_t ConnectionRevision = 0;
  std::string SGBD;  // the destination's engine type, used as dialect name
  std::string DatabaseName;
  domain::DestinationNamespace Selection;
};

struct ResolveResult {
  std::string ConnectionID;
  std::int64_t ConnectionRevision = 0;
  target::NamespaceCapabilities Capabilities;
  target::ResolvedDestination Destination;
  bool Exists = false;
  bool CanUse = false;
};

inline constexpr std::chrono::seconds kDefaultTimeout{5};

class Resolver {
 public:
  explicit Resolver(Duration timeout) : timeout_(timeout) {}
  // Every error is an ns::Error.
  cvx::Result<ResolveResult> Resolve(const Context& ctx, ReadOnlyBackend* backend, const ResolveRequest& request) const;

 private:
  Duration timeout_;
};

Resolver NewResolver(Duration timeout);

class Service {
 public:
  explicit Service(Duration listTimeout) : listTimeout_(listTimeout) {}
  // One page of the lister, under the listing deadline; its answer is returned as given.
  cvx::Result<driver::NamespacePage> ListNamespaces(const Context& ctx, driver::NamespaceLister* lister, int limit,
                                                    std::string_view cursor) const;

 private:
  Duration listTimeout_;
};

Service NewService(Duration listTimeout);

// The whole catalogue, page by page: at most 1000 pages of 500 names and 500,000 names in all.
cvx::Result<std::vector<std::string>> listAll(const Context& ctx, driver::NamespaceLister& lister);

// The engine's identities of the wanted name, and whether the engine owns them.
cvx::Result<std::pair<std::vector<std::string>, bool>> resolveIdentity(const Context& ctx,
                                                                       const target::Dialect& dialect,
                                                                       ReadOnlyBackend& backend,
                                                                       const std::vector<std::string>& names,
                                                                       std::string_view wanted);

// Names equal to wanted byte for byte, and under simple case folding.
std::pair<int, int> identityMatches(const std::vector<std::string>& names, std::string_view wanted);

cvx::Error contextResolutionError(std::string message, const cvx::Error& cause);
cvx::Error backendResolutionError(std::string_view code, std::string message, const Context& ctx,
                                  const cvx::Error& cause);

}  // namespace cvx::ns
