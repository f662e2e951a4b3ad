// A test program holding the drivers doubles as the HFSQL catalogue probe child: the driver starts it again with the
// probe flag, and it must answer before the test framework sees its arguments.
#include <gtest/gtest.h>

#include "driver/hfsql/hfsql.hpp"

int main(int argc, char** argv) {
  if (cvx::driver::IsHFSQLMetadataProbeCommand(argc, argv)) return cvx::driver::RunHFSQLMetadataProbeMain();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
