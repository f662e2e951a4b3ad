// Retries of the unfinished tables of a failed or partial job, as a child job queued for dispatch.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "domain/job.hpp"
#include "domain/launch.hpp"
#include "store/store.hpp"

namespace cvx::store {

// SHA-256 of {"version":1,"parent":...,"tables":[sorted names] or null}.
Result<std::string> retryRequestFingerprint(const std::string& parentID, const std::vector<std::string>& sortedNames);

class RetryLaunchRepository {
 public:
  explicit RetryLaunchRepository(std::shared_ptr<Store> store, std::function<Instant()> clock = nullptr)
      : store_(std::move(store)), now_(clock ? std::move(clock) : std::function<Instant()>(cvx::now)) {}

  // Checks, in one write transaction on one held lease, that the retry is safe and creates the child with
  // its plan and audit snapshot restricted to the selection and its outbox row. The same request again
  // answers the child already created.
  Result<domain::TransferJob> AuthorizeRetry(const Context& ctx, const domain::RetryLaunchRequest& request);

 private:
  Result<domain::TransferJob> authorizeRetry(const Context& ctx, Lease& held, const domain::RetryLaunchRequest& request,
                                             const std::vector<std::string>& sortedNames, bool& committed);
  std::shared_ptr<Store> store_;
  std::function<Instant()> now_;
};

}  // namespace cvx::store
