# The rejected-row review endpoints.
cvx_api_tests(SOURCES ${CMAKE_CURRENT_LIST_DIR}/rejected_rows_test.cpp
  LIBS cvx_api cvx_store cvx_test_api)
