# The connection endpoints, the table preview and its typed cells: through the server on a migrated store, the servers of
# scripts/test-servers, SQLite files and the stand-in HFSQL driver.
cvx_api_tests(
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/connections_test.cpp ${CMAKE_CURRENT_LIST_DIR}/connections_scripted_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/preview_cells_test.cpp
  LIBS cvx_api cvx_driver cvx_store cvx_test_api)
cvx_api_tests(
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/connections_engines_test.cpp ${PROJECT_SOURCE_DIR}/tests/driver/engines/servers.cpp
  LIBS cvx_api cvx_driver cvx_store cvx_test_api cvx_sql cvx_sql_firebird cvx_sql_mysql cvx_sql_postgres cvx_target cvx_base
       PkgConfig::FBCLIENT
  DEPENDS cvx_hfsql_standin)
