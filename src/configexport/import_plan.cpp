/*
 * Builds the two sentinel errors of the import and the wrapped errors that match them through %w,
 * and holds the name normalisation on which both the duplicate checks and the renaming rest.
 */
#include "configexport/import_plan.hpp"

#include "base/unicode.hpp"

namespace cvx::configexport {

const Error& ErrConfigurationImportInvalid() {
  static const Error e("configuration import invalid");
  return e;
}

const Error& ErrConfigurationImportConflict() {
  static const Error e("configuration import conflict");
  return e;
}

Error invalidImportError(std::string_view message) {
  return cvx::errorf("%w: %s", ErrConfigurationImportInvalid(), message);
}

Error conflictImportError(std::string_view message) {
  return cvx::errorf("%w: %s", ErrConfigurationImportConflict(), message);
}

std::string normalizedImportName(std::string_view name) { return unicode::to_lower(unicode::trim_space(name)); }

std::string nextImportedName(std::string_view name, const std::set<std::string>& taken) {
  std::string candidate = cvx::sprintf("%s (imported)", name);
  // With "sales" and "sales (imported)" taken, importing "Sales" fails on the first candidate and
  // gives "Sales (imported 2)".
  for (int n = 2; taken.contains(normalizedImportName(candidate)); ++n) {
    candidate = cvx::sprintf("%s (imported %d)", name, n);
  }
  return candidate;
}

}  // namespace cvx::configexport
