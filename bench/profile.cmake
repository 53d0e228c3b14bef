# Profile analysis: a generator of large profile reports and a tool that
# splits the commands' time into reading and analysis; bench/profile_bench.sh
# times the profile commands on the generator's output.
add_executable(profile_report_gen ${CMAKE_CURRENT_LIST_DIR}/profile_report_gen.cc)
target_link_libraries(profile_report_gen PRIVATE tarn_package fmt::fmt)
add_executable(profile_analysis_times ${CMAKE_CURRENT_LIST_DIR}/profile_analysis_times.cc)
target_link_libraries(profile_analysis_times PRIVATE tarn_profile)
