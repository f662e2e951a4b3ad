# The job endpoints and the runner of claimed jobs, on a real store.
cvx_test(test_api_jobs SOURCES ${CMAKE_CURRENT_LIST_DIR}/jobs_test.cpp LIBS cvx_api cvx_test_api cvx_assurance)
cvx_test(test_api_runner SOURCES ${CMAKE_CURRENT_LIST_DIR}/runner_test.cpp LIBS cvx_api cvx_test_api cvx_assurance)
