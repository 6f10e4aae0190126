# The fuzz target needs clang's libFuzzer while everything else builds with
# the default compiler, so it is built with clang in a build folder of its
# own (fuzz-build/ inside this one), and every input of fuzz/corpus is run
# through it once as the test snmp_decode_fuzz_corpus. That keeps the
# target's checks in step with the decoders it exercises.
find_program(QUORVEL_CLANG NAMES clang clang-14)
find_program(QUORVEL_CLANGXX NAMES clang++ clang++-14)
if(NOT QUORVEL_CLANG OR NOT QUORVEL_CLANGXX)
  message(FATAL_ERROR "QUORVEL_FUZZ_REPLAY needs clang and its libFuzzer "
                      "(Debian 12: clang libclang-rt-14-dev, as scripts/install-deps.sh installs)")
endif()

include(ExternalProject)
# Only the fuzz target; the programs are not built a second time. Under make
# the sub-build shares the job slots of the build that started it.
if(CMAKE_GENERATOR MATCHES "Makefiles")
  set(fuzz_build_command "$(MAKE)" snmp_decode_fuzz)
else()
  set(fuzz_build_command ${CMAKE_COMMAND} --build <BINARY_DIR> --target snmp_decode_fuzz)
endif()
set(fuzz_build_dir ${CMAKE_BINARY_DIR}/fuzz-build)
set(fuzz_binary ${fuzz_build_dir}/fuzz/snmp_decode_fuzz)
ExternalProject_Add(snmp_decode_fuzz_build
  SOURCE_DIR ${CMAKE_SOURCE_DIR}
  BINARY_DIR ${fuzz_build_dir}
  CMAKE_ARGS
    -DCMAKE_C_COMPILER=${QUORVEL_CLANG}
    -DCMAKE_CXX_COMPILER=${QUORVEL_CLANGXX}
    -DQUORVEL_FUZZ=ON -DQUORVEL_FUZZ_REPLAY=OFF
    -DQUORVEL_TESTS=OFF -DQUORVEL_BENCH=OFF
  BUILD_COMMAND ${fuzz_build_command}
  # The sources are this tree's own: let the sub-build see every edit.
  BUILD_ALWAYS ON
  INSTALL_COMMAND ""
  BUILD_BYPRODUCTS ${fuzz_binary})

# The inputs are named one by one: libFuzzer then runs each once and writes
# nothing into the corpus folder.
file(GLOB fuzz_corpus CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/fuzz/corpus/*)
if(NOT fuzz_corpus)
  # Without inputs libFuzzer would start fuzzing and never end.
  message(FATAL_ERROR "fuzz/corpus holds no inputs to replay")
endif()
add_test(NAME snmp_decode_fuzz_corpus
  COMMAND ${fuzz_binary} ${fuzz_corpus}
  WORKING_DIRECTORY ${fuzz_build_dir})
