// Consecutive batch failures with one and the same cause: the normalised signature of a batch error, the
// per-table streak, and the French message that stops a table.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace cvx::transfer {

// The error text lower-cased, each quoted part ('…', "…", `…`) as "?", digit runs as "#", white-space runs as
// one blank, trimmed: two errors differing only in values, numbers and spacing have one signature.
std::string batchErrorSignature(std::string_view errorText);

// One per table transfer.
struct batchFailureStreak {
  std::string signature;
  int count = 0;

  // Counts a failure; returns the streak's length, 1 when the signature changed.
  int record(const Error& err);
  void reset() {
    signature.clear();
    count = 0;
  }
};

// The failure count at which a table stops.
inline constexpr int kRepeatedBatchFailureLimit = 10;

// "Transfert de la table arrêté : …" with the streak length, the error text (without a leading
// "batch INSERT failed: "), the rows read and the rows written.
std::string repeatedBatchFailureMessage(int streak, const Error& err, std::int64_t rowsRead, std::int64_t rowsWritten);

}  // namespace cvx::transfer
