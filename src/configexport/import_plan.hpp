// Identity and name planning of the configuration import: the checks of a document's ids and names, and the
// decision, entry by entry, to create, overwrite or skip a stored record under the user's conflict resolution.
// Plain computations over their inputs; the stored records they are given are read by the caller inside its
// transaction.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.hpp"
#include "base/error.hpp"
#include "base/format.hpp"
#include "base/text_type.hpp"
#include "base/unicode.hpp"
#include "configexport/document.hpp"

namespace cvx::configexport {

// "configuration import invalid": the document's content is refused.
const Error& ErrConfigurationImportInvalid();
// "configuration import conflict": a name clash the resolution cannot settle, or a type change on overwrite.
const Error& ErrConfigurationImportConflict();

// "configuration import invalid: <message>", matching ErrConfigurationImportInvalid().
Error invalidImportError(std::string_view message);
// "configuration import conflict: <message>", matching ErrConfigurationImportConflict().
Error conflictImportError(std::string_view message);

struct ConfigurationConflictResolution : TextType<ConfigurationConflictResolution> {
  using TextType::TextType;
  static constexpr std::string_view Skip = "skip";
  static constexpr std::string_view Rename = "rename";
  static constexpr std::string_view Overwrite = "overwrite";

  bool IsValid() const { return str() == Skip || str() == Rename || str() == Overwrite; }
};

enum class importAction : std::uint8_t {
  Create = 0,     // insert a new record under actualID
  Overwrite = 1,  // rewrite the stored record actualID from the entry, its name included
  Skip = 2,       // leave the stored record actualID untouched
};

struct namedImportPlan {
  std::string actualID;  // the store id the entry's record has after the import
  std::string name;      // the name it is stored under
  importAction action = importAction::Create;
};

// Stored records by normalised name; one normalised name may belong to several records, since the store's
// own uniqueness of names is exact.
using existingNamedRecords = std::map<std::string, std::vector<namedImportPlan>>;

struct namedImportPlans {
  std::vector<namedImportPlan> plans;        // one per entry, in entry order
  std::map<std::string, std::string> idMap;  // the entry's id, exactly as written -> actualID
};

// An entry's import id and name, as the accessors of the two kinds give them.
struct importIdentity {
  std::string_view id;
  std::string_view name;
};
inline importIdentity connectionIdentity(const ExportConnection& c) { return {c.ID, c.Name}; }
inline importIdentity modelIdentity(const ExportModel& m) { return {m.ID, m.Name}; }

// The name without Unicode white space at both ends, in Unicode lower case.
std::string normalizedImportName(std::string_view name);

// The first of "<name> (imported)", "<name> (imported 2)", "<name> (imported 3)" ... whose normalised form is
// not taken.
std::string nextImportedName(std::string_view name, const std::set<std::string>& taken);

// Every entry has an id (not blank) and a name (not blank once normalised); no id occurs twice (exact
// comparison) and no two names are equal once normalised. The first failure is an invalid import error.
template <class Entry, class Accessor>
Result<void> validateImportIDsAndNames(const std::vector<Entry>& entries, Accessor identity, std::string_view label) {
  std::set<std::string, std::less<>> ids;
  std::map<std::string, std::string> names;  // normalised -> as written
  for (size_t i = 0; i < entries.size(); ++i) {
    importIdentity e = identity(entries[i]);
    if (unicode::trim_space(e.id).empty())
      return fail(invalidImportError(cvx::sprintf("%s[%d] ID is required", label, i)));
    if (!ids.emplace(e.id).second) return fail(invalidImportError(cvx::sprintf("duplicate %s ID %q", label, e.id)));
    std::string normalized = normalizedImportName(e.name);
    if (normalized.empty()) return fail(invalidImportError(cvx::sprintf("%s[%d] name is required", label, i)));
    auto [it, inserted] = names.emplace(normalized, std::string(e.name));
    if (!inserted) {
      return fail(invalidImportError(cvx::sprintf("ambiguous %s names %q and %q", label, it->second, e.name)));
    }
  }
  return {};
}

// One plan per entry under the resolution, and the id map. A name matching two or more stored records is a
// conflict whatever the resolution. Names made by "rename" never share their normalised form with a stored
// record, another entry or a name made earlier in the same run.
template <class Entry, class Accessor>
Result<namedImportPlans> planNamedImports(const std::vector<Entry>& entries, const existingNamedRecords& existing,
                                          const ConfigurationConflictResolution& resolution, Accessor identity,
                                          std::string_view label) {
  std::set<std::string> taken;
  for (const auto& [normalized, records] : existing) taken.insert(normalized);
  for (const Entry& entry : entries) taken.insert(normalizedImportName(identity(entry).name));

  namedImportPlans out;
  out.plans.reserve(entries.size());
  for (const Entry& entry : entries) {
    importIdentity e = identity(entry);
    const std::vector<namedImportPlan>* matches = nullptr;
    if (auto it = existing.find(normalizedImportName(e.name)); it != existing.end()) matches = &it->second;
    if (matches && matches->size() > 1) {
      return fail(conflictImportError(cvx::sprintf("%s name %q matches multiple existing records", label, e.name)));
    }
    namedImportPlan plan{new_id(), std::string(e.name), importAction::Create};
    if (matches && matches->size() == 1) {
      const namedImportPlan& stored = matches->front();
      if (resolution == ConfigurationConflictResolution::Skip) {
        plan.action = importAction::Skip;
        plan.actualID = stored.actualID;
      } else if (resolution == ConfigurationConflictResolution::Overwrite) {
        plan.action = importAction::Overwrite;
        plan.actualID = stored.actualID;
      } else if (resolution == ConfigurationConflictResolution::Rename) {
        plan.name = nextImportedName(e.name, taken);
        taken.insert(normalizedImportName(plan.name));
      } else {
        return fail(invalidImportError(cvx::sprintf("unknown conflict resolution %q", resolution.str())));
      }
    }
    out.idMap[std::string(e.id)] = plan.actualID;
    out.plans.push_back(std::move(plan));
  }
  return out;
}

}  // namespace cvx::configexport
