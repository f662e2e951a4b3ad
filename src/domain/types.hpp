// The enumerated text types of the domain records and the shared field types.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/text_type.hpp"

namespace cvx::domain {

using json::Json;

// A JSON value copied through as it is; absent when the field has no content.
using RawJson = std::optional<Json>;
// A map from text to any JSON value (written with its keys in byte order).
using JsonMap = std::map<std::string, Json>;

// Engine kind of a connection; "neon" and "supabase" are managed PostgreSQL.
struct SGBDType : TextType<SGBDType> {
  using TextType::TextType;
  static constexpr std::string_view HFSQL = "hfsql";
  static constexpr std::string_view MySQL = "mysql";
  static constexpr std::string_view MariaDB = "mariadb";
  static constexpr std::string_view PostgreSQL = "postgresql";
  static constexpr std::string_view Neon = "neon";
  static constexpr std::string_view Supabase = "supabase";
  static constexpr std::string_view SQLServer = "sqlserver";
  static constexpr std::string_view Oracle = "oracle";
  static constexpr std::string_view Firebird = "firebird";
  static constexpr std::string_view SQLite = "sqlite";

  // Exactly one of the ten names, case-sensitive.
  bool IsValid() const;
  const std::string& String() const { return str(); }
  // neon and supabase.
  bool IsManagedPostgres() const;
  // postgresql, neon or supabase.
  bool IsPostgresFamily() const;
  // mysql or mariadb.
  bool IsMySQLFamily() const;
};

// Status of a job and of a job table.
struct JobStatus : TextType<JobStatus> {
  using TextType::TextType;
  static constexpr std::string_view Pending = "pending";
  static constexpr std::string_view Running = "running";
  static constexpr std::string_view Completed = "completed";
  static constexpr std::string_view Failed = "failed";
  static constexpr std::string_view Partial = "partial";
  static constexpr std::string_view Cancelled = "cancelled";
  static constexpr std::string_view Interrupted = "interrupted";

  bool IsValid() const;
};

// Who launched a job.
struct TriggeredBy : TextType<TriggeredBy> {
  using TextType::TextType;
  static constexpr std::string_view Manual = "manual";
  static constexpr std::string_view Scheduler = "scheduler";
};

// Durable effect marker of a running job: "none" without marker text, "action" or "ddl" with one.
struct EffectPhase : TextType<EffectPhase> {
  using TextType::TextType;
  static constexpr std::string_view None = "none";
  static constexpr std::string_view Action = "action";
  static constexpr std::string_view DDL = "ddl";
};

// Mail transport security.
struct SecurityType : TextType<SecurityType> {
  using TextType::TextType;
  static constexpr std::string_view None = "none";
  static constexpr std::string_view SSL = "ssl";
  static constexpr std::string_view TLS = "tls";

  bool IsValid() const;
};

struct DestinationNamespaceMode : TextType<DestinationNamespaceMode> {
  using TextType::TextType;
  static constexpr std::string_view Default = "default";
  static constexpr std::string_view Explicit = "explicit";
};

struct DestinationNamespaceCreatePolicy : TextType<DestinationNamespaceCreatePolicy> {
  using TextType::TextType;
  static constexpr std::string_view RequireExisting = "require_existing";
  static constexpr std::string_view CreateIfMissing = "create_if_missing";
};

// Who chose the namespace: the user, or the store's migration of models older than namespaces.
struct DestinationNamespaceOrigin : TextType<DestinationNamespaceOrigin> {
  using TextType::TextType;
  static constexpr std::string_view User = "user";
  static constexpr std::string_view LegacyMigration = "legacy_migration";
};

struct FindingSeverity : TextType<FindingSeverity> {
  using TextType::TextType;
  static constexpr std::string_view Adapted = "adapted";
  static constexpr std::string_view ActionRequired = "action_required";
};

struct FindingStatus : TextType<FindingStatus> {
  using TextType::TextType;
  static constexpr std::string_view Applied = "applied";
  static constexpr std::string_view Open = "open";
  static constexpr std::string_view Resolved = "resolved";
  static constexpr std::string_view Ignored = "ignored";
};

// Open set of lower snake-case codes chosen by the producers ("index_unique_relaxed", ...).
struct FindingKind : TextType<FindingKind> {
  using TextType::TextType;
};

struct RejectedRowStatus : TextType<RejectedRowStatus> {
  using TextType::TextType;
  static constexpr std::string_view Pending = "pending";
  static constexpr std::string_view Replayed = "replayed";
  static constexpr std::string_view Excluded = "excluded";
  static constexpr std::string_view Failed = "failed";
};

struct ColumnTransformationKind : TextType<ColumnTransformationKind> {
  using TextType::TextType;
  static constexpr std::string_view Keep = "keep";
  static constexpr std::string_view Omit = "omit";
  static constexpr std::string_view Trim = "trim";
  static constexpr std::string_view Rename = "rename";
  static constexpr std::string_view SHA256 = "sha256";
  static constexpr std::string_view Lowercase = "lowercase";
  static constexpr std::string_view Uppercase = "uppercase";
  static constexpr std::string_view DefaultWhenNull = "default_when_null";
};

// Verdict of a job (DeriveOutcome).
struct OutcomeCode : TextType<OutcomeCode> {
  using TextType::TextType;
  static constexpr std::string_view Failed = "failed";
  static constexpr std::string_view Partial = "partial";
  static constexpr std::string_view InProgress = "in_progress";
  static constexpr std::string_view Cancelled = "cancelled";
  static constexpr std::string_view Interrupted = "interrupted";
  static constexpr std::string_view WithWarnings = "with_warnings";
  static constexpr std::string_view NeedsAttention = "needs_attention";
  static constexpr std::string_view Validated = "validated";
};

// Phase that dominates a slow table (PerformanceInsights).
struct Phase : TextType<Phase> {
  using TextType::TextType;
  static constexpr std::string_view Read = "read";
  static constexpr std::string_view Convert = "convert";
  static constexpr std::string_view Write = "write";
  static constexpr std::string_view Other = "other";
  static constexpr std::string_view Mixed = "mixed";
};

}  // namespace cvx::domain
