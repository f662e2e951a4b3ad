# The transfer-schema endpoints.
cvx_test(test_api_transfer_schemas SOURCES ${CMAKE_CURRENT_LIST_DIR}/transfer_schemas_test.cpp
  LIBS cvx_api cvx_store cvx_test_api)
