// The stored destination plan and execution snapshot: a plan read is sealed into a snapshot that reads back.
#include "assurance/plan.hpp"
#include "target.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace cvx::assurance;
  std::string_view input = cvx::fuzz::text(data, size);
  (void)DecodeExecutionSnapshot(input, "");
  auto plan = DecodeDestinationPlan(input);
  if (!plan) return 0;
  auto hash = CanonicalDestinationPlanHash(*plan);
  auto snapshot = MarshalExecutionSnapshot(*plan);
  if (hash && snapshot) cvx::fuzz::require(DecodeExecutionSnapshot(*snapshot, *hash).has_value());
  return 0;
}
