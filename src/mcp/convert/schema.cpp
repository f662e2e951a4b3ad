// The introspected tables as the analyzer's schema.
#include "mcp/convert/meta.hpp"

namespace cvx::mcp::convert {

namespace sc = analyzer::schema;

sc::HfsqlSchema ToHfsqlSchema(const std::vector<TableMeta>& tables) {
  sc::HfsqlSchema s;
  s.Tables.reserve(tables.size());
  for (const auto& t : tables) {
    sc::HfsqlTable out;
    out.Name = t.Name;
    for (const auto& c : t.Columns) {
      sc::HfsqlColumn col;
      col.Name = c.Name;
      col.Type = c.DataType;
      col.Nullable = c.IsNullable;
      // Size is a JSON value, so the length is widened to a 64-bit integer first; a MaxLength of 0
      // is passed on as 0.
      col.Size = sc::Json(static_cast<std::int64_t>(c.MaxLength));
      out.Columns.push_back(std::move(col));
    }
    // The values are positional, with IsPrimary before IsUnique, the reverse of IndexMeta;
    // swapping two booleans would still compile.
    for (const auto& i : t.Indexes) out.Indexes.push_back({i.Name, i.Columns, i.IsPrimary, i.IsUnique});
    for (const auto& fk : t.ForeignKeys)
      out.Links.push_back(
          {"", t.Name, fk.SourceColumn, fk.ReferencedTable, fk.ReferencedColumn, fk.Origin == OriginInferred});
    s.Tables.push_back(std::move(out));
  }
  return s;
}

}  // namespace cvx::mcp::convert
