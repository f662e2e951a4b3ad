# The finding alignment and schema repair endpoints on a real store, with a scripted aligner and repairer.
cvx_test(test_api_review SOURCES ${CMAKE_CURRENT_LIST_DIR}/findings_test.cpp
  LIBS cvx_api cvx_store cvx_transfer_repair cvx_transfer_rules cvx_test_api)
cvx_test(test_api_schema_repair SOURCES ${CMAKE_CURRENT_LIST_DIR}/schema_repair_test.cpp
  LIBS cvx_api cvx_store cvx_transfer_repair cvx_transfer_rules cvx_test_api)
