// Transfer models: the selected tables, declared foreign keys and destination namespace.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"
#include "domain/types.hpp"

namespace cvx::domain {

// A source table selected in a model.
struct ModelTable {
  std::string ID;
  std::string ModelID;
  std::string TableName;
  bool CreateTable = false;      // create the destination table (replacing one of the same name)
  bool PreserveIndexes = false;  // with CreateTable, also create the source's indexes
  std::string HFSQLPassword;     // secret
  std::int64_t SortOrder = 0;

  Json to_json() const;
  static Result<ModelTable> from_json(const Json& j);
};

// A foreign key that the user declared in a model.
struct ModelForeignKey {
  std::string Name;
  std::string TableName;                            // child table
  std::optional<std::vector<std::string>> Columns;  // child columns
  std::string ReferencedTable;                      // parent table
  std::optional<std::vector<std::string>> ReferencedColumns;
  std::string RelationType;  // "many_to_one" or "one_to_one"

  Json to_json() const;
  static Result<ModelForeignKey> from_json(const Json& j);
};

// The model's choice of destination namespace.
struct DestinationNamespace {
  DestinationNamespaceMode Mode;
  std::string Name;
  DestinationNamespaceCreatePolicy CreatePolicy;
  DestinationNamespaceOrigin Origin;

  // A copy with an empty mode made "default", an empty create policy in default mode made
  // "require_existing" and an empty origin made defaultOrigin.
  DestinationNamespace Normalized(const DestinationNamespaceOrigin& defaultOrigin) const;

  Result<void> Validate() const;

  Json to_json() const;
  static Result<DestinationNamespace> from_json(const Json& j);
};

// A migration model.
struct TransferModel {
  std::string ID;
  std::string Name;
  std::string SourceConnectionID;
  std::string DestConnectionID;
  std::int64_t MaxConcurrency = 0;
  std::int64_t BatchSize = 0;
  std::string ActiveSchemaID;
  domain::DestinationNamespace DestinationNamespace;
  std::int64_t Version = 0;
  std::optional<std::vector<ModelTable>> Tables;  // written as null when absent
  std::vector<ModelForeignKey> ForeignKeys;
  Instant CreatedAt{};
  Instant UpdatedAt{};

  Json to_json() const;
  static Result<TransferModel> from_json(const Json& j);
};

}  // namespace cvx::domain
