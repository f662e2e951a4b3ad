// The API reference (docs/api/openapi.yaml) against the code: every route of the router's table is
// described there and nothing else is, and every record the API returns has the keys its schema declares.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <map>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "analysisexport/analysisexport.hpp"
#include "analyzer/schema/schema.hpp"
#include "api/handlers/connections.hpp"
#include "api/handlers/migrations.hpp"
#include "api/handlers/preflight.hpp"
#include "api/handlers/preview_cells.hpp"
#include "api/handlers/routing.hpp"
#include "api/router.hpp"
#include "assurance/plan.hpp"
#include "assurance/report.hpp"
#include "base/json.hpp"
#include "configexport/import.hpp"
#include "domain/connection.hpp"
#include "domain/job.hpp"
#include "domain/model.hpp"
#include "domain/schedule.hpp"
#include "domain/transfer_schema.hpp"
#include "driver/driver.hpp"
#include "logging/events.hpp"
#include "service/type_analysis.hpp"
#include "target/target.hpp"
#include "transfer/repair/fk_alignment.hpp"
#include "transfer/repair/repair.hpp"
#include "transfer/table/progress.hpp"
#include "transfer/table/records.hpp"
#include "ws/client.hpp"

namespace cvx::api {
namespace {

using json::Json;

// The file is parsed on the first call and kept for the whole run. A copy of a YAML::Node refers
// to the same tree, so every test shares this one and must only read it. A file that is absent or
// malformed makes LoadFile throw, which fails the calling test, and the next call tries the load
// again.
YAML::Node document() {
  // CVX_API_DOCS must expand to a string literal, since it is joined to the file name by literal
  // concatenation.
  static const YAML::Node doc = YAML::LoadFile(CVX_API_DOCS "/openapi.yaml");
  return doc;
}

// A route as the document writes it: the upper-case method and the path, a list route without its final "/".
std::string routeKey(std::string_view method, std::string_view pattern) {
  // "get" with "/api/things/" becomes "GET /api/things". Parameter names stay in the key as
  // written, so {id} and {thingId} give different keys.
  std::string path(pattern);
  // The size check keeps the root path "/" from becoming an empty string.
  if (path.size() > 1 && path.back() == '/') path.pop_back();
  std::string m(method);
  // std::toupper is undefined for negative values other than EOF, hence the cast to unsigned char
  // first.
  for (char& c : m) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return m + " " + path;
}

// What differs between the routes of a table and the operations of a document, one line per route.
std::vector<std::string> routeDifferences(std::span<const Route> routes, const YAML::Node& doc) {
  // A path item may hold keys that are not operations, such as parameters. Only the lower-case
  // names listed here count as described routes, so a method outside this set has to be added
  // before it can be matched.
  static const std::set<std::string> kMethods = {"get", "put", "post", "delete", "patch", "head", "options"};
  // Both sides are reduced to sets of the same key, so the order of the routes and of the document
  // does not matter, and two entries that give the same key count as one.
  std::set<std::string> served, described;
  for (const Route& r : routes) served.insert(routeKey(r.method, r.pattern));
  // Without a "paths" map nothing is described, and each served route is then reported.
  for (const auto& path : doc["paths"]) {
    for (const auto& op : path.second) {
      auto method = op.first.as<std::string>();
      if (kMethods.contains(method)) described.insert(routeKey(method, path.first.as<std::string>()));
    }
  }
  // Served routes without a description come first, then descriptions without a route, each group
  // in the sorted order of its set. The expected vectors in the tests depend on that order.
  std::vector<std::string> out;
  for (const auto& k : served)
    if (!described.contains(k)) out.push_back(k + ": served but not described");
  for (const auto& k : described)
    if (!served.contains(k)) out.push_back(k + ": described but not served");
  // An empty result means both sets are equal, which is what the tests compare against to print
  // each differing route on failure.
  return out;
}

// Fills the handler member of the hand-written routes below. routeDifferences reads only the
// method and the pattern, so it is not called there.
http::Handler noHandler(const Composed&) { return {}; }

// Checks the comparison itself on a small document, so that an empty result for the real router
// can be relied on to mean agreement.
TEST(Contract, ARouteWithoutItsDescriptionOrADescriptionWithoutItsRouteIsReported) {
  // The parameters key beside get must not turn up as an operation. The list path has no final "/"
  // while the routes below have one, so the first case also covers the trimming in routeKey.
  const YAML::Node doc = YAML::Load(R"(
paths:
  /api/things:
    get: {}
    parameters: []
  /api/things/{id}:
    put: {}
    delete: {}
)");
  struct Case {
    const char* name;
    std::vector<Route> routes;
    std::vector<std::string> want;
  };
  // A changed method or parameter name shows up twice, once from each side. With PATCH served in
  // place of PUT, the served set has a PATCH key that is not described and the described set has a
  // PUT key that is not served, in that order.
  const std::vector<Case> cases = {
      {"the same routes",
       {{"GET", "/api/things/", noHandler},
        {"PUT", "/api/things/{id}", noHandler},
        {"DELETE", "/api/things/{id}", noHandler}},
       {}},
      {"a route added without its description",
       {{"GET", "/api/things/", noHandler},
        {"PUT", "/api/things/{id}", noHandler},
        {"DELETE", "/api/things/{id}", noHandler},
        {"POST", "/api/things/{id}/copy", noHandler}},
       {"POST /api/things/{id}/copy: served but not described"}},
      {"a method that differs",
       {{"GET", "/api/things/", noHandler},
        {"PATCH", "/api/things/{id}", noHandler},
        {"DELETE", "/api/things/{id}", noHandler}},
       {"PATCH /api/things/{id}: served but not described", "PUT /api/things/{id}: described but not served"}},
      {"a path parameter named otherwise",
       {{"GET", "/api/things/", noHandler},
        {"PUT", "/api/things/{thingId}", noHandler},
        {"DELETE", "/api/things/{id}", noHandler}},
       {"PUT /api/things/{thingId}: served but not described", "PUT /api/things/{id}: described but not served"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A non-fatal expectation lets the remaining cases run after one fails.
    EXPECT_EQ(routeDifferences(c.routes, doc), c.want);
  }
}

TEST(Contract, EveryRouteOfTheRouterIsDescribedAndNothingElse) {
  // Comparing with an empty vector rather than testing for emptiness makes a failure list the
  // routes concerned.
  EXPECT_EQ(routeDifferences(RouteTable(), document()), std::vector<std::string>{});
}

TEST(Contract, EveryOperationAnswersAndNamesItsPathParameters) {
  // Each key under a path is taken as an operation here, without the method filter of
  // routeDifferences, so parameters have to be declared inside each operation and not once for the
  // path.
  for (const auto& path : document()["paths"]) {
    const auto p = path.first.as<std::string>();
    std::set<std::string> inPath;
    // Collects the names between braces. In "/api/things/{id}/copy" the "{" is at 12 and the "}"
    // at 15, so two characters from 13 are taken, giving "id". The next search starts at 13, finds
    // no other brace and ends the loop.
    for (size_t at = p.find('{'); at != std::string::npos; at = p.find('{', at + 1))
      inPath.insert(p.substr(at + 1, p.find('}', at) - at - 1));
    for (const auto& op : path.second) {
      // The trace names method and path, since the expectations below do not say which operation
      // they are about.
      SCOPED_TRACE(op.first.as<std::string>() + " " + p);
      EXPECT_TRUE(op.second["operationId"].IsScalar());
      EXPECT_GT(op.second["responses"].size(), 0u);
      // Filled afresh for each operation, so one that lacks a parameter is not covered by its
      // neighbour under the same path.
      std::set<std::string> declared;
      // An operation without parameters gives an empty loop, and each name in its path is then
      // reported below.
      for (const auto& param : op.second["parameters"]) {
        // A referenced parameter is known only by the last segment of its reference:
        // "#/components/parameters/id" declares "id". The component is not opened, so its key
        // under components has to be the same as the name used in the path.
        if (param["$ref"]) {
          auto ref = param["$ref"].as<std::string>();
          declared.insert(ref.substr(ref.rfind('/') + 1));
        } else if (param["in"].as<std::string>() == "path") {
          // An inline parameter counts only when it is in the path. A query parameter of the same
          // name does not satisfy the check.
          declared.insert(param["name"].as<std::string>());
        }
      }
      // The check goes one way: each name in the path must be declared, while a declared name that
      // the path does not use is not reported here.
      for (const auto& name : inPath) EXPECT_TRUE(declared.contains(name)) << name;
    }
  }
}

// Every "$ref" under a node, as written.
void collectRefs(const YAML::Node& node, std::vector<std::string>& out) {
  // The walk follows the nesting of the text and does not resolve the references it finds, so
  // schemas that refer to each other do not make it loop. Scalars other than the value of a "$ref"
  // end the recursion without output.
  if (node.IsMap()) {
    for (const auto& kv : node) {
      // A "$ref" key counts as a reference only when its value is a scalar. With a map or a list
      // as its value it is walked like other keys, so references below it are still found.
      if (kv.first.as<std::string>() == "$ref" && kv.second.IsScalar()) out.push_back(kv.second.as<std::string>());
      else collectRefs(kv.second, out);
    }
  } else if (node.IsSequence()) {
    // Lists are walked too, since references also sit inside sequences such as parameters.
    for (const auto& e : node) collectRefs(e, out);
  }
}

TEST(Contract, EveryReferenceNamesAComponentOfTheDocument) {
  std::vector<std::string> refs;
  collectRefs(document(), refs);
  // A floor on the count guards against an empty pass: if the walk found nothing, the loop below
  // would check nothing and the test would succeed.
  EXPECT_GT(refs.size(), 100u);
  for (const auto& ref : refs) {
    SCOPED_TRACE(ref);
    constexpr std::string_view kLocal = "#/components/";
    // Fatal, because the substr below cuts off a prefix of this length and would give a
    // meaningless name for a reference of another form. The first such reference ends the test,
    // leaving the later ones unchecked.
    ASSERT_TRUE(ref.starts_with(kLocal));
    const std::string rest = ref.substr(kLocal.size());
    // "#/components/schemas/ModelTableInput" leaves "schemas/ModelTableInput", which splits at 7
    // into the section "schemas" and the name "ModelTableInput". All that follows the first slash
    // is taken as one name, so a reference deeper into a component would not be found.
    const auto slash = rest.find('/');
    // Looking up an absent key gives an undefined node and not an error, so IsDefined is what
    // tells the two apart.
    EXPECT_TRUE(document()["components"][rest.substr(0, slash)][rest.substr(slash + 1)].IsDefined());
  }
}

// What differs between the keys of a record as written and the properties of its schema.
std::vector<std::string> keyDifferences(const YAML::Node& schema, const Json& value) {
  // Compares key names at one level only. Value types are not looked at, nor are the keys of
  // nested objects, which is why nested records have cases of their own. Only properties and
  // required written directly in the schema are read, not those reached through a reference.
  std::vector<std::string> out;
  // Reports a name that the document lacks, such as a misspelt one in a case table. Without it, a
  // record would be compared with an empty set of properties.
  if (!schema) return {"no such schema"};
  // Sorted sets make the messages come out in a fixed order, whatever order the document or the
  // record uses.
  std::set<std::string> properties, required;
  for (const auto& p : schema["properties"]) properties.insert(p.first.as<std::string>());
  // The required names are compared with the properties and not with the record. A required key
  // that the record leaves out is already reported through its property.
  for (const auto& r : schema["required"]) required.insert(r.as<std::string>());
  std::set<std::string> written;
  for (const auto& [key, v] : value.items()) written.insert(key);
  for (const auto& k : written)
    if (!properties.contains(k)) out.push_back(k + ": written but not declared");
  for (const auto& k : properties)
    if (!written.contains(k)) out.push_back(k + ": declared but not written");
  for (const auto& k : required)
    if (!properties.contains(k)) out.push_back(k + ": required but not a property");
  // Undeclared keys come first, then unwritten ones, then required names without a property. A
  // single value can give lines of more than one kind.
  return out;
}

// Tries the comparison on a schema of two properties: a matching record, one with an extra key and
// one with a key left out.
TEST(Contract, ARecordKeyMissingOrAddedIsReported) {
  const YAML::Node schema = YAML::Load(R"(
type: object
required: [id, name]
properties:
  id: {type: string}
  name: {type: string}
)");
  EXPECT_EQ(keyDifferences(schema, Json{{"id", "1"}, {"name", "n"}}), std::vector<std::string>{});
  // The set of written keys is {id, name, size} against the declared {id, name}, so only size is
  // left over.
  EXPECT_EQ(keyDifferences(schema, Json{{"id", "1"}, {"name", "n"}, {"size", 2}}),
            std::vector<std::string>{"size: written but not declared"});
  // A declared key that is not written is reported whether or not the schema requires it. This is
  // why the instances below have to fill their optional fields.
  EXPECT_EQ(keyDifferences(schema, Json{{"id", "1"}}), std::vector<std::string>{"name: declared but not written"});
}

// Instances with every field filled, so that "left out when empty" keys are written too.
const Instant kAt = Instant{} + std::chrono::hours(24 * 365 * 55);
// Stands in wherever a record holds free-form JSON, such as the details of a finding or the
// checkpoint of a job. It has a key so that it does not count as empty.
const Json kValue = Json{{"k", "v"}};

// A field added to a record and its schema also has to be filled here if it is left out when
// empty; otherwise the test reports it as declared but not written. The same holds for the
// instances that follow.
domain::TransferAuditSnapshot auditSnapshot() {
  return {
      .ModelName = "m",
      .ModelVersion = 3,
      .MaxConcurrency = 2,
      .BatchSize = 100,
      .ActiveSchemaID = "s1",
      .ActiveSchemaUpdatedAt = kAt,
      .Tables = std::vector<domain::TransferAuditTable>{{"t", true, true}},
      .ForeignKeys = {{"fk", "t", std::vector<std::string>{"a"}, "p", std::vector<std::string>{"id"}, "many_to_one"}}};
}

// Numbers are non-zero and strings non-empty because a default value may be left out of the JSON.
// Phases has to be set, since the TablePhases case reads through it.
domain::JobTableResult tableResult() {
  return {.ID = "r1",
          .JobID = "j1",
          .TableName = "t",
          .Status = domain::JobStatus::Failed,
          .RowsRead = 1,
          .RowsWritten = 1,
          .DurationMs = 1,
          .ErrorMessage = "e",
          .ErrorSQL = "s",
          .TargetCatalog = "c",
          .TargetNamespace = "n",
          .TargetObject = "o",
          .TargetDisplayName = "d",
          .Phases = domain::TablePhases{1, 2, 3},
          .DestinationActions = {"dropped", "created"}};
}

// The values need not agree with each other: counts of 1 and 1 stand beside a difference of 1.
// Only the presence of the keys is compared, and a zero difference might not show one.
domain::JobTableVerification verification() {
  return {.TableName = "t",
          .Status = "passed",
          .SourceCount = 1,
          .TargetCount = 1,
          .Difference = 1,
          .CheckedAt = kAt,
          .KeyRangeMatch = true,
          .KeyColumn = "id",
          .SourceKeyMin = 1,
          .SourceKeyMax = 2,
          .TargetKeyMin = 1,
          .TargetKeyMax = 2};
}

// Details needs at least one entry so that it is not empty when the finding is written.
domain::JobFinding finding() {
  return {.ID = "f1",
          .JobID = "j1",
          .TableName = "t",
          .Kind = "foreign_key_refused",
          .Severity = domain::FindingSeverity::ActionRequired,
          .Status = domain::FindingStatus::Open,
          .Message = "m",
          .Details = {{"k", kValue}},
          .CreatedAt = kAt,
          .UpdatedAt = kAt};
}

// The values are given by position, so they follow the order of the members in the struct. A
// member added at the end without a value here keeps its default and may then be missing from the
// JSON.
domain::JobOutcome outcome() { return {domain::OutcomeCode::Validated, 1, 1, 1, 1, 1, 1, 1, 1}; }

domain::PerformanceInsight insight() { return {"t", 1, 1, 1, 1, 1, 1, 1, 1, domain::Phase::Write, "m"}; }

// Replay error, override and pending status are set together to have each key written, not to
// describe a state that a row really reaches.
domain::RejectedRow rejectedRow() {
  return {.ID = "r1",
          .JobID = "j1",
          .TableName = "t",
          .RowNumber = 1,
          .Key = {{"id", 1}},
          .Values = {{"id", 1}},
          .Category = "c",
          .Column = "col",
          .Error = "e",
          .Recommendation = "r",
          .Replayable = true,
          .Status = domain::RejectedRowStatus::Pending,
          .Override = {{"id", 2}},
          .ReplayError = "e",
          .CreatedAt = kAt,
          .UpdatedAt = kAt};
}

domain::RejectedRowSummary rejectedSummary() { return {"t", 1, 1, 1, 1, 1, 1, 1}; }

domain::JobExecutionSnapshot executionSnapshot() { return {kValue, "h", "f", 1, 1, 1}; }

// Built from the other instances, so each nested list has one element and each nested record is
// present. The job is completed and yet holds a failed table and an error summary, which does no
// harm because only its own keys are compared.
domain::TransferJob job() {
  return {.ID = "j1",
          .ModelID = "m1",
          .Status = domain::JobStatus::Completed,
          .StartedAt = kAt,
          .CompletedAt = kAt,
          .TotalRowsRead = 1,
          .TotalRowsWritten = 1,
          .DurationMs = 1,
          .ErrorSummary = "e",
          .TriggeredBy = domain::TriggeredBy::Manual,
          .TableResults = {tableResult()},
          .ParentJobID = "j0",
          .AuditSnapshot = auditSnapshot(),
          .Verifications = {verification()},
          .TablesSucceeded = 1,
          .TablesFailed = 1,
          .ExecutionSnapshot = executionSnapshot(),
          .RunnerContractVersion = 1,
          .ExecutionOwner = "o",
          .ExecutionFence = 1,
          .ExecutionLeaseUntil = kAt,
          .HeartbeatAt = kAt,
          .EffectPhase = domain::EffectPhase::Action,
          .EffectMarker = "m",
          .ExecutionCheckpoint = kValue,
          .RejectedRowSummaries = {rejectedSummary()},
          .Findings = {finding()},
          .Outcome = outcome(),
          .Performance = {insight()}};
}

domain::ModelTable modelTable() { return {"t1", "m1", "t", true, true, "secret", 1}; }

domain::ModelForeignKey modelForeignKey() {
  return {"fk", "t", std::vector<std::string>{"a"}, "p", std::vector<std::string>{"id"}, "many_to_one"};
}

// Each enum is given an explicit value, so that no key depends on how a default enum value is
// written.
domain::DestinationNamespace destinationNamespace() {
  return {domain::DestinationNamespaceMode::Explicit, "ns", domain::DestinationNamespaceCreatePolicy::CreateIfMissing,
          domain::DestinationNamespaceOrigin::User};
}

// Tables is wrapped in an explicit vector, while ForeignKeys takes a plain list, as their members
// are declared differently.
domain::TransferModel model() {
  return {.ID = "m1",
          .Name = "m",
          .SourceConnectionID = "c1",
          .DestConnectionID = "c2",
          .MaxConcurrency = 1,
          .BatchSize = 1,
          .ActiveSchemaID = "s1",
          .DestinationNamespace = destinationNamespace(),
          .Version = 1,
          .Tables = std::vector<domain::ModelTable>{modelTable()},
          .ForeignKeys = {modelForeignKey()},
          .CreatedAt = kAt,
          .UpdatedAt = kAt};
}

// Both passwords are filled on purpose. If the response wrote one under a key that the Connection
// schema does not declare, keyDifferences would report it.
domain::Connection connection() {
  return {.ID = "c1",
          .Name = "c",
          .SGBDType = domain::SGBDType::HFSQL,
          .Host = "h",
          .Port = 1,
          .Username = "u",
          .Password = "p",
          .DatabaseName = "d",
          .HFSQLBasePath = "b",
          .HFSQLMode = "classic",
          .HFSQLAnalysisPath = "a",
          .HFSQLPassword = "p",
          .PoolMaxIdle = 1,
          .PoolMaxOpen = 1,
          .PoolMaxLifetime = 1,
          .TimeoutSec = 1,
          .Revision = 1,
          .CreatedAt = kAt,
          .UpdatedAt = kAt};
}

domain::Schedule schedule() { return {"s1", "m1", "* * * * *", true, kAt, kAt, kAt, "e", kAt}; }

// The three lists need one element each, because the nested cases take element 0 of them.
domain::TransferSchema transferSchema() {
  return {.ID = "s1",
          .ModelID = "m1",
          .Name = "s",
          .ColumnMappings = std::vector<domain::ColumnTypeMapping>{{"t", "c", "TEXT", true}},
          .Transformations = std::vector<domain::ColumnTransformation>{{"t", "c", "rename", "d", "v"}},
          .IndexHints = std::vector<domain::IndexHint>{{"t", "c", {"c"}, true, true}},
          .CreatedAt = kAt,
          .UpdatedAt = kAt};
}

// The columns, indexes and foreign keys have one element each, which the ColumnInfo, IndexInfo and
// ForeignKeyInfo cases read by index. The fraction 0.5 is simply a value other than zero.
driver::TableSchema tableSchema() {
  return {.Name = "t",
          .Columns = std::vector<driver::ColumnInfo>{{"c", "TEXT", "string", true, true, true, 1, 1, 1, "d"}},
          .Indexes = std::vector<driver::IndexInfo>{{"i", std::vector<std::string>{"c"}, true, true, true,
                                                     std::vector<std::string>{"c"}}},
          .ForeignKeys = std::vector<driver::ForeignKeyInfo>{{"fk", "t", std::vector<std::string>{"c"}, "p",
                                                              std::vector<std::string>{"id"}, "CASCADE", "CASCADE",
                                                              "declared", 0.5, "many_to_one"}},
          .PrimaryKeyInferred = true};
}

// One report serves its nested cases as well. Tables, Columns, Findings, the suggestions, the
// orphan checks and the slowest steps must each keep an element, and Diagnostics must be set,
// because those cases index or dereference them without a check.
assurance::PreflightReport preflightReport() {
  assurance::PreflightReport r;
  r.GeneratedAt = kAt;
  r.Verdict = assurance::Verdict::Warning;
  r.Tables = {{"t",
               assurance::TableStatus::Different,
               {{"c", "TEXT", "TEXT", assurance::DiffStatus::Different}},
               "CREATE TABLE t ()",
               1,
               1}};
  r.Findings = {{assurance::Severity::Warning, "code", "m", "t", "c"}};
  r.ForeignKeySuggestions = std::vector<assurance::ForeignKeySuggestion>{
      {"fk", "t", std::vector<std::string>{"c"}, "p", std::vector<std::string>{"id"}, "inferred", 0.5, "many_to_one"}};
  r.OrphanChecks = std::vector<assurance::OrphanCheck>{{"t", "c", "p", 1}};
  r.Diagnostics = assurance::PreflightDiagnostics{1, {{"read", 1}}, {{"read", "t", "c", 1}}};
  return r;
}

// Used for both the API record and the event message. Its first value, "log", is compared with the
// constant that the LogMessage schema gives for type.
logging::LogEvent logEvent() { return {"log", "WARN", "m", "2025-01-01T00:00:00.000000000Z", {{"k", kValue}}}; }

service::ColumnAnalysis columnAnalysis() {
  return {"t", "c", "TEXT", "text", "warning", "p", "TEXT", {"VARCHAR"}, "pk"};
}

// Holds one column analysis so that the list of columns is not empty.
service::TypeAnalysisResult typeAnalysis() {
  return {"m1", "hfsql", "postgresql", 1, {"t2"}, 90, 1, 1, 1, {columnAnalysis()}};
}

target::DestinationView destinationView() {
  return {"postgresql", "db", "schema", "public", "explicit", "create_if_missing", "db.public", 63};
}

target::NamespaceCapabilities capabilities() {
  return {true, "schema", true, true, true, "connected_principal", "Schéma"};
}

assurance::PlannedObject plannedObject() { return {"db", "public", "t", "t2", "replace", true, "ambiguous"}; }

assurance::Action plannedAction() { return {"CREATE_TABLE", "db", "public", "t", "exists"}; }

assurance::PermissionDecision permission() { return {"CREATE", "allowed", "CREATE_TABLE", "db", "public", "t"}; }

// CollisionRows is left unset here. The case built from this value compares the outer keys only
// and does not look inside the collisions.
DestinationPreflightResult destinationPreflight() {
  return {.Destination = destinationView(),
          .ConnectionRevision = 1,
          .ModelVersion = 1,
          .Actions = std::vector<assurance::Action>{plannedAction()},
          .Collisions = std::vector<assurance::PlannedObject>{plannedObject()},
          .Permissions = std::vector<assurance::PermissionDecision>{permission()},
          .Warnings = std::vector<std::string>{"w"},
          .PlanHash = "h",
          .PreflightToken = "t",
          .ExpiresAt = kAt};
}

// Adds one row count for the single collision, so that the PreflightCollision case sees a
// collision as it is written when its rows are known.
DestinationPreflightResult preflightWithRows() {
  DestinationPreflightResult r = destinationPreflight();
  r.CollisionRows = {5};
  return r;
}

transfer::RepairPlan repairPlan() {
  return {"postgresql", true,     "r",  true, {{"t", "c", "float", "real", "double precision", true, "why", "ALTER"}},
          {"ALTER"},    {"risk"}, true, "h"};
}

transfer::AlignmentPlan alignmentPlan() {
  return {true,      "r",  true, {{"t", "c", "int", "bigint"}}, {{"lossless", "l", true, "d"}}, {"risk"},
          {"ALTER"}, true, "h"};
}

// The cell has both media and an error, which makes both optional parts appear in one value. The
// row has an error as well.
TypedTablePreviewResponse typedPreview() {
  PreviewCell cell{
      "text", "truncated", "v", "TEXT", PreviewMedia{"image/png", 1, "AA==", true}, PreviewCellError{"c", "m"}};
  // One column with one foreign key, then one row whose cells hold the key "c". The nested cases
  // fetch columns[0], foreign_keys[0] and cells.at("c"), so these entries have to stay.
  return {{{"c",
            "TEXT",
            "string",
            true,
            1,
            1,
            1,
            {"primary_key"},
            {{"fk", {"c"}, "p", {"id"}, "CASCADE", "CASCADE", "declared", 0.5}}}},
          {{{{"c", cell}}, PreviewCellError{"c", "m"}}}};
}

analysisexport::KeyRef exportKey() { return {"t", "c", {"a", "b"}, true, "r"}; }

// Initialised by position with a run of identical key lists, so adding or moving a member in the
// struct calls for the same change here.
analysisexport::Summary exportSummary() {
  return {"xml",
          1,
          1,
          true,
          {exportKey()},
          {exportKey()},
          {exportKey()},
          {exportKey()},
          {exportKey()},
          {exportKey()},
          {exportKey()},
          {{"t", {"a"}}},
          {"u"},
          {exportKey()},
          {"n"},
          {"w"},
          {1, 1, 1, 1, 1, 1, 1, 1, 1, 1}};
}

// Incompatibilities, table scores and top risks have one element each because the nested cases
// read element 0.
analyzer::schema::AnalysisResult analysis() {
  return {{1, 1, 1, 1, 1, "1 Mo", 1},
          {{"t", "c", "Texte", "p", "s", "critical"}},
          1,
          {{"t", "simple", {"r"}}},
          "simple",
          {"postgresql", "r"},
          {"1 j", "2 j", "3 j"},
          {{"risk", "action"}},
          {"info"}};
}

// Checks that a filled record writes exactly the properties of its schema.
// AnEmptyRecordWritesExactlyItsRequiredKeys is the counterpart, which settles which of those keys
// are required.
TEST(Contract, EveryRecordWritesTheKeysItsSchemaDeclares) {
  // Kept as locals because several cases below take parts out of the same report and the same
  // table schema.
  const auto report = preflightReport();
  const auto schemaOfTable = tableSchema();
  struct Case {
    const char* schema;
    Json value;
  };
  // The list is kept by hand: a record without a line here is not compared. Nested records get
  // their own line because keyDifferences does not descend into them. Where a part is read out of
  // a temporary, its to_json has finished before the temporary is gone, and the case keeps only
  // the resulting Json.
  const std::vector<Case> cases = {
      {"TransferJob", job().to_json()},
      {"JobTableResult", tableResult().to_json()},
      {"TablePhases", tableResult().Phases->to_json()},
      {"JobTableVerification", verification().to_json()},
      {"JobFinding", finding().to_json()},
      {"JobOutcome", outcome().to_json()},
      {"PerformanceInsight", insight().to_json()},
      {"TransferAuditSnapshot", auditSnapshot().to_json()},
      {"TransferAuditTable", (*auditSnapshot().Tables)[0].to_json()},
      {"JobExecutionSnapshot", executionSnapshot().to_json()},
      {"RejectedRow", rejectedRow().to_json()},
      {"RejectedRowSummary", rejectedSummary().to_json()},
      {"Model", model().to_json()},
      {"ModelTable", modelTable().to_json()},
      {"ModelForeignKey", modelForeignKey().to_json()},
      {"DestinationNamespace", destinationNamespace().to_json()},
      {"Connection", toConnectionResponse(connection())},
      {"Schedule", schedule().to_json()},
      {"TransferSchema", transferSchema().to_json()},
      {"ColumnTypeMapping", (*transferSchema().ColumnMappings)[0].to_json()},
      {"ColumnTransformation", (*transferSchema().Transformations)[0].to_json()},
      {"IndexHint", (*transferSchema().IndexHints)[0].to_json()},
      {"SMTPConfig", domain::SMTPConfig{"h", 1, "u", "p", domain::SecurityType::TLS, "r", true}.to_json()},
      {"TableSchema", schemaOfTable.to_json()},
      {"ColumnInfo", (*schemaOfTable.Columns)[0].to_json()},
      {"IndexInfo", (*schemaOfTable.Indexes)[0].to_json()},
      {"ForeignKeyInfo", (*schemaOfTable.ForeignKeys)[0].to_json()},
      {"PreflightReport", report.to_json()},
      {"TableReport", report.Tables[0].to_json()},
      {"ColumnDiff", report.Tables[0].Columns[0].to_json()},
      {"PreflightFinding", report.Findings[0].to_json()},
      {"ForeignKeySuggestion", (*report.ForeignKeySuggestions)[0].to_json()},
      {"OrphanCheck", (*report.OrphanChecks)[0].to_json()},
      {"PreflightDiagnostics", report.Diagnostics->to_json()},
      {"PreflightStep", report.Diagnostics->SlowestSteps[0].to_json()},
      {"LogEvent", logEvent().to_json()},
      {"TypeAnalysisResult", typeAnalysis().to_json()},
      {"ColumnAnalysis", columnAnalysis().to_json()},
      {"DestinationView", destinationView().to_json()},
      {"NamespaceCapabilities", capabilities().to_json()},
      {"PlannedObject", plannedObject().to_json()},
      {"PreflightCollision", preflightWithRows().to_json()["collisions"][0]},
      {"DestinationAction", plannedAction().to_json()},
      {"PermissionDecision", permission().to_json()},
      {"DestinationPreflightResult", destinationPreflight().to_json()},
      {"NamespaceListResult", NamespaceListResult{"c1", 1, "neon", capabilities(), {{"public"}}, "next"}.to_json()},
      {"NamespaceInfo", driver::NamespaceInfo{"public"}.to_json()},
      {"RepairPlan", repairPlan().to_json()},
      {"RepairStep", repairPlan().Steps[0].to_json()},
      {"RepairOutcome", transfer::RepairOutcome{1, "s", "f", true, true, true, {}}.to_json()},
      {"RepairCapability", transfer::RepairCapability{"mysql", "MySQL", true, "m"}.to_json()},
      {"AlignmentPlan", alignmentPlan().to_json()},
      {"AlignmentStep", alignmentPlan().Steps[0].to_json()},
      {"AlignmentCheck", alignmentPlan().Checks[0].to_json()},
      {"AlignmentOutcome", transfer::AlignmentOutcome{"aligned", {"ALTER"}, "s", "f", true, true}.to_json()},
      {"TypedTablePreview", typedPreview().to_json()},
      {"PreviewColumn", typedPreview().columns[0].to_json()},
      {"PreviewForeignKey", typedPreview().columns[0].foreign_keys[0].to_json()},
      {"TypedPreviewRow", typedPreview().rows[0].to_json()},
      {"PreviewCell", typedPreview().rows[0].cells.at("c").to_json()},
      {"PreviewMedia", typedPreview().rows[0].cells.at("c").media->to_json()},
      {"PreviewCellError", PreviewCellError{"c", "m"}.to_json()},
      {"MigrationStatus", MigrationStatus{"m1", "done", kValue, "e"}.to_json()},
      {"PreflightProgress", preflightProgress{"p", "t", "c", 1, 1, 1}.to_json()},
      {"ConfigurationImportResult", configexport::ConfigurationImportResult{1, 1, 1, 1, 1, {"w"}, {"c"}}.to_json()},
      {"AnalysisExportSummary", exportSummary().to_json()},
      {"AnalysisExportCounts", exportSummary().Counts.to_json()},
      {"AnalysisExportKey", exportKey().to_json()},
      {"AnalysisExportComposite", exportSummary().Composite[0].to_json()},
      {"AnalysisResult", analysis().to_json()},
      {"Inventory", analysis().Inventory.to_json()},
      {"Incompatibility", analysis().Incompatibilities[0].to_json()},
      {"TableScore", analysis().TableScores[0].to_json()},
      {"TargetRecommendation", analysis().TargetRecommendation.to_json()},
      {"DurationEstimate", analysis().DurationEstimate.to_json()},
      {"RiskItem", analysis().TopRisks[0].to_json()},
  };
  // The node is const, so looking up an unknown name gives an undefined node without touching the
  // shared tree, and keyDifferences turns it into "no such schema".
  const YAML::Node schemas = document()["components"]["schemas"];
  for (const auto& c : cases) {
    SCOPED_TRACE(c.schema);
    EXPECT_EQ(keyDifferences(schemas[c.schema], c.value), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace cvx::api

namespace cvx::api {
namespace {

// A model's tables as a create or update sends them: a new one has no id nor model_id, and the decoder takes it.
TEST(Contract, AModelsTablesAreSentInTheirInputShape) {
  const YAML::Node schemas = document()["components"]["schemas"];
  // First ties the model's input to the table's input schema; the checks on ModelTableInput below
  // would otherwise say nothing about what a model accepts.
  EXPECT_EQ(schemas["ModelInput"]["properties"]["tables"]["items"]["$ref"].as<std::string>(),
            "#/components/schemas/ModelTableInput");
  // Starts from the output of a filled table and adds the one input key that the output lacks.
  // Without it, the comparison would report hfsql_password as declared but not written.
  Json sent = modelTable().to_json();
  sent["hfsql_password"] = "secret";  // read on input, never written back
  EXPECT_EQ(keyDifferences(schemas["ModelTableInput"], sent), std::vector<std::string>{});
  std::set<std::string> required;
  for (const auto& r : schemas["ModelTableInput"]["required"]) required.insert(r.as<std::string>());
  // Only the table's name may be required. Adding id or model_id to the list would contradict the
  // decoding check below, which succeeds without them.
  EXPECT_EQ(required, std::set<std::string>{"table_name"});

  // The smallest table that satisfies the input schema: its single required key and nothing more.
  Json fresh = Json::object();
  fresh["table_name"] = "t";
  auto decoded = domain::ModelTable::from_json(fresh);
  // Fatal, because the expectations after it dereference the result.
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->TableName, "t");
  // The absent ids are left empty by the decoder; they neither fail the decoding nor receive a
  // value at this point.
  EXPECT_TRUE(decoded->ID.empty());
  EXPECT_TRUE(decoded->ModelID.empty());
}

// What differs between the keys a record writes when empty (those always written) and its schema's required.
std::vector<std::string> requiredDifferences(const YAML::Node& schema, const Json& empty) {
  // Relies on the caller passing a default record: a key that still appears with nothing filled in
  // is taken to be always written. If id appears and the schema does not require it, the result
  // holds "id: always written but not required".
  if (!schema) return {"no such schema"};
  std::set<std::string> required, written;
  for (const auto& r : schema["required"]) required.insert(r.as<std::string>());
  for (const auto& [key, v] : empty.items()) written.insert(key);
  std::vector<std::string> out;
  for (const auto& k : written)
    if (!required.contains(k)) out.push_back(k + ": always written but not required");
  for (const auto& k : required)
    if (!written.contains(k)) out.push_back(k + ": required but left out when empty");
  // Keys that are always written but not required come first, then required ones that were left
  // out, each group sorted.
  return out;
}

// Takes the same schema names as EveryRecordWritesTheKeysItsSchemaDeclares, so a record added to
// one table belongs in the other as well.
TEST(Contract, AnEmptyRecordWritesExactlyItsRequiredKeys) {
  struct Case {
    const char* schema;
    Json value;
  };
  // Each value is default-constructed, with one exception: the PreflightCollision case needs a
  // single default collision so that element 0 exists. Its CollisionRows stays empty, which shows
  // the collision without a row count.
  const std::vector<Case> cases = {
      {"TransferJob", domain::TransferJob{}.to_json()},
      {"JobTableResult", domain::JobTableResult{}.to_json()},
      {"TablePhases", domain::TablePhases{}.to_json()},
      {"JobTableVerification", domain::JobTableVerification{}.to_json()},
      {"JobFinding", domain::JobFinding{}.to_json()},
      {"JobOutcome", domain::JobOutcome{}.to_json()},
      {"PerformanceInsight", domain::PerformanceInsight{}.to_json()},
      {"TransferAuditSnapshot", domain::TransferAuditSnapshot{}.to_json()},
      {"TransferAuditTable", domain::TransferAuditTable{}.to_json()},
      {"JobExecutionSnapshot", domain::JobExecutionSnapshot{}.to_json()},
      {"RejectedRow", domain::RejectedRow{}.to_json()},
      {"RejectedRowSummary", domain::RejectedRowSummary{}.to_json()},
      {"Model", domain::TransferModel{}.to_json()},
      {"ModelTable", domain::ModelTable{}.to_json()},
      {"ModelForeignKey", domain::ModelForeignKey{}.to_json()},
      {"DestinationNamespace", domain::DestinationNamespace{}.to_json()},
      {"Connection", toConnectionResponse(domain::Connection{})},
      {"Schedule", domain::Schedule{}.to_json()},
      {"TransferSchema", domain::TransferSchema{}.to_json()},
      {"ColumnTypeMapping", domain::ColumnTypeMapping{}.to_json()},
      {"ColumnTransformation", domain::ColumnTransformation{}.to_json()},
      {"IndexHint", domain::IndexHint{}.to_json()},
      {"SMTPConfig", domain::SMTPConfig{}.to_json()},
      {"TableSchema", driver::TableSchema{}.to_json()},
      {"ColumnInfo", driver::ColumnInfo{}.to_json()},
      {"IndexInfo", driver::IndexInfo{}.to_json()},
      {"ForeignKeyInfo", driver::ForeignKeyInfo{}.to_json()},
      {"PreflightReport", assurance::PreflightReport{}.to_json()},
      {"TableReport", assurance::TableReport{}.to_json()},
      {"ColumnDiff", assurance::ColumnDiff{}.to_json()},
      {"PreflightFinding", assurance::Finding{}.to_json()},
      {"ForeignKeySuggestion", assurance::ForeignKeySuggestion{}.to_json()},
      {"OrphanCheck", assurance::OrphanCheck{}.to_json()},
      {"PreflightDiagnostics", assurance::PreflightDiagnostics{}.to_json()},
      {"PreflightStep", assurance::PreflightStep{}.to_json()},
      {"LogEvent", logging::LogEvent{}.to_json()},
      {"TypeAnalysisResult", service::TypeAnalysisResult{}.to_json()},
      {"ColumnAnalysis", service::ColumnAnalysis{}.to_json()},
      {"DestinationView", target::DestinationView{}.to_json()},
      {"NamespaceCapabilities", target::NamespaceCapabilities{}.to_json()},
      {"PlannedObject", assurance::PlannedObject{}.to_json()},
      {"PreflightCollision",
       DestinationPreflightResult{.Collisions = std::vector<assurance::PlannedObject>{{}}}.to_json()["collisions"][0]},
      {"DestinationAction", assurance::Action{}.to_json()},
      {"PermissionDecision", assurance::PermissionDecision{}.to_json()},
      {"DestinationPreflightResult", DestinationPreflightResult{}.to_json()},
      {"NamespaceListResult", NamespaceListResult{}.to_json()},
      {"NamespaceInfo", driver::NamespaceInfo{}.to_json()},
      {"RepairPlan", transfer::RepairPlan{}.to_json()},
      {"RepairStep", transfer::RepairStep{}.to_json()},
      {"RepairOutcome", transfer::RepairOutcome{}.to_json()},
      {"RepairCapability", transfer::RepairCapability{}.to_json()},
      {"AlignmentPlan", transfer::AlignmentPlan{}.to_json()},
      {"AlignmentStep", transfer::AlignmentStep{}.to_json()},
      {"AlignmentCheck", transfer::AlignmentCheck{}.to_json()},
      {"AlignmentOutcome", transfer::AlignmentOutcome{}.to_json()},
      {"TypedTablePreview", TypedTablePreviewResponse{}.to_json()},
      {"PreviewColumn", PreviewColumn{}.to_json()},
      {"PreviewForeignKey", PreviewForeignKey{}.to_json()},
      {"TypedPreviewRow", TypedPreviewRow{}.to_json()},
      {"PreviewCell", PreviewCell{}.to_json()},
      {"PreviewMedia", PreviewMedia{}.to_json()},
      {"PreviewCellError", PreviewCellError{}.to_json()},
      {"MigrationStatus", MigrationStatus{}.to_json()},
      {"PreflightProgress", preflightProgress{}.to_json()},
      {"ConfigurationImportResult", configexport::ConfigurationImportResult{}.to_json()},
      {"AnalysisExportSummary", analysisexport::Summary{}.to_json()},
      {"AnalysisExportCounts", analysisexport::Counts{}.to_json()},
      {"AnalysisExportKey", analysisexport::KeyRef{}.to_json()},
      {"AnalysisExportComposite", analysisexport::CompositeTable{}.to_json()},
      {"AnalysisResult", analyzer::schema::AnalysisResult{}.to_json()},
      {"Inventory", analyzer::schema::Inventory{}.to_json()},
      {"Incompatibility", analyzer::schema::Incompatibility{}.to_json()},
      {"TableScore", analyzer::schema::TableScore{}.to_json()},
      {"TargetRecommendation", analyzer::schema::TargetRecommendation{}.to_json()},
      {"DurationEstimate", analyzer::schema::DurationEstimate{}.to_json()},
      {"RiskItem", analyzer::schema::RiskItem{}.to_json()},
  };
  const YAML::Node schemas = document()["components"]["schemas"];
  for (const auto& c : cases) {
    SCOPED_TRACE(c.schema);
    // Making a field optional in to_json, or always writing it, changes this result, so the
    // schema's required list has to change along with the code.
    EXPECT_EQ(requiredDifferences(schemas[c.schema], c.value), std::vector<std::string>{});
  }
}

// The event WebSocket's messages as the backend writes them, against their schemas beside the API reference.
TEST(Contract, EveryEventMessageWritesTheKeysItsSchemaDeclares) {
  const YAML::Node events = YAML::LoadFile(CVX_API_DOCS "/events.schema.json");  // JSON reads as YAML
  // The first value is the message's type, which is checked against the ProgressMessage schema
  // below. The others are non-zero so that no key is left out as empty.
  transfer::ProgressEvent progress{"progress", "j1", "t", 1, 1, 1, 1, 1, 1.5, 1, "transfer", 1};
  struct Case {
    const char* def;
    Json value;
  };
  // The messages come from where the backend makes them: two from to_json, the error from
  // errorEvent, and the admission from a ready-made text that has to be parsed before its keys can
  // be read.
  const std::vector<Case> cases = {
      {"LogMessage", logEvent().to_json()},
      {"ProgressMessage", progress.to_json()},
      {"ErrorMessage", transfer::errorEvent("j1", "m")},
      {"AdmittedMessage", Json::parse(ws::kAdmitted)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.def);
    // The schemas of this file lie under "$defs" and have the same properties and required keys as
    // those of the API reference, so the same comparison serves both.
    EXPECT_EQ(keyDifferences(events["$defs"][c.def], c.value), std::vector<std::string>{});
    // The key check does not look at values, so a message carrying another message's type would
    // pass it. This compares the value written with the constant in the schema.
    EXPECT_EQ(c.value.at("type"), events["$defs"][c.def]["properties"]["type"]["const"].as<std::string>());
  }
}

}  // namespace
}  // namespace cvx::api
