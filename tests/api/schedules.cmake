# The schedule endpoints with the real scheduler.
cvx_api_tests(SOURCES ${CMAKE_CURRENT_LIST_DIR}/schedules_test.cpp
  LIBS cvx_api cvx_scheduler cvx_store cvx_test_api)
