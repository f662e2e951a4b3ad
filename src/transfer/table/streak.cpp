/*
 * Recognizes when successive batches fail for the same reason, and words the message that stops
 * the table. An error text is reduced to a signature without its variable parts; the streak counts
 * equal signatures in a row.
 */
#include "transfer/table/detail/streak.hpp"

#include <re2/re2.h>

#include <cstdio>
#include <cstdlib>

#include "base/format.hpp"
#include "base/unicode.hpp"

namespace cvx::transfer {

namespace {

// Compiled when the program starts; a pattern that does not compile stops it there.
const RE2& MustCompile(const char* pattern) {
  auto* re = new RE2(pattern);  // lives as long as the program
  if (!re->ok()) {
    std::fprintf(stderr, "transfer: pattern %s does not compile: %s\n", pattern, re->error().c_str());
    std::abort();
  }
  return *re;
}

const RE2& kQuotedPart = MustCompile("'[^']*'|\"[^\"]*\"|`[^`]*`");
const RE2& kDigits = MustCompile(R"(\d+)");
const RE2& kSpaces = MustCompile(R"(\s+)");

}  // namespace

// For example, "Duplicate entry '42' for key 3" and "Duplicate entry '57' for key 3" both give
// "duplicate entry ? for key #". A blank text gives an empty signature.
std::string batchErrorSignature(std::string_view errorText) {
  std::string s = unicode::to_lower(errorText);
  RE2::GlobalReplace(&s, kQuotedPart, "?");
  RE2::GlobalReplace(&s, kDigits, "#");
  RE2::GlobalReplace(&s, kSpaces, " ");
  size_t b = s.find_first_not_of(' ');
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(' ');
  return s.substr(b, e - b + 1);
}

int batchFailureStreak::record(const Error& err) {
  std::string sig = batchErrorSignature(err.text());
  // A different signature restarts the count, so the call returns 1 for it; settleBatch logs on 1
  // and stops the table at its limit.
  if (sig != signature) {
    signature = std::move(sig);
    count = 0;
  }
  return ++count;
}

std::string repeatedBatchFailureMessage(int streak, const Error& err, std::int64_t rowsRead, std::int64_t rowsWritten) {
  constexpr std::string_view prefix = "batch INSERT failed: ";
  std::string_view text = err.text();
  // The message already says that the write failed, so this prefix would only repeat it.
  if (text.size() > 20 && text.starts_with(prefix)) text.remove_prefix(prefix.size());
  return sprintf(
      "Transfert de la table arrêté : l'écriture dans la destination a échoué %d fois de suite avec la même "
      "erreur (%s). %d ligne(s) lue(s), %d déjà écrite(s) dans la destination. Corrigez la cause puis relancez "
      "les tables restantes.",
      streak, text, rowsRead, rowsWritten);
}

}  // namespace cvx::transfer
