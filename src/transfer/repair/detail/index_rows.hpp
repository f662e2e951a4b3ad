// Catalogue rows of indexes, one row a key column, gathered into index facts.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "transfer/repair/repair.hpp"

namespace cvx::transfer {

// Appends one fact per key to `indexes`, in order of first appearance; a key's later rows reach the same fact.
class repairIndexRows {
 public:
  explicit repairIndexRows(std::vector<repairIndexFact>& indexes) : indexes_(indexes) {}

  // The fact of `key`; on the key's first row `first()` builds it (without columns) and it is appended.
  template <class First>
  repairIndexFact& fact(const std::string& key, First&& first) {
    auto [it, added] = position_.try_emplace(key, indexes_.size());
    if (added) indexes_.push_back(std::forward<First>(first)());
    return indexes_[it->second];
  }

 private:
  std::vector<repairIndexFact>& indexes_;
  std::map<std::string, std::size_t> position_;
};

}  // namespace cvx::transfer
