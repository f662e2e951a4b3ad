/*
 * Serves the SMTP settings and moves connections, models and schedules in and out as one document.
 * An export gathers records either from the full lists or by following references from the named
 * ids, then marshals them as JSON or YAML. Both ways keep one rule: a model goes out only with its
 * two connections, and a schedule only with its model. An import settles the format, parses, and
 * hands the document with the conflict rule to the import repository. The two sentinel errors
 * carry the reason of a failed collection up to Export, which picks the status from them.
 */
#include "api/handlers/config.hpp"

#include <set>
#include <string>
#include <tuple>
#include <utility>

#include "api/handlers/respond.hpp"
#include "base/format.hpp"
#include "base/unicode.hpp"
#include "configexport/import_plan.hpp"
#include "domain/errors.hpp"

namespace cvx::api {

using configexport::ExportData;
using configexport::Format;

// One shared instance, wrapped with %w by the collector, so that Export recognises it through is()
// while the text still names the record.
const Error& ErrExportSelectionNotFound() {
  static const Error err("export selection not found");
  return err;
}

const Error& ErrExportGraphOrphan() {
  static const Error err("export graph orphan");
  return err;
}

namespace {

// Shown in place of a stored password and read as "keep it" when sent back, so a client can return
// the settings it was given without changing the password.
constexpr std::string_view kMaskedPassword = "****";

// How a record came into a selective export: chosen by the caller, or reached from another record.
enum class reachedBy { selection, reference };

// Walks a selective export: records are added once each, in the order first reached.
class exportCollector {
 public:
  exportCollector(const Context& ctx, const ConfigHandlerDeps& deps) : ctx_(ctx), deps_(deps) {}

  // The set check spares a second read of a connection shared by several models. The how argument
  // only picks the sentinel: an unreadable id named by the caller ends as 404 in Export, one
  // reached from a model as 409.
  Result<void> addConnection(const std::string& id, reachedBy how) {
    if (connections_.contains(id)) return {};
    auto c = deps_.connectionRepo->GetByID(ctx_, id);
    if (!c) {
      if (how == reachedBy::reference) return fail(errorf("%w: referenced connection %q", ErrExportGraphOrphan(), id));
      return fail(errorf("%w: connection %q", ErrExportSelectionNotFound(), id));
    }
    data_.Connections.push_back(configexport::ConnectionToExport(*c));
    connections_.insert(id);
    return {};
  }

  Result<void> addModel(const std::string& id, reachedBy how) {
    if (models_.contains(id)) return {};
    auto m = deps_.modelRepo->GetByID(ctx_, id);
    if (!m) {
      if (how == reachedBy::reference) return fail(errorf("%w: referenced model %q", ErrExportGraphOrphan(), id));
      return fail(errorf("%w: model %q", ErrExportSelectionNotFound(), id));
    }
    // Both connections go in before the model, so a model is never recorded without them. They
    // count as references even when the model itself was selected. If source and destination are
    // the same id, the second call returns at once.
    CVX_TRY(addConnection(m->SourceConnectionID, reachedBy::reference));
    CVX_TRY(addConnection(m->DestConnectionID, reachedBy::reference));
    data_.Models.push_back(configexport::ModelToExport(*m));
    models_.insert(id);
    return {};
  }

  Result<void> addSchedule(const std::string& id) {
    // The id is marked before the record is read. A failure ends the whole collection, so a mark
    // without a record is never consulted later.
    if (!schedules_.insert(id).second) return {};
    auto s = deps_.scheduleRepo->GetByID(ctx_, id);
    if (!s) return fail(errorf("%w: schedule %q", ErrExportSelectionNotFound(), id));
    CVX_TRY(addModel(s->ModelID, reachedBy::reference));
    data_.Schedules.push_back(configexport::ScheduleToExport(*s));
    return {};
  }

  // Moves the document out, so the collector must not be used after this call.
  ExportData take() { return std::move(data_); }

 private:
  const Context& ctx_;
  const ConfigHandlerDeps& deps_;
  ExportData data_;
  std::set<std::string> connections_, models_, schedules_;
};

// Each record is checked against the ids gathered before it, which fixes the order: connections,
// then models, then schedules. A missing reference fails the whole export instead of dropping the
// record.
Result<ExportData> collectWholeExport(const Context& ctx, const ConfigHandlerDeps& deps) {
  auto connections = deps.connectionRepo->List(ctx);
  if (!connections) return fail(errorf("list connections: %w", connections.error()));
  auto models = deps.modelRepo->List(ctx);
  if (!models) return fail(errorf("list models: %w", models.error()));
  auto schedules = deps.scheduleRepo->List(ctx);
  if (!schedules) return fail(errorf("list schedules: %w", schedules.error()));

  ExportData data;
  std::set<std::string> connectionIDs, modelIDs;
  for (const auto& c : *connections) {
    data.Connections.push_back(configexport::ConnectionToExport(c));
    connectionIDs.insert(c.ID);
  }
  for (const auto& m : *models) {
    if (!connectionIDs.contains(m.SourceConnectionID))
      return fail(errorf("%w: model %q references missing source connection", ErrExportGraphOrphan(), m.ID));
    if (!connectionIDs.contains(m.DestConnectionID))
      return fail(errorf("%w: model %q references missing destination connection", ErrExportGraphOrphan(), m.ID));
    data.Models.push_back(configexport::ModelToExport(m));
    modelIDs.insert(m.ID);
  }
  for (const auto& s : *schedules) {
    if (!modelIDs.contains(s.ModelID))
      return fail(errorf("%w: schedule %q references missing model", ErrExportGraphOrphan(), s.ID));
    data.Schedules.push_back(configexport::ScheduleToExport(s));
  }
  return data;
}

struct ExportRequest {
  std::vector<std::string> ModelIDs;
  std::vector<std::string> ConnectionIDs;
  std::vector<std::string> ScheduleIDs;
  std::string Format;

  static constexpr auto JSONKeys() {
    return std::tuple{Key("model_ids", &ExportRequest::ModelIDs), Key("connection_ids", &ExportRequest::ConnectionIDs),
                      Key("schedule_ids", &ExportRequest::ScheduleIDs), Key("format", &ExportRequest::Format)};
  }
};

// The media type of a Content-Type value, lower-cased and without parameters; empty when unreadable.
std::string mediaType(std::string_view header) {
  // Without a ';' find gives npos and substr keeps the whole value. "Application/JSON;
  // charset=utf-8" ends as "application/json".
  std::string_view type = header.substr(0, header.find(';'));
  std::string t = unicode::to_lower(unicode::trim_space(type));
  auto slash = t.find('/');
  // Text is needed on both sides of the first slash: "json", "/json" and "text/" all give an empty
  // result, and configurationImportFormat then goes by the body.
  if (slash == std::string::npos || slash == 0 || slash + 1 == t.size()) return {};
  for (char c : t)
    if (c == ' ' || c == '\t' || c == '"' || c == ',') return {};
  return t;
}

class StoreConfigHandler final : public ConfigHandler {
 public:
  explicit StoreConfigHandler(ConfigHandlerDeps deps) : deps_(std::move(deps)) {}

  Response GetSMTP(Request& r) override {
    auto settings = deps_.configRepo->GetSMTP(r.ctx);
    if (!settings) return writeError(500, settings.error().text());
    return writeJSON(200, masked(*settings));
  }

  // "****" keeps the stored password without reading it, an empty one clears it, any other sets it.
  Response UpdateSMTP(Request& r) override {
    domain::SMTPConfig config;
    if (auto d = decodeJSON(r, config); !d) return writeInvalidBody(d.error(), "invalid request body");
    store::SMTPPassword password = store::SMTPPassword::Set;
    if (config.Password == kMaskedPassword) password = store::SMTPPassword::Keep;
    else if (config.Password.empty()) password = store::SMTPPassword::Clear;
    // Blanked for Keep and Clear, so that the mask itself is never handed to the store as a
    // password.
    if (password != store::SMTPPassword::Set) config.Password.clear();
    if (auto s = deps_.configRepo->SaveSMTP(r.ctx, config, password); !s) return writeError(500, s.error().text());
    // Read back because the request cannot tell whether Keep had a password to keep. The answer
    // shows the mask only if one is stored.
    auto saved = deps_.configRepo->GetSMTP(r.ctx);
    if (!saved) return writeError(500, saved.error().text());
    return writeJSON(200, masked(*saved));
  }

  Response Export(Request& r) override {
    ExportRequest req;
    if (auto d = decodeStrictJSON(r.body, req); !d) return writeInvalidBody(d.error(), "invalid request body");
    if (req.Format.empty()) req.Format = std::string(Format::JSON);
    if (req.Format != Format::JSON && req.Format != Format::YAML)
      return writeError(400, "unsupported format: must be \"json\" or \"yaml\": field \"format\" is \"" + req.Format +
                                 "\", expected one of json, yaml");

    auto data = collectExport(r.ctx, deps_, req.ModelIDs, req.ConnectionIDs, req.ScheduleIDs);
    if (!data) {
      if (is(data.error(), ErrExportSelectionNotFound())) return writeError(404, data.error().text());
      if (is(data.error(), ErrExportGraphOrphan())) return writeError(409, data.error().text());
      // Other failures get a fixed text, so the store's own error does not reach the caller.
      return writeError(500, "failed to collect configuration export");
    }
    auto doc = configexport::Marshal(std::move(*data), Format(req.Format));
    if (!doc) return writeError(409, "configuration cannot be exported: " + doc.error().text());

    Response out;
    out.status = 200;
    out.headers.Set("Content-Type", req.Format == Format::YAML ? "application/x-yaml" : "application/json");
    out.body = std::move(*doc);
    return out;
  }

  Response Import(Request& r) override {
    auto body = readBoundedConfiguration(r.body);
    if (!body) return writeError(400, body.error().text());
    // The body is read first because the format may have to be found from its content.
    auto format = configurationImportFormat(r, *body);
    if (!format) return writeError(400, format.error().text());
    auto doc = configexport::Unmarshal(*body, *format);
    if (!doc) return writeError(400, "invalid configuration: " + doc.error().text());

    configexport::ConfigurationConflictResolution resolution(r.QueryValue("conflict_resolution"));
    // An absent or empty parameter means rename; an unknown value is refused below, not replaced
    // by this default.
    if (resolution.str().empty()) resolution = configexport::ConfigurationConflictResolution::Rename;
    if (!resolution.IsValid())
      return writeError(400, "invalid conflict_resolution: must be \"rename\", \"overwrite\", or \"skip\"");
    // Tested after the document and the parameters, so a bad request gets its 400 even when there
    // is no repository.
    if (!deps_.importRepo) return writeError(500, "configuration import repository unavailable");

    auto result = deps_.importRepo->Apply(r.ctx, resolution, *doc);
    if (result) return writeJSON(200, *result);
    const Error& err = result.error();
    // Causes the caller can act on keep their own text and status. Whatever matches none of them
    // ends in the fixed 500 message.
    if (is(err, domain::ErrTargetSGBDUnsupported()))
      return writeCodeMessage(422, "TARGET_SGBD_UNSUPPORTED", err.text());
    if (is(err, configexport::ErrConfigurationImportInvalid())) return writeError(400, err.text());
    if (is(err, configexport::ErrConfigurationImportConflict())) return writeError(409, err.text());
    return writeError(500, "configuration import failed");
  }

 private:
  // The settings as answered: "****" exactly when a password is stored.
  static domain::SMTPConfig masked(const store::SMTPSettings& s) {
    domain::SMTPConfig c = s.Config;
    c.Password = s.PasswordStored ? std::string(kMaskedPassword) : std::string();
    return c;
  }

  ConfigHandlerDeps deps_;
};

}  // namespace

Result<ExportData> collectExport(const Context& ctx, const ConfigHandlerDeps& deps,
                                 const std::vector<std::string>& modelIDs,
                                 const std::vector<std::string>& connectionIDs,
                                 const std::vector<std::string>& scheduleIDs) {
  if (modelIDs.empty() && connectionIDs.empty() && scheduleIDs.empty()) return collectWholeExport(ctx, deps);
  exportCollector c(ctx, deps);
  // The collector spans all three lists, so overlaps collapse. Schedule S alone, on model M from A
  // to B, collects A, B, M and S; naming M and A as well gives the same four records.
  for (const auto& id : connectionIDs) CVX_TRY(c.addConnection(id, reachedBy::selection));
  for (const auto& id : modelIDs) CVX_TRY(c.addModel(id, reachedBy::selection));
  for (const auto& id : scheduleIDs) CVX_TRY(c.addSchedule(id));
  return c.take();
}

Result<Format> configurationImportFormat(const http::Request& r, std::string_view body) {
  // An empty "format=" counts as absent. An unknown value fails here and does not fall through to
  // the header.
  if (std::string q = r.QueryValue("format"); !q.empty()) {
    if (q == Format::JSON || q == Format::YAML) return Format(q);
    return fail(cvx::sprintf("unsupported configuration format %q", q));
  }
  std::string type = mediaType(r.headers.Get("Content-Type"));
  if (type == "application/json") return Format(Format::JSON);
  if (type == "application/yaml" || type == "application/x-yaml" || type == "text/yaml") return Format(Format::YAML);
  // An unlisted type such as text/plain is no error: the body decides.
  return configexport::DetectFormat(body);
}

std::shared_ptr<ConfigHandler> NewConfigHandler(ConfigHandlerDeps deps) {
  return std::make_shared<StoreConfigHandler>(std::move(deps));
}

}  // namespace cvx::api
