# The shared answers, request decoders, request context and test fixture.
cvx_api_tests(
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/conventions_test.cpp ${CMAKE_CURRENT_LIST_DIR}/request_context_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/fixture_test.cpp
  LIBS cvx_api cvx_domain cvx_test_api cvx_test_wsclient)
