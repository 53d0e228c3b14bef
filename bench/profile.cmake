# Profile analysis: a generator of large profile reports; bench/profile_bench.sh
# times the profile commands on its output.
if(TARGET tarn_package)
  add_executable(profile_report_gen ${CMAKE_CURRENT_LIST_DIR}/profile_report_gen.cc)
  target_link_libraries(profile_report_gen PRIVATE tarn_package fmt::fmt)
endif()
