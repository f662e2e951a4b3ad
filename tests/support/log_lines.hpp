// A log handler that keeps every record as one line, "LEVEL message key=json ...", for a test to read back.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "logging/log.hpp"

namespace cvx::testing {

class LogLines : public logging::Handler {
 public:
  bool Enabled(logging::Level) const override { return true; }
  Result<void> Handle(const logging::Record& r) const override {
    std::string line = logging::LevelText(r.level) + " " + r.message;
    for (const auto& a : r.attrs) line += " " + a.key + "=" + a.value.ToJSON().dump();
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
    return {};
  }
  std::shared_ptr<const logging::Handler> WithAttrs(std::vector<logging::Attr>) const override { return nullptr; }

  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // The lines starting with `prefix`.
  std::vector<std::string> Starting(std::string_view prefix) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_)
      if (l.starts_with(prefix)) out.push_back(l);
    return out;
  }
  bool Has(std::string_view prefix) const { return !Starting(prefix).empty(); }

 private:
  mutable std::mutex mu_;
  mutable std::vector<std::string> lines_;
};

}  // namespace cvx::testing
