# Shared build rules. Every module uses these helpers so that product code
# gets the same freestanding flags on both targets.

set(FW_WARNINGS -Wall -Wextra -Werror -Wshadow -Wpointer-arith -Wcast-align
    -Wwrite-strings -Wmissing-declarations -Wundef)

# Flags of all product code: freestanding C++ without exceptions or RTTI.
add_library(fw_product_options INTERFACE)
target_include_directories(fw_product_options INTERFACE ${PROJECT_SOURCE_DIR}/Include)
target_compile_options(fw_product_options INTERFACE
  ${FW_WARNINGS}
  $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit>
  -ffreestanding -fno-strict-aliasing -fvisibility=hidden)
if(FW_TARGET STREQUAL "aarch64")
  target_compile_options(fw_product_options INTERFACE
    -fpie -fno-plt -fno-asynchronous-unwind-tables -fno-unwind-tables
    -mstrict-align -mgeneral-regs-only -fstack-protector-strong -g -O2)
endif()

# Flags of host-only code (simulated firmware, tools, tests): full C++.
add_library(fw_host_options INTERFACE)
target_include_directories(fw_host_options INTERFACE ${PROJECT_SOURCE_DIR}/Include ${PROJECT_SOURCE_DIR})
target_compile_options(fw_host_options INTERFACE ${FW_WARNINGS})

if(FW_SANITIZE)
  set(FW_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_compile_options(fw_product_options INTERFACE ${FW_SANITIZER_FLAGS})
  target_link_options(fw_product_options INTERFACE ${FW_SANITIZER_FLAGS})
  target_compile_options(fw_host_options INTERFACE ${FW_SANITIZER_FLAGS})
  target_link_options(fw_host_options INTERFACE ${FW_SANITIZER_FLAGS})
endif()

# fw_library(NAME SOURCES...): a static library of product code, built for
# both targets.
function(fw_library name)
  add_library(${name} STATIC ${ARGN})
  target_link_libraries(${name} PUBLIC fw_product_options)
endfunction()

# fw_host_library(NAME SOURCES...): host-only code (simulated firmware).
function(fw_host_library name)
  add_library(${name} STATIC ${ARGN})
  target_link_libraries(${name} PUBLIC fw_host_options)
endfunction()

# fw_unit_test(NAME SOURCES... LIBS libs...): a GoogleTest program run by CTest.
function(fw_unit_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} fw_host_options GTest::gtest_main GTest::gmock)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS unit)
endfunction()

# fw_add_subdirectories(): add every direct subfolder that has a
# CMakeLists.txt, so a new module is picked up by creating its folder.
function(fw_add_subdirectories)
  file(GLOB children RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  list(SORT children)
  foreach(child ${children})
    get_filename_component(dir ${child} DIRECTORY)
    add_subdirectory(${dir})
  endforeach()
endfunction()
