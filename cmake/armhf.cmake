# Cross-compiling for 32-bit ARM (armhf) with Debian's cross toolchain
# (crossbuild-essential-armhf) and the :armhf builds of the libraries (multiarch).
#
#   cmake -S . -B build-armhf/arm -DCMAKE_TOOLCHAIN_FILE=cmake/armhf.cmake \
#         -DVK_ARMHF_SYSROOT=build-armhf/sysroot
#
# libmariadb-dev cannot be installed for armhf next to its amd64 build (it is not
# Multi-Arch: same). scripts/build-armhf.sh unpacks its armhf build into a private
# directory, VK_ARMHF_SYSROOT, which is searched before the system's multiarch
# directories. Its run-time library (libmariadb3:armhf) is co-installable and comes
# from apt.
# Test programs run under qemu-arm (CMAKE_CROSSCOMPILING_EMULATOR), so ctest works.
# The tool's own code gets a 64-bit time_t (_TIME_BITS=64) from CMakeLists.txt, as every
# 32-bit build does; it is not set here for all targets, since the tests' servers link the
# system's cpp-httplib, whose classes hold a time_t of the size it was built with.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
# GCC notes that passing some structures changed in GCC 7.1; everything here is built
# with one compiler, so the note says nothing.
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)

set(VK_ARMHF_SYSROOT "" CACHE PATH "Unpacked armhf -dev packages that apt cannot co-install")
# try_compile projects read the toolchain file too; hand them the same directory.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VK_ARMHF_SYSROOT)

set(CMAKE_FIND_ROOT_PATH / )
if(VK_ARMHF_SYSROOT)
  list(PREPEND CMAKE_FIND_ROOT_PATH "${VK_ARMHF_SYSROOT}")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config: armhf .pc files only, the private directory first.
set(_vk_pc /usr/lib/arm-linux-gnueabihf/pkgconfig /usr/share/pkgconfig)
if(VK_ARMHF_SYSROOT)
  list(PREPEND _vk_pc "${VK_ARMHF_SYSROOT}/usr/lib/arm-linux-gnueabihf/pkgconfig")
endif()
list(JOIN _vk_pc ":" _vk_pc)
set(ENV{PKG_CONFIG_LIBDIR} "${_vk_pc}")
set(ENV{PKG_CONFIG_PATH} "")

# The emulator takes the armhf C library from the system's multiarch directories
# (libc6:armhf, which every :armhf library depends on), like the other libraries. The
# cross toolchain's copy under /usr/arm-linux-gnueabihf may be another version, and a
# loader of one version with a C library of another crashes (in pthread_create).
find_program(VK_QEMU_ARM NAMES qemu-arm qemu-arm-static)
if(VK_QEMU_ARM)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${VK_QEMU_ARM};-L;/")
endif()
