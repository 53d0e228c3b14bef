# profile-render and the viewer page on large reports: `cmake --build BUILD
# --target bench_render` writes reports of 1 and 10 million samples over 1472
# tiles, in the fixture's rich layout and the simple one, into /work/data
# (run the script directly for other sizes or a baseline build), times
# profile-render against profile-query, and measures the page in headless
# chromium against the floor of parsing its document (bench/render_bench.js).
find_program(TARN_BENCH_NODE node)
if(TARN_BENCH_NODE)
  add_custom_target(bench_render
    COMMAND ${TARN_BENCH_NODE} ${CMAKE_CURRENT_LIST_DIR}/render_bench.js
            --cli $<TARGET_FILE:tarn-cli>
            --fixtures $<TARGET_FILE:tarn_profile_fixtures>
            --layouts fixture,simple
            --json ${CMAKE_BINARY_DIR}/bench-render.json
    DEPENDS tarn-cli tarn_profile_fixtures
    USES_TERMINAL
    VERBATIM)
endif()
