// The HFSQL analysis export readers, in each form the file name selects.
#include "analysisexport/analysisexport.hpp"
#include "target.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = cvx::fuzz::text(data, size);
  for (std::string_view name : {"", "analysis.json", "analysis.csv"}) (void)cvx::analysisexport::Parse(input, name);
  return 0;
}
