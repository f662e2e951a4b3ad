// The handler records of the HTTP API, one abstract class each, with the operations that the route table
// names. The router holds shared references to them; each operation takes the request (its path values,
// query, body and context) and returns the whole answer. Records are built once, shared by every request
// thread and keep no request state: every operation is safe to call concurrently. An operation never
// throws on purpose; the router's recovery turns anything that escapes into a 500.
#pragma once

#include "http/message.hpp"

namespace cvx::api {

using http::Request;
using http::Response;

class ConnectionHandler {
 public:
  virtual ~ConnectionHandler() = default;
  virtual Response List(Request& r) = 0;
  virtual Response Create(Request& r) = 0;
  virtual Response Update(Request& r) = 0;
  virtual Response Delete(Request& r) = 0;
  virtual Response Test(Request& r) = 0;
  virtual Response Databases(Request& r) = 0;
  virtual Response Tables(Request& r) = 0;
  virtual Response TableSchema(Request& r) = 0;
  virtual Response TablePreview(Request& r) = 0;
};

class DestinationRoutingHandler {
 public:
  virtual ~DestinationRoutingHandler() = default;
  virtual Response ListNamespaces(Request& r) = 0;
  virtual Response ResolveNamespace(Request& r) = 0;
  virtual Response PreflightModel(Request& r) = 0;
};

class ModelHandler {
 public:
  virtual ~ModelHandler() = default;
  virtual Response List(Request& r) = 0;
  virtual Response Create(Request& r) = 0;
  virtual Response Get(Request& r) = 0;
  virtual Response Update(Request& r) = 0;
  virtual Response Delete(Request& r) = 0;
  virtual Response Duplicate(Request& r) = 0;
  virtual Response Preflight(Request& r) = 0;
  virtual Response StartPreflightRun(Request& r) = 0;
  virtual Response GetPreflightRun(Request& r) = 0;
  virtual Response CancelPreflightRun(Request& r) = 0;
  virtual Response SetActiveSchema(Request& r) = 0;
  // The model's job history, served when there is no transfer handler.
  virtual Response History(Request& r) = 0;
};

class TypeAnalysisHandler {
 public:
  virtual ~TypeAnalysisHandler() = default;
  virtual Response AnalyzeTypes(Request& r) = 0;
};

class AnalysisExportHandler {
 public:
  virtual ~AnalysisExportHandler() = default;
  virtual Response Preview(Request& r) = 0;
  virtual Response Apply(Request& r) = 0;
};

class TransferSchemaHandler {
 public:
  virtual ~TransferSchemaHandler() = default;
  virtual Response Create(Request& r) = 0;
  virtual Response List(Request& r) = 0;
  virtual Response GetByID(Request& r) = 0;
  virtual Response Update(Request& r) = 0;
  virtual Response Delete(Request& r) = 0;
};

class TransferHandler {
 public:
  virtual ~TransferHandler() = default;
  virtual Response ListJobs(Request& r) = 0;
  virtual Response StartJob(Request& r) = 0;
  virtual Response GetJob(Request& r) = 0;
  virtual Response CancelJob(Request& r) = 0;
  virtual Response TargetResultSchema(Request& r) = 0;
  virtual Response TargetResultPreview(Request& r) = 0;
  virtual Response ClearHistory(Request& r) = 0;
  virtual Response RetryJob(Request& r) = 0;
  virtual Response RetryFailed(Request& r) = 0;
  virtual Response ReplayJob(Request& r) = 0;
  virtual Response DryRunTransfer(Request& r) = 0;
  virtual Response ModelHistory(Request& r) = 0;
};

class RejectedRowHandler {
 public:
  virtual ~RejectedRowHandler() = default;
  virtual Response List(Request& r) = 0;
  virtual Response Export(Request& r) = 0;
  virtual Response Replay(Request& r) = 0;
  virtual Response Patch(Request& r) = 0;
};

class FindingHandler {
 public:
  virtual ~FindingHandler() = default;
  virtual Response Preview(Request& r) = 0;
  virtual Response Apply(Request& r) = 0;
  virtual Response Ignore(Request& r) = 0;
};

class SchemaRepairHandler {
 public:
  virtual ~SchemaRepairHandler() = default;
  virtual Response Engines(Request& r) = 0;
  virtual Response Preview(Request& r) = 0;
  virtual Response Apply(Request& r) = 0;
};

class ScheduleHandler {
 public:
  virtual ~ScheduleHandler() = default;
  virtual Response List(Request& r) = 0;
  virtual Response Create(Request& r) = 0;
  virtual Response Get(Request& r) = 0;
  virtual Response Update(Request& r) = 0;
  virtual Response Delete(Request& r) = 0;
  virtual Response Toggle(Request& r) = 0;
};

class AnalyticsHandler {
 public:
  virtual ~AnalyticsHandler() = default;
  virtual Response TrackEvent(Request& r) = 0;
};

class ConfigHandler {
 public:
  virtual ~ConfigHandler() = default;
  virtual Response GetSMTP(Request& r) = 0;
  virtual Response UpdateSMTP(Request& r) = 0;
  virtual Response Export(Request& r) = 0;
  virtual Response Import(Request& r) = 0;
};

class MigrationHandler {
 public:
  virtual ~MigrationHandler() = default;
  virtual Response GetMigration(Request& r) = 0;
};

class AnalyzeHandler {
 public:
  virtual ~AnalyzeHandler() = default;
  virtual Response Analyze(Request& r) = 0;
};

class LogHandler {
 public:
  virtual ~LogHandler() = default;
  virtual Response Export(Request& r) = 0;
  virtual Response List(Request& r) = 0;
  virtual Response Clear(Request& r) = 0;
};

// POST /api/migrations: the retired raw migration launch, always registered.
Response RetiredRawMigration(Request& r);

}  // namespace cvx::api
