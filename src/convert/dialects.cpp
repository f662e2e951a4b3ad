// The literal writer of each destination dialect and the factory that picks one: every operation goes
// through the dialect's literal plan, so single values and whole tables are written by the same code.
#include "convert/detail/converter.hpp"
#include "convert/literal_plan.hpp"
#include "convert/text.hpp"

namespace cvx::convert {

namespace {

class dialectConverter final : public TypeConverter {
 public:
  explicit dialectConverter(Dialect d) : plan_(d, {}) {}

  std::string BoolToSQL(bool v) const override { return std::string(plan_.boolWord(v)); }
  std::string NullToSQL() const override { return "NULL"; }
  std::string NumericToSQL(Numeric v) const override { return plainNumericText(v); }
  std::string StringToSQL(std::string_view text) const override {
    std::string out;
    plan_.renderText(cleanSQLText(text), out);
    return out;
  }
  std::string DateToSQL(const sql::Value& v) const override {
    return timeLiteral(v, [&](const WallTime& t, LiteralToken& tok) { plan_.dateToken(t, tok); });
  }
  std::string DateTimeToSQL(const sql::Value& v) const override {
    return timeLiteral(v, [&](const WallTime& t, LiteralToken& tok) { plan_.dateTimeToken(t, kPlainTime, tok); });
  }
  std::string TimeToSQL(const sql::Value& v) const override {
    return timeLiteral(v, [&](const WallTime& t, LiteralToken& tok) { plan_.timeToken(t, kPlainTime, tok); });
  }
  std::string ValueToSQL(const sql::Value& v, const ColumnInfo& col) const override {
    std::string out;
    LiteralPlan(plan_.dialect(), std::span(&col, 1)).append(0, v, out);
    return out;
  }
  std::string ValueToSQLOrBind(const sql::Value& v, const ColumnInfo& col,
                               std::vector<sql::Arg>& bound) const override {
    std::string out;
    LiteralPlan(plan_.dialect(), std::span(&col, 1)).appendOrBind(0, v, out, bound);
    return out;
  }
  std::shared_ptr<const LiteralPlan> Plan(std::span<const ColumnInfo> columns) const override {
    return std::make_shared<const LiteralPlan>(plan_.dialect(), columns);
  }

 private:
  // Three fraction digits, no offset.
  static constexpr ColumnPlan kPlainTime{};

  template <class F>
  std::string timeLiteral(const sql::Value& v, F&& make) const {
    const auto* t = std::get_if<WallTime>(&v);
    if (!t) return NullToSQL();
    LiteralToken tok;
    make(*t, tok);
    std::string out;
    plan_.render(tok, out);
    return out;
  }

  LiteralPlan plan_;  // of no column: the dialect's parts
};

}  // namespace

std::unique_ptr<TypeConverter> NewTypeConverter(std::string_view engine_type) {
  return std::make_unique<dialectConverter>(dialectOf(engine_type));
}

}  // namespace cvx::convert
