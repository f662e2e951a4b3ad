# The model endpoints and the source type analysis, over a store in memory, SQLite and MariaDB sources and the
# stand-in HFSQL driver.
cvx_api_tests(
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/models_test.cpp ${CMAKE_CURRENT_LIST_DIR}/type_analysis_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/preflight_runs_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/preflight_test.cpp
          ${PROJECT_SOURCE_DIR}/tests/driver/engines/servers.cpp
  LIBS cvx_test_api cvx_api cvx_store cvx_service cvx_driver cvx_sql cvx_sql_mysql cvx_sql_postgres cvx_sql_firebird SQLite::SQLite3
       PkgConfig::FBCLIENT
  DEPENDS cvx_hfsql_standin)
