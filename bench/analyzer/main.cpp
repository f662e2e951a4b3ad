// Reads and analyses a generated analysis export of 2,000 tables with 40 columns each, once in the
// WinDev semicolon form and once in the JSON form; prints the time spent and the peak memory.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "analyzer/engine/engine.hpp"
#include "analyzer/parser/parser.hpp"

namespace {

constexpr int kTables = 2000;
constexpr int kColumns = 40;
// HFSQL type codes the generated columns cycle through (text, integers, dates, memos, money, ...).
constexpr int kCodes[] = {2, 5, 14, 24, 7, 17, 15, 27, 19, 11, 25, 21, 32, 2, 29, 31};

std::string table_name(int t) { return "TABLE" + std::to_string(t); }

struct Column {
  std::string name;
  int code;
  bool simple_key;
  bool composite_key;
};

// Column c of table t: an IDAuto key, a reference to the next table, two composite-key members,
// then ordinary columns.
Column column(int t, int c) {
  if (c == 0) return {"ID" + table_name(t), 1, true, false};
  if (c == 1) return {"ID" + table_name((t + 1) % kTables), 19, true, false};
  if (c == 2 || c == 3) return {"PART" + std::to_string(c), 2, false, true};
  return {"COL" + std::to_string(c), kCodes[c % std::size(kCodes)], false, false};
}

std::string semicolon_export() {
  std::string out = "Table;Rubrique;TypeHFSQL;Taille;CleSimple;CleComposée;TypeCle;Composition\r\n";
  for (int t = 0; t < kTables; ++t) {
    const std::string name = table_name(t);
    for (int c = 0; c < kColumns; ++c) {
      Column col = column(t, c);
      out += name + ";" + col.name + ";" + std::to_string(col.code) + ";" + std::to_string(8 + c) + ";" +
             (col.simple_key ? "OUI" : "NON") + ";" + (col.composite_key ? "OUI" : "NON") + ";;\r\n";
    }
    out += name + ";KEY_PARTS;0;;NON;OUI;UNIQUE;PART2 + PART3\r\n";
  }
  return out;
}

std::string json_export() {
  std::string out = "{\"tables\":[";
  for (int t = 0; t < kTables; ++t) {
    if (t) out += ',';
    out += "{\"name\":\"" + table_name(t) + "\",\"columns\":[";
    for (int c = 0; c < kColumns; ++c) {
      Column col = column(t, c);
      if (c) out += ',';
      out += "{\"name\":\"" + col.name + "\",\"typeHFSQL\":\"" + std::to_string(col.code) +
             "\",\"size\":" + std::to_string(8 + c) + ",\"nullable\":true" +
             (col.composite_key ? ",\"compositeKey\":true" : "") + (col.simple_key ? ",\"primary\":true" : "") + "}";
    }
    out +=
        "],\"indexes\":[{\"name\":\"PK\",\"columns\":[\"ID" + table_name(t) + "\"],\"primary\":true,\"unique\":true}]}";
  }
  out += "],\"metadata\":{\"estimatedSize\":\"4 Go\",\"recordCount\":1000000}}";
  return out;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Reads and analyses one export; returns the seconds spent, or a negative value on failure.
double run(const char* label, const std::string& input) {
  auto start = std::chrono::steady_clock::now();
  auto db = cvx::analyzer::parser::Parse(input);
  if (!db) {
    std::fprintf(stderr, "%s: read failed: %s\n", label, db.error().text().c_str());
    return -1;
  }
  double read = seconds_since(start);
  auto result = cvx::analyzer::engine::Analyze(*db);
  double total = seconds_since(start);
  std::printf("%s: %zu bytes, %zu tables, %zu incompatibilities, read %.3fs, analyse %.3fs\n", label, input.size(),
              db->Tables.size(), result.Incompatibilities.size(), read, total - read);
  return total;
}

}  // namespace

int main() {
  auto gen_start = std::chrono::steady_clock::now();
  const std::string csv = semicolon_export();
  const std::string json = json_export();
  std::printf("generated %d tables x %d columns in %.3fs\n", kTables, kColumns, seconds_since(gen_start));

  double csv_seconds = run("csv", csv);
  double json_seconds = run("json", json);
  if (csv_seconds < 0 || json_seconds < 0) return 1;

  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  long peak_mib = usage.ru_maxrss / 1024;  // ru_maxrss is in KiB on Linux
  std::printf("seconds=%.3f peak_mib=%ld\n", csv_seconds + json_seconds, peak_mib);
  return 0;
}
