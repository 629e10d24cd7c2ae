# Cross toolchain of the aarch64 UEFI images: Debian's aarch64-linux-gnu GCC
# used freestanding. Objects are linked into a static PIE with the image
# linker script (see fw_efi_image in Firmware.cmake), then Tools/elf2pe
# writes the PE32+ image.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_ASM_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_OBJDUMP aarch64-linux-gnu-objdump CACHE FILEPATH "objdump that reads the PE32+ images")

# There is no C library to link a test program against.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

set(FW_TARGET "aarch64" CACHE STRING "host or aarch64" FORCE)

# Build tools run on the build machine, so they take the host compiler.
find_program(FW_HOST_CXX NAMES c++ g++ clang++ REQUIRED)

# libfdt for the target, unpacked from Debian's arm64 package by scripts/setup.
set(FW_ARM64_ROOT "${CMAKE_CURRENT_LIST_DIR}/../build/cache/arm64/root" CACHE PATH "unpacked arm64 packages")

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
