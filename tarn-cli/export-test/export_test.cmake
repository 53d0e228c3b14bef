# profile-export's outputs opened by the tools that read them: node's JSON
# parser, and speedscope (npm) in Debian's chromium through playwright-core.
# scripts/bootstrap installs the npm packages of this folder; without them
# the speedscope entry is skipped.
if(TARN_BUILD_TESTS AND TARGET tarn_profile_fixtures)
  find_program(TARN_NODE node)
  if(TARN_NODE)
    set(TARN_EXPORT_TEST_DIR ${CMAKE_CURRENT_LIST_DIR})
    foreach(check trace_json speedscope)
      add_test(NAME profile_export_${check}
               COMMAND ${TARN_NODE} --test ${TARN_EXPORT_TEST_DIR}/${check}.test.js
               WORKING_DIRECTORY ${TARN_EXPORT_TEST_DIR})
      set_tests_properties(profile_export_${check} PROPERTIES
        TIMEOUT 300
        SKIP_REGULAR_EXPRESSION "# SKIP [a-z -]+ (is|are) not installed"
        ENVIRONMENT "TARN_CLI_BINARY=$<TARGET_FILE:tarn-cli>;TARN_PROFILE_FIXTURES=$<TARGET_FILE:tarn_profile_fixtures>")
    endforeach()
  endif()
endif()
