# The demo of scripts/run --demo: the stand-in HFSQL driver and the sample source, one migration into SQLite.
add_test(NAME hfsql_demo
         COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/demo_test.sh ${PROJECT_SOURCE_DIR}
                 $<TARGET_FILE:corvane-backend> $<TARGET_FILE:cvx_hfsql_standin>)
set_tests_properties(hfsql_demo PROPERTIES TIMEOUT 180)
