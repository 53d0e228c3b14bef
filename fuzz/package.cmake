# Fuzz targets of the package subsystem: the package reader and the profile
# report reader, each on arbitrary bytes. package_seeds writes a small seed
# corpus for each with the package builder. The library itself is compiled
# with coverage instrumentation so the fuzzer sees its branches.
target_compile_options(tarn_package PRIVATE -fsanitize=fuzzer-no-link)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  foreach(target tarn_package tarn_package_builder)
    target_compile_options(${target} PRIVATE -include ${CMAKE_CURRENT_LIST_DIR}/capnp_clang_compat.h)
  endforeach()
endif()
foreach(name package_read profile_report_read)
  add_executable(tarn_fuzz_${name} ${CMAKE_CURRENT_LIST_DIR}/${name}_fuzz.cc)
  target_compile_options(tarn_fuzz_${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(tarn_fuzz_${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(tarn_fuzz_${name} PRIVATE tarn_package)
endforeach()
add_executable(tarn_fuzz_package_seeds ${CMAKE_CURRENT_LIST_DIR}/package_seeds.cc)
target_link_libraries(tarn_fuzz_package_seeds PRIVATE tarn_package_builder)
