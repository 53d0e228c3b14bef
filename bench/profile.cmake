# Profile analysis: a tool that splits the commands' time into reading and
# analysis; bench/profile_bench.sh times the profile commands on the large
# reports of tools/profile-fixtures (--bench).
add_executable(profile_analysis_times ${CMAKE_CURRENT_LIST_DIR}/profile_analysis_times.cc)
target_link_libraries(profile_analysis_times PRIVATE tarn_profile)

# Ways of bringing a large report into memory, compared (see the file).
add_executable(profile_load_options ${CMAKE_CURRENT_LIST_DIR}/profile_load_options.cc)
target_link_libraries(profile_load_options PRIVATE Threads::Threads)
