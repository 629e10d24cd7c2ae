# The image check of a driver above IPv4: its headers and base relocations,
# read against its ELF.
include_guard(GLOBAL)
function(netstack_image_check name)
  if(NOT FW_TARGET STREQUAL "aarch64")
    return()
  endif()
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  add_test(NAME image.${name}
    COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/Tests/Boot/run-uboot.py --objdump ${CMAKE_OBJDUMP}
            --check-only --subsystem 11 --elf ${CMAKE_BINARY_DIR}/${name}.elf
            ${CMAKE_BINARY_DIR}/${name}.efi /dev/null)
  set_tests_properties(image.${name} PROPERTIES LABELS image TIMEOUT 60)
endfunction()
