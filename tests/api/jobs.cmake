# The job endpoints, on a real store.
cvx_api_tests(SOURCES ${CMAKE_CURRENT_LIST_DIR}/jobs_test.cpp LIBS cvx_api cvx_test_api cvx_assurance)
