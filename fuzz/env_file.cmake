# Fuzz target of the front end's .env parser. The parser's one source is
# built into the target, so the fuzz build needs none of the front end's
# other code; seeds/env_file holds a few example files.
tarn_fuzz_target(env_file SOURCES ${CMAKE_CURRENT_LIST_DIR}/env_file_fuzz.cc ${CMAKE_SOURCE_DIR}/tarn-cli/env_file.cc
                 LIBRARIES tarn_support fmt::fmt SEED_DIR ${CMAKE_CURRENT_LIST_DIR}/seeds/env_file)
target_include_directories(tarn_fuzz_env_file PRIVATE ${CMAKE_SOURCE_DIR}/tarn-cli)
