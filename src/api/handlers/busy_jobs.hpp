// A set of job ids with an atomic add-if-absent: the one review operation of its kind that may run per job.
// Each review handler keeps its own set, so operations of different kinds on one job do not exclude each other.
#pragma once

#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

namespace cvx::api {

class BusyJobs {
 public:
  // Holds a job id in the set; the id leaves the set when the hold is destroyed, on every way out.
  class Hold {
   public:
    Hold(Hold&& o) noexcept : set_(std::exchange(o.set_, nullptr)), id_(std::move(o.id_)) {}
    Hold& operator=(Hold&&) = delete;
    Hold(const Hold&) = delete;
    ~Hold() {
      if (set_) set_->release(id_);
    }

   private:
    friend class BusyJobs;
    Hold(BusyJobs* set, std::string id) : set_(set), id_(std::move(id)) {}
    BusyJobs* set_;
    std::string id_;
  };

  // The hold of the id, or nothing when the id is already held: the caller refuses at once, never waits.
  std::optional<Hold> Claim(const std::string& jobID) {
    std::lock_guard lock(mu_);
    if (!ids_.insert(jobID).second) return std::nullopt;
    return Hold(this, jobID);
  }

  bool Holds(const std::string& jobID) const {
    std::lock_guard lock(mu_);
    return ids_.contains(jobID);
  }

 private:
  void release(const std::string& jobID) {
    std::lock_guard lock(mu_);
    ids_.erase(jobID);
  }

  mutable std::mutex mu_;
  std::set<std::string> ids_;
};

}  // namespace cvx::api
