# Fuzz targets of the device driver's readers of outside bytes: the
# configuration image and the bootloader ELF file, each on arbitrary bytes,
# and the host-exchange layout host-run works out from a package (no device
# is touched). driver_seeds writes a seed corpus for the first two; the
# layout target takes the package_read seeds of package_seeds.
target_compile_options(tarn_driver PRIVATE -fsanitize=fuzzer-no-link)
foreach(name configuration_image bootloader_image host_exchange_layout)
  add_executable(tarn_fuzz_${name} ${CMAKE_CURRENT_LIST_DIR}/${name}_fuzz.cc)
  target_compile_options(tarn_fuzz_${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(tarn_fuzz_${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(tarn_fuzz_${name} PRIVATE tarn_driver)
endforeach()
add_executable(tarn_fuzz_driver_seeds ${CMAKE_CURRENT_LIST_DIR}/driver_seeds.cc)
target_link_libraries(tarn_fuzz_driver_seeds PRIVATE tarn_elf_testing)
target_include_directories(tarn_fuzz_driver_seeds PRIVATE ${CMAKE_SOURCE_DIR}/tarn-driver/testing)
