// Retries of the unfinished tables of a failed, partial or interrupted job, as a child job queued for dispatch.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "domain/job.hpp"
#include "domain/launch.hpp"
#include "store/store.hpp"

namespace cvx::store {

// SHA-256 of {"version":1,"parent":...,"tables":[sorted names] or null}, with "empty_tables":[sorted names]
// after them when the request names tables to empty.
Result<std::string> retryRequestFingerprint(const std::string& parentID, const std::vector<std::string>& sortedNames,
                                            const std::set<std::string>& emptied = {});

class RetryLaunchRepository {
 public:
  explicit RetryLaunchRepository(std::shared_ptr<Store> store, std::function<Instant()> clock = nullptr)
      : store_(std::move(store)), now_(clock ? std::move(clock) : std::function<Instant()>(cvx::now)) {}

  // Checks, in one write transaction on one held lease, that the retry is safe and creates the child with
  // its plan and audit snapshot restricted to the selection and its outbox row. The same request again
  // answers the child already created.
  Result<domain::TransferJob> AuthorizeRetry(const Context& ctx, const domain::RetryLaunchRequest& request);

 private:
  // The job answered once the transaction is committed; an error after the commit keeps committed set.
  struct authorized {
    Result<domain::TransferJob> job;
    bool committed = false;
  };
  Result<authorized> authorizeRetry(const Context& ctx, Lease& held, const domain::RetryLaunchRequest& request,
                                    std::vector<std::string> sortedNames);
  std::shared_ptr<Store> store_;
  std::function<Instant()> now_;
};

}  // namespace cvx::store
