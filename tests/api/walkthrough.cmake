# The API walkthrough page (docs/api.md): its shell blocks run against the built backend.
add_test(NAME api_walkthrough
         COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/walkthrough_test.sh $<TARGET_FILE:corvane-backend>
                 ${PROJECT_SOURCE_DIR}/docs/api.md)
set_tests_properties(api_walkthrough PROPERTIES TIMEOUT 180)
