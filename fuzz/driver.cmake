# Fuzz targets of the device driver's readers of outside bytes: the
# configuration image and the bootloader ELF file, each on arbitrary bytes,
# and the host-exchange layout host-run works out from a package (no device
# is touched). driver_seeds writes the seeds of the first two; the layout
# target starts from the packages of package_seeds (package.cmake).
target_compile_options(tarn_driver PRIVATE -fsanitize=fuzzer-no-link)
add_executable(tarn_fuzz_driver_seeds ${CMAKE_CURRENT_LIST_DIR}/driver_seeds.cc)
target_link_libraries(tarn_fuzz_driver_seeds PRIVATE tarn_elf_testing)
target_include_directories(tarn_fuzz_driver_seeds PRIVATE ${CMAKE_SOURCE_DIR}/tarn-driver/testing)
tarn_fuzz_target(configuration_image SOURCES ${CMAKE_CURRENT_LIST_DIR}/configuration_image_fuzz.cc
                 LIBRARIES tarn_driver SEEDS tarn_fuzz_driver_seeds configuration)
tarn_fuzz_target(bootloader_image SOURCES ${CMAKE_CURRENT_LIST_DIR}/bootloader_image_fuzz.cc LIBRARIES tarn_driver
                 SEEDS tarn_fuzz_driver_seeds bootloader)
tarn_fuzz_target(host_exchange_layout SOURCES ${CMAKE_CURRENT_LIST_DIR}/host_exchange_layout_fuzz.cc
                 LIBRARIES tarn_driver SEEDS tarn_fuzz_package_seeds package)
