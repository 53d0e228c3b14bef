# Load benchmark: load_generate.cc writes a 2048-tile package with its
# bootloader and configuration image; load_baseline.cc only clears the
# transport and copies each image once; load_bench.sh times `tarn-cli load`
# on the simulated device against that baseline.
add_executable(tarn_load_generate ${CMAKE_CURRENT_LIST_DIR}/load_generate.cc)
target_link_libraries(tarn_load_generate PRIVATE tarn_package_builder tarn_package tarn_elf_testing)

add_executable(tarn_load_baseline ${CMAKE_CURRENT_LIST_DIR}/load_baseline.cc)
