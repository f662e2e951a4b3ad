# The transfer-schema endpoints.
cvx_api_tests(SOURCES ${CMAKE_CURRENT_LIST_DIR}/transfer_schemas_test.cpp
  LIBS cvx_api cvx_store cvx_test_api)
