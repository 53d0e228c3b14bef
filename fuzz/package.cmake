# Fuzz targets of the package subsystem: the package reader, the profile
# report reader, the runtime output reader (profile extraction) and the
# telling apart of packages and reports, each on arbitrary bytes. package_seeds writes small seed corpora of packages and
# reports with the package builder, runtime_output_seeds the inputs of the
# runtime output target. The library itself is compiled with coverage
# instrumentation so the fuzzer sees its branches.
target_compile_options(tarn_package PRIVATE -fsanitize=fuzzer-no-link)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  foreach(target tarn_package tarn_package_builder)
    target_compile_options(${target} PRIVATE -include ${CMAKE_CURRENT_LIST_DIR}/capnp_clang_compat.h)
  endforeach()
endif()
add_executable(tarn_fuzz_package_seeds ${CMAKE_CURRENT_LIST_DIR}/package_seeds.cc)
target_link_libraries(tarn_fuzz_package_seeds PRIVATE tarn_package_builder)
tarn_fuzz_target(package_read SOURCES ${CMAKE_CURRENT_LIST_DIR}/package_read_fuzz.cc LIBRARIES tarn_package
                 SEEDS tarn_fuzz_package_seeds package)
tarn_fuzz_target(profile_report_read SOURCES ${CMAKE_CURRENT_LIST_DIR}/profile_report_read_fuzz.cc
                 LIBRARIES tarn_package SEEDS tarn_fuzz_package_seeds profile)
# Its seeds are packages and reports both.
tarn_fuzz_target(message_kind SOURCES ${CMAKE_CURRENT_LIST_DIR}/message_kind_fuzz.cc LIBRARIES tarn_package
                 SEEDS tarn_fuzz_package_seeds both)
add_executable(tarn_fuzz_runtime_output_seeds ${CMAKE_CURRENT_LIST_DIR}/runtime_output_seeds.cc)
target_link_libraries(tarn_fuzz_runtime_output_seeds PRIVATE tarn_package)
tarn_fuzz_target(runtime_output SOURCES ${CMAKE_CURRENT_LIST_DIR}/runtime_output_fuzz.cc LIBRARIES tarn_package
                 SEEDS tarn_fuzz_runtime_output_seeds)
