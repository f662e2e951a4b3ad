// Keys, table results and bound configurations for the tests of the foreign keys after the load.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "assurance/plan.hpp"
#include "support/matchers.hpp"
#include "transfer/migration/migration.hpp"

namespace cvx::transfer::testing {

inline driver::ForeignKeyInfo fkey(std::string name, std::string child, std::vector<std::string> columns,
                                   std::string referenced, std::vector<std::string> referencedColumns) {
  driver::ForeignKeyInfo k;
  k.Name = std::move(name);
  k.ChildTable = std::move(child);
  k.Columns = std::move(columns);
  k.ReferencedTable = std::move(referenced);
  k.ReferencedColumns = std::move(referencedColumns);
  return k;
}

inline driver::TableSchema tableWith(std::string name, std::vector<driver::ForeignKeyInfo> keys) {
  driver::TableSchema t;
  t.Name = std::move(name);
  t.ForeignKeys = std::move(keys);
  return t;
}

inline TableResult resultOf(std::string table, std::string_view status = TableStatus::Completed) {
  TableResult r;
  r.TableName = std::move(table);
  r.Status = std::string(status);
  return r;
}

// A configuration bound to a sealed plan of that destination listing these source -> destination names.
inline MigrationConfig boundConfig(std::string_view sgbd, const target::ResolvedDestination& destination,
                                   const std::vector<std::pair<std::string, std::string>>& objects) {
  MigrationConfig c;
  c.Target.SGBDType = sgbd;
  auto view = destination.View();
  CVX_EXPECT_OK(view);
  if (!view) return c;
  assurance::DestinationPlan p;
  p.FormatVersion = 1;
  p.SourceConnectionID = "src";
  p.SourceConnectionRevision = 1;
  p.TargetConnectionID = "dst";
  p.TargetConnectionRevision = 1;
  p.ModelID = "model";
  p.ModelVersion = 1;
  p.Dialect = view->Dialect;
  p.Destination = *view;
  const bool explicitName = view->SelectionMode.str() == "explicit";
  p.Selection = {.Mode = view->SelectionMode.str(),
                 .Name = explicitName ? view->Namespace : "",
                 .CreatePolicy = view->CreatePolicy.str(),
                 .Origin = "user"};
  std::vector<assurance::PlannedObject> planned;
  for (const auto& [source, dest] : objects) {
    auto ref = destination.Object(dest);
    CVX_EXPECT_OK(ref);
    if (!ref) return c;
    planned.push_back({ref->Catalog(), ref->Namespace(), source, dest == source ? "" : dest, "replace", true, "none"});
  }
  p.Objects = std::move(planned);
  p.Hash = assurance::CanonicalDestinationPlanHash(p).value();
  auto bytes = assurance::MarshalExecutionSnapshot(p);
  CVX_EXPECT_OK(bytes);
  if (!bytes) return c;
  auto bound = c.ApplyExecutionDestinationSnapshotBound(*bytes, p.Hash);
  CVX_EXPECT_OK(bound);
  return c;
}

inline std::vector<std::string> codesOf(const TableFinding& f) {
  std::vector<std::string> out;
  if (auto it = f.Details.find("reason_codes"); it != f.Details.end())
    for (const auto& code : it->second) out.push_back(code.get<std::string>());
  return out;
}

}  // namespace cvx::transfer::testing
