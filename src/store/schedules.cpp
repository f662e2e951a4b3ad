// The schedule repository.
#include "store/schedules.hpp"

#include "base/format.hpp"

namespace cvx::store {

namespace {

// The column order here is the order scanSchedule binds its fields in, so a column added, dropped
// or moved must change in both places. The trailing newline separates FROM schedules from the
// WHERE or ORDER BY text that callers append.
constexpr std::string_view kSelectSchedule =
    "SELECT id, model_id, cron_expression, enabled, last_run_at, next_run_at, created_at FROM schedules\n";

// Binds an absent time as SQL NULL, so passing an empty next run to an update clears the stored
// one.
sql::Value timeOrNull(const std::optional<Instant>& t) {
  return t ? sql::Value(formatSQLiteSeconds(*t)) : sql::Value(nullptr);
}

std::optional<Instant> readOptional(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return readSQLiteSeconds(*text);
}

// Columns are read into optionals because the table allows NULL in enabled and in both run times.
Result<domain::Schedule> scanSchedule(sql::Rows& rows) {
  domain::Schedule s;
  std::optional<std::int64_t> enabled;
  std::optional<std::string> lastRun, nextRun, created;
  CVX_TRY(rows.scan(&s.ID, &s.ModelID, &s.CronExpression, &enabled, &lastRun, &nextRun, &created));
  // Only a stored 1 counts as enabled. NULL, 0 and 2 all read as false, the same test as the
  // enabled = 1 filter in GetActive.
  s.Enabled = enabled == 1;
  s.LastRunAt = readOptional(lastRun);
  s.NextRunAt = readOptional(nextRun);
  s.CreatedAt = created ? readSQLiteSeconds(*created) : Instant{};
  return s;
}

// Reads every row of an open cursor.
Result<std::vector<domain::Schedule>> scanSchedules(sql::Rows& rows) {
  std::vector<domain::Schedule> out;
  while (rows.next()) {
    auto s = scanSchedule(rows);
    if (!s) return fail(errorf("schedules: scan row: %w", s.error()));
    out.push_back(std::move(*s));
  }
  // The loop also ends when stepping the cursor fails, so err() must be asked afterwards. Without
  // this check a list cut short by an error would pass for a complete one.
  if (auto r = rows.err(); !r) return fail(errorf("schedules: iterate rows: %w", r.error()));
  return out;
}

}  // namespace

Result<domain::Schedule> ScheduleRepository::Create(const Context& ctx, domain::Schedule s) {
  // An ID set by the caller is overwritten.
  s.ID = generateID();
  // Cut to the whole second before the insert, so the returned object equals what a later read
  // gives: 08:00:00.900 is stored and returned as 08:00:00.
  s.CreatedAt = std::chrono::floor<std::chrono::seconds>(cvx::now());
  // The INSERT names none of these fields. Clearing them keeps values of the caller out of the
  // returned schedule that the new row does not hold.
  s.LastRunAt.reset();
  s.LastError.clear();
  s.LastErrorAt.reset();
  if (s.NextRunAt) s.NextRunAt = std::chrono::floor<std::chrono::seconds>(*s.NextRunAt);
  auto lease = CVX_TRY(store_->lease(ctx));
  auto r =
      lease.exec(ctx,
                 "INSERT INTO schedules (id, model_id, cron_expression, enabled, next_run_at, created_at)\n"
                 "VALUES (?, ?, ?, ?, ?, ?)",
                 {sql::Value(s.ID), sql::Value(s.ModelID), sql::Value(s.CronExpression), sql::Value(s.Enabled ? 1 : 0),
                  timeOrNull(s.NextRunAt), sql::Value(formatSQLiteSeconds(s.CreatedAt))});
  if (!r) return fail(errorf("schedules: insert: %w", r.error()));
  return s;
}

Result<domain::Schedule> ScheduleRepository::GetByID(const Context& ctx, const std::string& id) {
  auto lease = CVX_TRY(store_->lease(ctx));
  return getByID(ctx, lease, "schedules", std::string(kSelectSchedule) + "WHERE id = ?", id, scanSchedule);
}

Result<std::vector<domain::Schedule>> ScheduleRepository::List(const Context& ctx) {
  auto lease = CVX_TRY(store_->lease(ctx));
  // created_at holds whole seconds, so schedules created within the same second come back in no
  // guaranteed order among themselves.
  auto rows = lease.query(ctx, std::string(kSelectSchedule) + "ORDER BY created_at");
  if (!rows) return fail(errorf("schedules: list: %w", rows.error()));
  return scanSchedules(*rows);
}

Result<std::vector<domain::Schedule>> ScheduleRepository::GetActive(const Context& ctx) {
  auto lease = CVX_TRY(store_->lease(ctx));
  auto rows = lease.query(ctx, std::string(kSelectSchedule) + "WHERE enabled = 1 ORDER BY created_at");
  if (!rows) return fail(errorf("schedules: get active: %w", rows.error()));
  return scanSchedules(*rows);
}

// The shared path of every write to an existing row. The id is passed twice: inside args for the
// WHERE clause and separately for the not-found message.
Result<void> ScheduleRepository::change(const Context& ctx, std::string_view query, sql::Args args,
                                        std::string_view what, const std::string& id) {
  auto lease = CVX_TRY(store_->lease(ctx));
  auto r = lease.exec(ctx, query, args);
  if (!r) return fail(wrap(r.error(), what));
  // SQLite counts a matched row even when the UPDATE writes the values it already had, so zero
  // means that no row has this id.
  if (r->rows_affected == 0) return fail(cvx::sprintf("schedules: not found: %s", id));
  return {};
}

// Takes the whole new state, not a patch: an empty NextRunAt sets next_run_at to NULL.
Result<void> ScheduleRepository::Update(const Context& ctx, const domain::Schedule& s) {
  return change(
      ctx, "UPDATE schedules SET cron_expression = ?, enabled = ?, next_run_at = ? WHERE id = ?",
      {sql::Value(s.CronExpression), sql::Value(s.Enabled ? 1 : 0), timeOrNull(s.NextRunAt), sql::Value(s.ID)},
      "schedules: update", s.ID);
}

Result<void> ScheduleRepository::Toggle(const Context& ctx, const std::string& id) {
  // The flip happens inside the statement, so no value read earlier can go stale. A NULL goes to
  // 1, which fits scanSchedule reading NULL as disabled. next_run_at is left as it was.
  return change(ctx, "UPDATE schedules SET enabled = CASE WHEN enabled = 1 THEN 0 ELSE 1 END WHERE id = ?",
                {sql::Value(id)}, "schedules: toggle", id);
}

Result<void> ScheduleRepository::UpdateNextRun(const Context& ctx, const std::string& id, std::optional<Instant> next) {
  return change(ctx, "UPDATE schedules SET next_run_at = ? WHERE id = ?", {timeOrNull(next), sql::Value(id)},
                "schedules: update next run", id);
}

Result<void> ScheduleRepository::UpdateLastRun(const Context& ctx, const std::string& id, Instant last,
                                               std::optional<Instant> next) {
  // Writing both columns together means a failure cannot leave the last run advanced beside the
  // old next run.
  return change(ctx, "UPDATE schedules SET last_run_at = ?, next_run_at = ? WHERE id = ?",
                {sql::Value(formatSQLiteSeconds(last)), timeOrNull(next), sql::Value(id)}, "schedules: update last run",
                id);
}

Result<void> ScheduleRepository::Delete(const Context& ctx, const std::string& id) {
  // schedule_occurrences names its schedule without a foreign key, so deleting the schedule does
  // not cascade to its rows there.
  return change(ctx, "DELETE FROM schedules WHERE id = ?", {sql::Value(id)}, "schedules: delete", id);
}

}  // namespace cvx::store
