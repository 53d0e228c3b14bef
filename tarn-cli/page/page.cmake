# The profile viewer page: its sources are joined into one C++ text constant
# at build time (join_page.cmake), compiled into tarn_stack together with the
# document builder; its model tests run under node's test runner and its
# browser tests drive Debian's chromium through playwright-core.
set(TARN_PAGE_DIR ${CMAKE_CURRENT_LIST_DIR})

# The files a template inlines, in its order, as named by its marker
# comments ("/*@include page.css*/", "//@include model.js"): the template is
# the one list of the page's sources. Configuring again when it changes
# keeps the build's dependencies and the parse tests in step with it.
function(tarn_page_includes template out_var)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${TARN_PAGE_DIR}/${template})
  file(STRINGS ${TARN_PAGE_DIR}/${template} markers REGEX "@include ")
  set(names "")
  foreach(marker IN LISTS markers)
    string(REGEX MATCH "@include ([A-Za-z0-9_./-]+)" found "${marker}")
    list(APPEND names ${CMAKE_MATCH_1})
  endforeach()
  set(${out_var} ${names} PARENT_SCOPE)
endfunction()

tarn_page_includes(page.html TARN_PAGE_INCLUDES)
tarn_page_includes(comparison.html TARN_COMPARISON_INCLUDES)
list(TRANSFORM TARN_PAGE_INCLUDES PREPEND ${TARN_PAGE_DIR}/ OUTPUT_VARIABLE TARN_PAGE_SOURCES)
list(TRANSFORM TARN_COMPARISON_INCLUDES PREPEND ${TARN_PAGE_DIR}/ OUTPUT_VARIABLE TARN_COMPARISON_SOURCES)
set(TARN_PAGE_GENERATED ${CMAKE_CURRENT_BINARY_DIR}/profile_page.cc)
add_custom_command(
  OUTPUT ${TARN_PAGE_GENERATED}
  COMMAND ${CMAKE_COMMAND} -DPAGE_DIR=${TARN_PAGE_DIR} -DOUTPUT=${TARN_PAGE_GENERATED}
          -P ${TARN_PAGE_DIR}/join_page.cmake
  DEPENDS ${TARN_PAGE_DIR}/page.html ${TARN_PAGE_SOURCES} ${TARN_PAGE_DIR}/join_page.cmake
  COMMENT "Joining the profile viewer page"
  VERBATIM)
# What profile-render --baseline adds to the page: the comparison's script
# and style, joined the same way into its own constant.
set(TARN_COMPARISON_GENERATED ${CMAKE_CURRENT_BINARY_DIR}/profile_comparison_page.cc)
add_custom_command(
  OUTPUT ${TARN_COMPARISON_GENERATED}
  COMMAND ${CMAKE_COMMAND} -DPAGE_DIR=${TARN_PAGE_DIR} -DOUTPUT=${TARN_COMPARISON_GENERATED}
          -DPAGE_FILE=comparison.html -DFUNCTION=profile_comparison_template -DPLACEHOLDERS=0
          -P ${TARN_PAGE_DIR}/join_page.cmake
  DEPENDS ${TARN_PAGE_DIR}/comparison.html ${TARN_COMPARISON_SOURCES} ${TARN_PAGE_DIR}/join_page.cmake
  COMMENT "Joining the profile comparison"
  VERBATIM)
target_sources(tarn_stack PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/profile_html.cc ${TARN_PAGE_GENERATED}
               ${TARN_COMPARISON_GENERATED})

if(TARN_BUILD_TESTS)
  # The join refuses sources that would break the page. A case without a
  # page of its own joins test/join/page.html, which inlines the case's
  # bad.js.
  foreach(case closing-tag two-placeholders non-ascii)
    set(page_file page.html)
    if(NOT EXISTS ${TARN_PAGE_DIR}/test/join/${case}/page.html)
      set(page_file ../page.html)
    endif()
    add_test(NAME page_join_rejects_${case}
             COMMAND ${CMAKE_COMMAND} -DPAGE_DIR=${TARN_PAGE_DIR}/test/join/${case} -DPAGE_FILE=${page_file}
                     -DOUTPUT=${CMAKE_CURRENT_BINARY_DIR}/join-${case}.cc -P ${TARN_PAGE_DIR}/join_page.cmake)
  endforeach()
  set_tests_properties(page_join_rejects_closing-tag PROPERTIES
    PASS_REGULAR_EXPRESSION "bad.js contains \"</script\"")
  set_tests_properties(page_join_rejects_two-placeholders PROPERTIES
    PASS_REGULAR_EXPRESSION "holds the profile placeholder 2 times")
  set_tests_properties(page_join_rejects_non-ascii PROPERTIES
    PASS_REGULAR_EXPRESSION "bad.js contains a character outside ASCII")

  find_program(TARN_NODE node)
  if(TARN_NODE)
    # Every script of the page and of the comparison parses; the model's
    # pure functions behave.
    foreach(source IN LISTS TARN_PAGE_INCLUDES TARN_COMPARISON_INCLUDES)
      if(NOT source MATCHES "\\.js$")
        continue()
      endif()
      string(REGEX REPLACE "\\.js$" "" name "${source}")
      string(REPLACE "/" "_" name "${name}")
      add_test(NAME page_${name}_parses
               COMMAND ${TARN_NODE} --check ${TARN_PAGE_DIR}/${source}
               WORKING_DIRECTORY ${TARN_PAGE_DIR})
    endforeach()
    add_test(NAME page_comparison
             COMMAND ${TARN_NODE} --test ${TARN_PAGE_DIR}/test/comparison.test.js
             WORKING_DIRECTORY ${TARN_PAGE_DIR})
    add_test(NAME page_model
             COMMAND ${TARN_NODE} --test ${TARN_PAGE_DIR}/test/model.test.js
             WORKING_DIRECTORY ${TARN_PAGE_DIR})
    # The views' aggregated computations against the same results counted
    # piece by piece, on random models.
    add_test(NAME page_aggregates
             COMMAND ${TARN_NODE} --test ${TARN_PAGE_DIR}/test/aggregates.test.js
             WORKING_DIRECTORY ${TARN_PAGE_DIR})
    add_test(NAME page_phases
             COMMAND ${TARN_NODE} --test ${TARN_PAGE_DIR}/test/phases.test.js
             WORKING_DIRECTORY ${TARN_PAGE_DIR})
    # Loading, time units, the kernel table, the view in the address, how
    # the render step runs the views and what the page says about itself.
    add_test(NAME page_parts
             COMMAND ${TARN_NODE} --test ${TARN_PAGE_DIR}/test/load.test.js ${TARN_PAGE_DIR}/test/time_axis.test.js
                     ${TARN_PAGE_DIR}/test/kernel_table.test.js ${TARN_PAGE_DIR}/test/url_state.test.js
                     ${TARN_PAGE_DIR}/test/viewer.test.js ${TARN_PAGE_DIR}/test/page_facts.test.js
             WORKING_DIRECTORY ${TARN_PAGE_DIR})

    # Rendered pages in a real browser. Needs playwright-core installed by
    # scripts/bootstrap (npm ci) and Debian's chromium; without
    # playwright-core the entries are skipped. Pages are rendered by the
    # real tarn-cli from reports the fixture tool writes. Starting the
    # browser costs about as much as a test, so each test of a file is an
    # entry of its own (page_browser_3 is the third test of
    # browser.test.js), counted from the file's test( lines, and node runs
    # the file itself rather than under --test, which would start a second
    # node for it.
    # The views and their input; what sits beside them (units, gutter,
    # kernel table, address, keyboard, comparison); the Phases view; what
    # profile-render's options and the page facts put on the page (blocks,
    # filters, the comparison's statuses, bindings, details units, escaped
    # names).
    foreach(suite IN ITEMS browser browser_aids browser_phases browser_pages)
      set(file ${TARN_PAGE_DIR}/test/${suite}.test.js)
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
      file(STRINGS ${file} tests REGEX "^test\\(")
      list(LENGTH tests test_count)
      foreach(number RANGE 1 ${test_count})
        add_test(NAME page_${suite}_${number}
                 COMMAND ${TARN_NODE} ${file}
                 WORKING_DIRECTORY ${TARN_PAGE_DIR})
        set_tests_properties(page_${suite}_${number} PROPERTIES
          TIMEOUT 300
          SKIP_REGULAR_EXPRESSION "# SKIP playwright-core is not installed"
          ENVIRONMENT "TARN_PAGE_TEST=${number};TARN_CLI_BINARY=$<TARGET_FILE:tarn-cli>;TARN_PROFILE_FIXTURES=$<TARGET_FILE:tarn_profile_fixtures>;TARN_PAGE_ARTIFACTS=${CMAKE_BINARY_DIR}/page-artifacts")
      endforeach()
    endforeach()
  endif()
endif()
