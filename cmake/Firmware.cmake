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
# Host builds check the invariants that product code asserts (DebugLib.h).
if(NOT FW_TARGET STREQUAL "aarch64")
  target_compile_definitions(fw_product_options INTERFACE FW_DEBUG_ASSERTS)
endif()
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
# The freestanding flags stay private: host tests that link a product library
# keep the full C++ environment and only inherit the include path.
function(fw_library name)
  add_library(${name} STATIC ${ARGN})
  target_link_libraries(${name} PRIVATE fw_product_options)
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/Include)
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

# libfdt as a link target on both targets: Debian's arm64 static library
# unpacked by scripts/setup for the images, the host's own for host code.
if(FW_TARGET STREQUAL "aarch64")
  add_library(fw_libfdt STATIC IMPORTED GLOBAL)
  set_target_properties(fw_libfdt PROPERTIES
    IMPORTED_LOCATION ${FW_ARM64_ROOT}/usr/lib/aarch64-linux-gnu/libfdt.a
    INTERFACE_INCLUDE_DIRECTORIES ${FW_ARM64_ROOT}/usr/include)
else()
  add_library(fw_libfdt INTERFACE IMPORTED GLOBAL)
  set_target_properties(fw_libfdt PROPERTIES INTERFACE_LINK_LIBRARIES fdt)
endif()

# The aarch64 images are linked as static PIEs at address 0 and then
# rewritten as PE32+ by elf2pe, which is built here with the host compiler.
if(FW_TARGET STREQUAL "aarch64")
  target_compile_options(fw_product_options INTERFACE -ffunction-sections -fdata-sections -mno-outline-atomics)
  set(FW_ELF2PE ${CMAKE_BINARY_DIR}/tools/elf2pe)
  set(FW_ELF2PE_SOURCES ${PROJECT_SOURCE_DIR}/Tools/elf2pe/elf2pe.cpp ${PROJECT_SOURCE_DIR}/Tools/elf2pe/Elf2PeConvert.cpp)
  add_custom_command(OUTPUT ${FW_ELF2PE}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/tools
    COMMAND ${FW_HOST_CXX} -O2 -std=c++20 ${FW_WARNINGS} -o ${FW_ELF2PE} ${FW_ELF2PE_SOURCES}
    DEPENDS ${FW_ELF2PE_SOURCES} ${PROJECT_SOURCE_DIR}/Tools/elf2pe/Elf2Pe.h
    COMMENT "Building the host tool elf2pe")
  add_custom_target(fw_elf2pe DEPENDS ${FW_ELF2PE})
endif()

# fw_efi_image(NAME SUBSYSTEM 10|11 ENTRY symbol [SOURCES srcs...] LIBS libs...):
# the image build/aarch64/NAME.efi (10: application, 11: boot-service
# driver) with build/aarch64/NAME.elf beside it for the debugger. ENTRY is
# the extern "C" function that the start-up calls with the image handle and
# the system table. Images exist only in the aarch64 build; on the host the
# same libraries are linked into programs instead, so this does nothing.
function(fw_efi_image name)
  cmake_parse_arguments(I "" "SUBSYSTEM;ENTRY" "SOURCES;LIBS" ${ARGN})
  if(NOT FW_TARGET STREQUAL "aarch64")
    return()
  endif()
  if(NOT I_SUBSYSTEM MATCHES "^1[01]$" OR NOT I_ENTRY)
    message(FATAL_ERROR "fw_efi_image(${name}): needs SUBSYSTEM 10 or 11 and an ENTRY symbol")
  endif()
  set(script ${PROJECT_SOURCE_DIR}/Platform/AArch64/Image.lds)
  add_executable(${name}_elf ${I_SOURCES})
  target_link_libraries(${name}_elf PRIVATE PlatformAArch64 ${I_LIBS} fw_product_options)
  set_target_properties(${name}_elf PROPERTIES
    OUTPUT_NAME ${name} SUFFIX .elf RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}
    LINK_DEPENDS ${script})
  target_link_options(${name}_elf PRIVATE
    -nostdlib -static-pie -Wl,-T,${script} -Wl,--build-id=none -Wl,--gc-sections
    -Wl,-z,max-page-size=0x1000 -Wl,--no-undefined -Wl,--fatal-warnings
    -Wl,--undefined=${I_ENTRY} -Wl,--defsym=FwImageEntry=${I_ENTRY})
  # libgcc last: compiler helpers only, no C library behind it.
  target_link_libraries(${name}_elf PRIVATE gcc)
  set(efi ${CMAKE_BINARY_DIR}/${name}.efi)
  add_custom_command(OUTPUT ${efi}
    COMMAND ${FW_ELF2PE} --subsystem ${I_SUBSYSTEM} $<TARGET_FILE:${name}_elf> ${efi}
    DEPENDS ${name}_elf ${FW_ELF2PE} fw_elf2pe
    COMMENT "Writing PE32+ image ${name}.efi")
  add_custom_target(${name}_efi ALL DEPENDS ${efi})
endfunction()
