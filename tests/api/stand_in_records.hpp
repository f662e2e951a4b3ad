// Records that stand in for the connection and model handlers: several routes hang under the connection and
// model groups, which the router builds only with their records. Every operation answers 418.
#pragma once

#include "api/handlers.hpp"
#include "api/handlers/respond.hpp"

namespace cvx::testing {

// Answers the connection and model operations with one fixed 418 error, so that routes nested
// under those groups can be served without any real connection or model work. The methods of both
// classes end in the same static function, which reads nothing from the request. A 418 in a test
// therefore means that the request reached one of these records and not the handler being tested.
class NoConnections : public api::ConnectionHandler {
 public:
  api::Response List(api::Request&) override { return none(); }
  api::Response Create(api::Request&) override { return none(); }
  api::Response Update(api::Request&) override { return none(); }
  api::Response Delete(api::Request&) override { return none(); }
  api::Response Test(api::Request&) override { return none(); }
  api::Response Databases(api::Request&) override { return none(); }
  api::Response Tables(api::Request&) override { return none(); }
  api::Response TableSchema(api::Request&) override { return none(); }
  api::Response TablePreview(api::Request&) override { return none(); }
  // Public and static because NoModels, which does not derive from this class, calls it too; a
  // change here changes the answer of both.
  static api::Response none() { return api::writeError(418, "not under test"); }
};

// Keeps no state, so a fresh instance can be put into each router configuration a test builds.
class NoModels : public api::ModelHandler {
 public:
  api::Response List(api::Request&) override { return NoConnections::none(); }
  api::Response Create(api::Request&) override { return NoConnections::none(); }
  api::Response Get(api::Request&) override { return NoConnections::none(); }
  api::Response Update(api::Request&) override { return NoConnections::none(); }
  api::Response Delete(api::Request&) override { return NoConnections::none(); }
  api::Response Duplicate(api::Request&) override { return NoConnections::none(); }
  api::Response Preflight(api::Request&) override { return NoConnections::none(); }
  api::Response StartPreflightRun(api::Request&) override { return NoConnections::none(); }
  api::Response GetPreflightRun(api::Request&) override { return NoConnections::none(); }
  api::Response CancelPreflightRun(api::Request&) override { return NoConnections::none(); }
  api::Response SetActiveSchema(api::Request&) override { return NoConnections::none(); }
  api::Response History(api::Request&) override { return NoConnections::none(); }
};

}  // namespace cvx::testing
