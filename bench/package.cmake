# Package benchmarks: a generator of large packages (package_generate.cc)
# and a reader benchmark; package_bench.sh compares package-inspect with
# reading the file once.
add_executable(tarn_package_generate ${CMAKE_CURRENT_LIST_DIR}/package_generate.cc)
target_link_libraries(tarn_package_generate PRIVATE tarn_package_builder tarn_package)

add_executable(tarn_package_read_bench ${CMAKE_CURRENT_LIST_DIR}/package_read_bench.cc)
target_link_libraries(tarn_package_read_bench PRIVATE tarn_package tarn_package_builder benchmark::benchmark)
