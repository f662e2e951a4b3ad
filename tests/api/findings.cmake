# The finding alignment and schema repair endpoints on a real store, with a scripted aligner and repairer.
cvx_api_tests(SOURCES ${CMAKE_CURRENT_LIST_DIR}/findings_test.cpp
  LIBS cvx_api cvx_store cvx_transfer_repair cvx_transfer_rules cvx_test_api)
cvx_api_tests(SOURCES ${CMAKE_CURRENT_LIST_DIR}/schema_repair_test.cpp
  LIBS cvx_api cvx_store cvx_transfer_repair cvx_transfer_rules cvx_test_api)
