// Job verdicts and performance insights.
#include <gtest/gtest.h>

#include <tuple>

#include "domain/domain.hpp"
#include "domain/support.hpp"

namespace cvx::domain {
namespace {

// Checks how a job is judged: the outcome code with its counters, then the insights on slow tables
// with their percentages, dominant phase and French message. Small builders make the input
// records, so a case states just the values that matter to it. The outcome tests pass these
// records straight to DeriveOutcome, while the insight tests wrap timed tables in a job for
// PerformanceInsights or call dominantPhase, phasePercents and performanceMessage directly. The
// tests share no state, so they can run in any order.
JobTableResult table(std::string name, std::string status, std::string error = "") {
  JobTableResult r;
  r.TableName = std::move(name);
  r.Status = std::move(status);
  r.ErrorMessage = std::move(error);
  return r;
}

using ::cvx::testing::finding;

// The four counts are set independently and total is not derived from the others, so a case must
// keep them consistent itself. The order is total, pending, excluded, failed, all of one type:
// swapped arguments would still compile.
RejectedRowSummary rejected(std::string table, std::int64_t total, std::int64_t pending, std::int64_t excluded,
                            std::int64_t failed = 0) {
  RejectedRowSummary s;
  s.TableName = std::move(table);
  s.Total = total;
  s.Pending = pending;
  s.Excluded = excluded;
  s.Failed = failed;
  return s;
}

// Leaving keyRange out means the key range was not compared, which differs from false: a false
// here keeps a count gap from being explained by rejected rows.
JobTableVerification verification(std::string table, std::string status, std::int64_t source, std::int64_t target,
                                  std::optional<bool> keyRange = std::nullopt) {
  JobTableVerification v;
  v.TableName = std::move(table);
  v.Status = std::move(status);
  v.SourceCount = source;
  v.TargetCount = target;
  v.KeyRangeMatch = keyRange;
  return v;
}

// The inputs would give a completed job open findings and unexplained gaps, yet the code follows
// the status alone, while the counters come out the same in all eight cases.
TEST(DeriveOutcome, StatusDecidesFirstAndCountersHoldWhateverTheStatus) {
  std::vector<JobFinding> findings = {finding("T", "action_required", "open"), finding("T", "adapted", "applied")};
  // T misses 5 - 1 = 4 rows but has 3 rejected ones, so one row stays unexplained and T counts as
  // a failed verification. U matches, which makes two verified tables and one failure.
  std::vector<JobTableVerification> verifications = {verification("T", "failed", 5, 1),
                                                     verification("U", "passed", 2, 2)};
  std::vector<RejectedRowSummary> summaries = {rejected("T", 3, 3, 0)};
  struct Case {
    const char* status;
    const char* want;
  };
  // Statuses match by exact spelling: "COMPLETED" and the empty status are not taken for completed
  // and end as with_warnings, even with an open finding present.
  for (Case tc : std::vector<Case>{{"failed", "failed"},
                                   {"partial", "partial"},
                                   {"pending", "in_progress"},
                                   {"running", "in_progress"},
                                   {"cancelled", "cancelled"},
                                   {"interrupted", "interrupted"},
                                   {"COMPLETED", "with_warnings"},
                                   {"", "with_warnings"}}) {
    JobOutcome o = DeriveOutcome(JobStatus(tc.status), {}, summaries, findings, verifications);
    // After the code, the numbers are rejected rows to handle, open findings, adaptations, failed
    // verifications, verified tables, excluded rows, ignored findings and resolved findings. The 3
    // is the pending rows of T.
    EXPECT_EQ(o, (JobOutcome{OutcomeCode(tc.want), 3, 1, 1, 1, 2, 0, 0, 0})) << tc.status;
  }
}

// With a completed status the records decide the code. The cases show the precedence: a failed
// table gives partial even with open findings, work left to do gives needs_attention, an
// unexplained error text gives with_warnings, and otherwise the job is validated.
TEST(DeriveOutcome, CompletedJobs) {
  struct Case {
    const char* what;
    std::vector<JobTableResult> results;
    std::vector<RejectedRowSummary> summaries;
    std::vector<JobFinding> findings;
    std::vector<JobTableVerification> verifications;
    // Counters left out of the initializer are zero, so a case that lists just the code also
    // asserts that nothing was counted.
    JobOutcome want;
  };
  // A failed count is forgiven when the table's rejected rows cover the gap: 1000 - 990 = 10 is
  // covered by 10, or by 4 + 6, but not by 9, and never when the key range differs. Rows to handle
  // are pending plus failed replays, so 1 + 2 gives 3. Adapted findings count as adaptations
  // whatever their status; action_required ones count as open, ignored or resolved, and an applied
  // one enters no counter. An error text gives a warning unless its table has rejected rows or an
  // applied action_required finding, or its lines all match adapted findings.
  std::vector<Case> cases = {
      {"nothing at all", {}, {}, {}, {}, {OutcomeCode("validated")}},
      {"one failed table, whatever its findings",
       {table("A", "completed"), table("B", "failed")},
       {rejected("B", 1, 1, 0)},
       {finding("B", "action_required", "open")},
       {verification("B", "failed", 2, 1)},
       {OutcomeCode("partial"), 1, 1, 0, 0, 1, 0, 0, 0}},
      {"failed count explained by excluded rejected rows",
       {table("T", "completed")},
       {rejected("T", 10, 0, 10)},
       {},
       {verification("T", "failed", 1000, 990)},
       {OutcomeCode("validated"), 0, 0, 0, 0, 1, 10, 0, 0}},
      {"rejected rows summed over summaries of the table",
       {table("T", "completed")},
       {rejected("T", 4, 0, 4), rejected("T", 6, 0, 6)},
       {},
       {verification("T", "failed", 1000, 990, true)},
       {OutcomeCode("validated"), 0, 0, 0, 0, 1, 10, 0, 0}},
      {"nine rejected rows do not explain ten missing",
       {table("T", "completed")},
       {rejected("T", 9, 0, 9)},
       {},
       {verification("T", "failed", 1000, 990)},
       {OutcomeCode("needs_attention"), 0, 0, 0, 1, 1, 9, 0, 0}},
      {"key range mismatch is never explained",
       {table("T", "completed")},
       {rejected("T", 10, 0, 10)},
       {},
       {verification("T", "failed", 1000, 990, false)},
       {OutcomeCode("needs_attention"), 0, 0, 0, 1, 1, 10, 0, 0}},
      {"one pending rejected row",
       {table("T", "completed")},
       {rejected("T", 1, 1, 0)},
       {},
       {},
       {OutcomeCode("needs_attention"), 1, 0, 0, 0, 0, 0, 0, 0}},
      {"failed replays also need handling",
       {},
       {rejected("T", 3, 1, 0, 2)},
       {},
       {},
       {OutcomeCode("needs_attention"), 3, 0, 0, 0, 0, 0, 0, 0}},
      {"findings counted by severity then status",
       {},
       {},
       {finding("T", "adapted", "open"), finding("T", "action_required", "ignored"),
        finding("T", "action_required", "resolved"), finding("T", "action_required", "applied"),
        finding("T", "action_required", "open")},
       {verification("T", "passed", 1, 1)},
       {OutcomeCode("needs_attention"), 0, 1, 1, 0, 1, 0, 1, 1}},
      {"error message made of adapted findings",
       {table("T", "completed", "Index relâché\nColonne élargie")},
       {},
       {finding("T", "adapted", "applied", "Index relâché"), finding("T", "adapted", "applied", "Colonne élargie")},
       {},
       {OutcomeCode("validated"), 0, 0, 2, 0, 0, 0, 0, 0}},
      {"one further line",
       {table("T", "completed", "Index relâché\nautre chose")},
       {},
       {finding("T", "adapted", "applied", "Index relâché")},
       {},
       {OutcomeCode("with_warnings"), 0, 0, 1, 0, 0, 0, 0, 0}},
      {"applied action_required finding makes its table noted",
       {table("T", "completed", "quelque chose")},
       {},
       {finding("T", "action_required", "applied")},
       {},
       {OutcomeCode("validated")}},
      {"table with rejected rows is noted",
       {table("T", "completed", "2 lignes exclues")},
       {rejected("T", 2, 0, 2)},
       {},
       {},
       {OutcomeCode("validated"), 0, 0, 0, 0, 0, 2, 0, 0}},
      {"an unexplained error on another table",
       {table("T", "completed", "x"), table("U", "completed", "y")},
       {rejected("T", 2, 0, 2)},
       {},
       {},
       {OutcomeCode("with_warnings"), 0, 0, 0, 0, 0, 2, 0, 0}},
  };
  for (Case& tc : cases) {
    JobOutcome got = DeriveOutcome(JobStatus("completed"), tc.results, tc.summaries, tc.findings, tc.verifications);
    // Comparing the JSON texts makes a failure print both outcomes with named fields, where a bare
    // struct comparison would be harder to read.
    EXPECT_EQ(json::dump(got.to_json()), json::dump(tc.want.to_json())) << tc.what;
  }
}

// The table is given the completed status, since a failed one is not reported. Phases is optional
// in the record; passing {} here stores three zero times, which is not the same as having no
// measurement.
JobTableResult timed(std::string name, std::int64_t durationMs, std::int64_t rows, TablePhases phases) {
  JobTableResult r = table(std::move(name), "completed");
  r.DurationMs = durationMs;
  r.RowsRead = rows;
  r.Phases = phases;
  return r;
}

// A durationMs of 0 stands for a job without its own time; the share is then taken against the sum
// of the table durations.
TransferJob job(std::int64_t durationMs, std::vector<JobTableResult> results) {
  TransferJob j;
  j.Status = JobStatus::Completed;
  j.DurationMs = durationMs;
  j.TableResults = std::move(results);
  return j;
}

// A table is reported from 60,000 ms, 10 ms per row and 5 % of the job time, the last two compared
// after rounding. Each case sits on or near one limit while the other conditions hold, so a
// failure points at a single rule.
TEST(PerformanceInsights, Thresholds) {
  struct Case {
    const char* what;
    TransferJob job;
    bool reported;
  };
  // Read, convert and write times in that order. They add up to 57,000 ms, which leaves 3,000 ms
  // of other time in a 60,000 ms table.
  TablePhases readHeavy{45000, 2000, 10000};
  // Rounding decides the close cases: 60,000 / 6,001 = 9.998 becomes 10 and passes, while 60,000 /
  // 6,700 = 8.96 becomes 9 and fails. For the share, 60,000 / 1,250,000 = 4.8 % becomes 5 and
  // passes. The two lambdas run on the spot to alter a table that would otherwise be reported, one
  // by dropping its phases, the other by marking it failed.
  std::vector<Case> cases = {
      {"10 ms per row, share 10 %", job(600000, {timed("T", 60000, 6000, readHeavy)}), true},
      {"9.998 ms per row rounds to 10", job(600000, {timed("T", 60000, 6001, readHeavy)}), true},
      {"8.96 ms per row rounds to 9", job(600000, {timed("T", 60000, 6700, readHeavy)}), false},
      {"59,999 ms is never reported", job(600000, {timed("T", 59999, 10, readHeavy)}), false},
      {"share 4.8 % rounds to 5", job(1250000, {timed("T", 60000, 10, readHeavy)}), true},
      {"share 4 %", job(1500000, {timed("T", 60000, 10, readHeavy)}), false},
      {"no phase times", job(600000, {[] {
                               auto r = timed("T", 60000, 10, {});
                               r.Phases.reset();
                               return r;
                             }()}),
       false},
      {"no rows", job(600000, {timed("T", 60000, 0, readHeavy)}), false},
      {"failed table", job(600000, {[&] {
                             auto r = timed("T", 60000, 10, readHeavy);
                             r.Status = "failed";
                             return r;
                           }()}),
       false},
      {"job time from the tables when the job has none", job(0, {timed("T", 60000, 10, readHeavy)}), true},
  };
  // Each job here holds a single table, so the number of insights is 1 or 0 and says by itself
  // whether that table was reported.
  for (Case& tc : cases) EXPECT_EQ(PerformanceInsights(tc.job).size(), tc.reported ? 1u : 0u) << tc.what;

  // The same table would be reported in a completed job, so the running status alone makes the
  // list empty.
  TransferJob running = job(600000, {timed("T", 60000, 10, readHeavy)});
  running.Status = JobStatus::Running;
  EXPECT_TRUE(PerformanceInsights(running).empty());
}

TEST(PerformanceInsights, InsightFieldsAndOrder) {
  // The job has no time of its own, so shares are taken from 90,000 + 120,000 + 90,000 = 300,000
  // ms.
  TransferJob j = job(0, {timed("A", 90000, 100, {10000, 10000, 70000}), timed("B", 120000, 1000, {0, 0, 0}),
                          timed("C", 90000, 100, {80000, 0, 0})});
  std::vector<PerformanceInsight> got = PerformanceInsights(j);
  // A fatal check, because the lines below index the list up to 2.
  ASSERT_EQ(got.size(), 3u);
  // Longest table first. A and C tie at 90,000 ms and come out with A first, which fits both their
  // input order and their names, so this test does not tell which of the two breaks the tie.
  EXPECT_EQ(got[0].TableName, "B");
  EXPECT_EQ(got[1].TableName, "A");
  EXPECT_EQ(got[2].TableName, "C");

  const PerformanceInsight& a = got[1];
  EXPECT_EQ(a.DurationMs, 90000);
  EXPECT_EQ(a.Rows, 100);
  // 90,000 ms over 100 rows. The percentages below are parts of the table's own duration, not of
  // the job: 10,000 / 90,000 rounds to 11 and 70,000 / 90,000 to 78, which add up to 100 and leave
  // 0 for other.
  EXPECT_EQ(a.MsPerRow, 900);
  EXPECT_EQ(a.SharePercent, 30);  // 90,000 of 300,000
  EXPECT_EQ(a.ReadPercent, 11);
  EXPECT_EQ(a.ConvertPct, 11);
  EXPECT_EQ(a.WritePercent, 78);
  EXPECT_EQ(a.OtherPercent, 0);
  EXPECT_EQ(a.Dominant, "write");
  // The stored text must equal one built from the finished insight, so it has to be made after the
  // percentages and the dominant phase are set.
  EXPECT_EQ(a.Message, performanceMessage(a));
  // B has measured phases that are all zero, so its whole 120,000 ms falls under other.
  EXPECT_EQ(got[0].Dominant, "other");
  EXPECT_EQ(got[0].OtherPercent, 100);
}

// A phase dominates when it takes at least 0.6 of the duration and at least twice the next largest
// one. The time outside the three phases takes part as a fourth phase.
TEST(PerformanceInsights, DominantPhase) {
  struct Case {
    TablePhases phases;
    std::int64_t duration;
    const char* want;
  };
  // In the convert case, 40,000 passes 36,000 and is exactly twice the 20,000 ms left over. A zero
  // duration gives mixed, although every phase would meet both limits with 0 >= 0.
  for (Case tc : std::vector<Case>{
           {{45000, 2000, 10000}, 60000, "read"},   // 45,000 >= 36,000 and >= 2 x 10,000
           {{45000, 2000, 25000}, 60000, "mixed"},  // not twice the write time
           {{36000, 0, 18000}, 60000, "read"},      // exactly 0.6 and exactly twice the next
           {{35999, 0, 18000}, 60000, "mixed"},
           {{36000, 0, 0}, 60000, "mixed"},  // the other 24,000 ms counts as the next phase
           {{0, 40000, 0}, 60000, "convert"},
           {{30000, 0, 30000}, 60000, "mixed"},
           {{0, 0, 0}, 60000, "other"},
           {{0, 0, 0}, 0, "mixed"},
           {{70000, 0, 0}, 60000, "read"},  // phases above the duration: other is 0, not negative
       }) {
    JobTableResult r = timed("T", tc.duration, 1, tc.phases);
    EXPECT_EQ(dominantPhase(r), tc.want) << tc.phases.ReadMs << "/" << tc.phases.ConvertMs << "/" << tc.phases.WriteMs;
  }
}

// The rounded percentages may add up to more than 100. The excess is taken one point at a time
// from the largest, and on a tie from read first, then write, then convert.
TEST(PerformanceInsights, PhasePercentsCapAtOneHundred) {
  // 33.5 -> 34, 33.0 -> 33, 33.5 -> 34: the sum 101 lowers read first, as it ties with the largest.
  PhasePercents p = phasePercents(timed("T", 1000, 1, {335, 330, 335}));
  EXPECT_EQ(p.Read, 33);
  EXPECT_EQ(p.Convert, 33);
  EXPECT_EQ(p.Write, 34);
  EXPECT_EQ(p.Other, 0);

  p = phasePercents(timed("T", 1000, 1, {335, 340, 325}));  // 34, 34, 33 (write 32.5 -> 33): read ties convert
  EXPECT_EQ(p.Read + p.Convert + p.Write, 100);
  EXPECT_EQ(p.Read, 33);

  p = phasePercents(timed("T", 1000, 1, {325, 335, 345}));  // 33, 34, 35 -> write lowered twice (ties convert)
  EXPECT_EQ(p.Write, 33);
  EXPECT_EQ(p.Read, 33);
  EXPECT_EQ(p.Convert, 34);

  // Against the step-by-step rule, on percentages given directly (a 100 ms table).
  for (std::int64_t r = -3; r <= 104; r++) {
    // Steps of 3 keep the number of combinations down, while r and w move by 1 so that ties
    // between them are met. The ranges go below 0 and above 100 on purpose: a negative share must
    // pass through unchanged.
    for (std::int64_t c = -3; c <= 104; c += 3) {
      for (std::int64_t w = 20; w <= 104; w++) {
        std::int64_t er = r, ec = c, ew = w;
        // Slow but plain reference for the rule. With 51/0/51, read drops to 50, then write is the
        // largest and drops to 50, which ends at 100.
        while (er + ec + ew > 100) {
          if (er >= ec && er >= ew) er--;
          else if (ew >= ec) ew--;
          else ec--;
        }
        PhasePercents got = phasePercents(timed("", 100, 1, {r, c, w}));
        // With a 100 ms duration the milliseconds are the percentages, so no rounding comes
        // between the input and the result. The fatal check stops at the first mismatch instead of
        // printing thousands.
        ASSERT_EQ(std::tie(got.Read, got.Convert, got.Write), std::tie(er, ec, ew)) << r << "/" << c << "/" << w;
        ASSERT_EQ(got.Other, 100 - er - ec - ew);
      }
    }
  }
  // Phase times far above the duration end at once, lowered from the top.
  p = phasePercents(timed("T", 1, 1, {4000000000000, 0, 4000000000001}));
  // The raw percentages are near 4 x 10^14, so removing the excess one point at a time would
  // practically never finish; the result has to be computed directly. It still equals what the
  // steps would give.
  EXPECT_EQ(p.Read, 50);
  EXPECT_EQ(p.Write, 50);
  EXPECT_EQ(p.Convert, 0);
  p = phasePercents(timed("T", 3, 1, {4000000000000, 1, 4000000000000}));  // convert 33.3 -> 33
  // Convert keeps its 33 because it is never the largest. The 67 points left are split between two
  // equal phases, and read, lowered first on a tie, gets the smaller part.
  EXPECT_EQ(p.Read, 33);
  EXPECT_EQ(p.Write, 34);
  EXPECT_EQ(p.Convert, 33);

  // A zero duration must not be divided by: the three phases become 0 and other takes the full
  // 100, even though phase times are present.
  p = phasePercents(timed("T", 0, 1, {5, 5, 5}));
  EXPECT_EQ(p.Read + p.Convert + p.Write, 0);
  EXPECT_EQ(p.Other, 100);
}

// The texts are compared whole, so a change of wording, accent or spacing in performanceMessage
// has to be made here too.
TEST(PerformanceInsights, Messages) {
  // The fields not set here, such as the table name and the duration, keep their defaults, as the
  // expected texts do not mention them.
  auto insight = [](const char* dominant, std::int64_t read, std::int64_t convert, std::int64_t write,
                    std::int64_t other) {
    PerformanceInsight in;
    in.Dominant = dominant;
    in.ReadPercent = read;
    in.ConvertPct = convert;
    in.WritePercent = write;
    in.OtherPercent = other;
    return in;
  };
  struct Case {
    PerformanceInsight in;
    std::string want;
  };
  // The read and write texts come in two forms, chosen by the share of the opposite side. At 21 %
  // that side is said to count too, while at 20 % for read, or 10 % for write, the slowness is put
  // down to the dominant side. An empty dominant phase gets the same text as mixed.
  std::vector<Case> cases = {
      {insight("read", 70, 5, 21, 4),
       "Lecture de la source : 70 % du temps de cette table (mesuré). La destination compte aussi (écriture : 21 %). "
       "Hypothèse à vérifier : des colonnes mémo ou texte long lues ligne par ligne par le pilote de la source. "
       "Si la source est sur un autre poste ou sur un réseau, relancer cette table depuis une machine proche du "
       "serveur "
       "source permet de le vérifier."},
      {insight("read", 75, 5, 20, 0),
       "Lecture de la source : 75 % du temps de cette table (mesuré). La lenteur vient donc de la source ou du chemin "
       "jusqu'à elle plutôt que de la destination (écriture : 20 %). Hypothèse à vérifier : des colonnes mémo ou texte "
       "long lues ligne par ligne par le pilote de la source. Si la source est sur un autre poste ou sur un réseau, "
       "relancer cette table depuis une machine proche du serveur source permet de le vérifier."},
      {insight("write", 21, 0, 79, 0),
       "Écriture dans la destination : 79 % du temps de cette table (mesuré). La source compte aussi (lecture : 21 %). "
       "Hypothèses à vérifier : index ou déclencheurs sur la table de destination, latence réseau, verrous, lignes "
       "refusées puis réécrites par morceaux ou colonne élargie en cours de route (voir les anomalies et les "
       "adaptations ci-dessus)."},
      {insight("write", 10, 0, 90, 0),
       "Écriture dans la destination : 90 % du temps de cette table (mesuré). La lenteur vient donc de la destination "
       "ou du chemin vers elle plutôt que de la source (lecture : 10 %). Hypothèses à vérifier : index ou déclencheurs "
       "sur la table de destination, latence réseau, verrous, lignes refusées puis réécrites par morceaux ou colonne "
       "élargie en cours de route (voir les anomalies et les adaptations ci-dessus)."},
      {insight("convert", 10, 80, 5, 5),
       "Conversion des valeurs et construction des requêtes d'insertion : 80 % du temps de cette table (mesuré), "
       "contre 10 % de lecture et 5 % d'écriture. Hypothèse à vérifier : des valeurs très volumineuses à convertir."},
      {insight("other", 10, 0, 5, 85),
       "Le temps hors lecture, conversion et écriture des lignes domine : 85 % (mesuré), contre 10 % de lecture et 5 % "
       "d'écriture. Cette part n'est pas détaillée par la mesure : il peut s'agir de la création de la table, du "
       "comptage des lignes, des index ou des étapes de fin."},
      {insight("mixed", 40, 10, 30, 20),
       "Le temps est partagé : lecture 40 %, conversion 10 %, écriture 30 %, reste 20 % (mesuré). Aucune phase ne se "
       "détache nettement."},
      {insight("", 1, 2, 3, 94),
       "Le temps est partagé : lecture 1 %, conversion 2 %, écriture 3 %, reste 94 % (mesuré). Aucune phase ne se "
       "détache nettement."},
  };
  for (Case& tc : cases) EXPECT_EQ(performanceMessage(tc.in), tc.want) << tc.in.Dominant.str();
}

}  // namespace
}  // namespace cvx::domain
