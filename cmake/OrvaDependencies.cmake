# Finds every host library orva links, from Debian's i386 multiarch packages.
# A missing one stops the configure step and names the package that provides it.
find_package(PkgConfig REQUIRED)

function(orva_require_pkg target module package)
  pkg_check_modules(${target} QUIET IMPORTED_TARGET GLOBAL ${module})
  if(NOT ${target}_FOUND)
    message(FATAL_ERROR "orva needs the i386 library '${module}': install the Debian package ${package} "
                        "(scripts/install-deps installs everything)")
  endif()
endfunction()

orva_require_pkg(ORVA_ZLIB zlib zlib1g-dev:i386)
orva_require_pkg(ORVA_SDL sdl libsdl1.2-dev:i386)
orva_require_pkg(ORVA_NCURSESW ncursesw libncurses-dev:i386)
orva_require_pkg(ORVA_X11 x11 libx11-dev:i386)
orva_require_pkg(ORVA_GNUTLS gnutls libgnutls28-dev:i386)
orva_require_pkg(ORVA_BLUEZ bluez libbluetooth-dev:i386)
orva_require_pkg(ORVA_UUID uuid uuid-dev:i386)

# libopcodes: the library comes from libbinutils:i386; its headers are unpacked from the
# binutils-dev:i386 package into the build tree (installing that package would replace the host binutils).
find_library(ORVA_OPCODES_LIB NAMES opcodes-2.40-system libopcodes-2.40-system.so
             PATHS /usr/lib/i386-linux-gnu NO_DEFAULT_PATH)
find_library(ORVA_BFD_LIB NAMES bfd-2.40-system libbfd-2.40-system.so
             PATHS /usr/lib/i386-linux-gnu NO_DEFAULT_PATH)
if(NOT ORVA_OPCODES_LIB OR NOT ORVA_BFD_LIB)
  message(FATAL_ERROR "orva needs the i386 opcodes library: install the Debian package libbinutils:i386 "
                      "(scripts/install-deps installs everything)")
endif()
set(ORVA_BINUTILS_HEADERS "${CMAKE_BINARY_DIR}/binutils-dev/usr/include")
if(NOT EXISTS "${ORVA_BINUTILS_HEADERS}/dis-asm.h")
  execute_process(COMMAND "${CMAKE_CURRENT_SOURCE_DIR}/scripts/unpack-binutils-headers" "${CMAKE_BINARY_DIR}/binutils-dev"
                  RESULT_VARIABLE unpack_rc)
  if(NOT unpack_rc EQUAL 0 OR NOT EXISTS "${ORVA_BINUTILS_HEADERS}/dis-asm.h")
    message(FATAL_ERROR "orva needs the i386 headers of the Debian package binutils-dev:i386 "
                        "(unpacked, not installed, by scripts/unpack-binutils-headers)")
  endif()
endif()
add_library(orva_opcodes INTERFACE)
target_include_directories(orva_opcodes SYSTEM INTERFACE "${ORVA_BINUTILS_HEADERS}")
target_link_libraries(orva_opcodes INTERFACE "${ORVA_OPCODES_LIB}" "${ORVA_BFD_LIB}")

# BrlAPI (the "braille" character device) ships no pkg-config file: its header and library.
find_path(ORVA_BRLAPI_INCLUDE brlapi.h)
find_library(ORVA_BRLAPI_LIB NAMES brlapi PATHS /usr/lib/i386-linux-gnu NO_DEFAULT_PATH)
if(NOT ORVA_BRLAPI_INCLUDE OR NOT ORVA_BRLAPI_LIB)
  message(FATAL_ERROR "orva needs the i386 BrlAPI library: install the Debian package libbrlapi-dev:i386 "
                      "(scripts/install-deps installs everything)")
endif()
add_library(orva_brlapi INTERFACE)
target_include_directories(orva_brlapi SYSTEM INTERFACE "${ORVA_BRLAPI_INCLUDE}")
target_link_libraries(orva_brlapi INTERFACE "${ORVA_BRLAPI_LIB}")

find_package(GTest CONFIG QUIET)
if(NOT GTest_FOUND)
  message(FATAL_ERROR "orva's tests need GoogleTest and GoogleMock for i386: install the Debian packages "
                      "libgtest-dev:i386 and libgmock-dev:i386 (scripts/install-deps installs everything)")
endif()
find_package(Threads REQUIRED)
# The system interpreter, not one a user's PATH may put first.
set(Python3_ROOT_DIR /usr)
set(Python3_FIND_STRATEGY LOCATION)
find_package(Python3 REQUIRED COMPONENTS Interpreter)

# Console fonts of Debian's console-data package, unpacked (not installed) into the build tree:
# the VGA BIOS's fonts and the text consoles' font are converted from them.
set(ORVA_CONSOLE_FONTS_DIR "${CMAKE_BINARY_DIR}/console-data/usr/share/consolefonts")
if(NOT EXISTS "${ORVA_CONSOLE_FONTS_DIR}/cp850-8x16.psf.gz" OR NOT EXISTS "${ORVA_CONSOLE_FONTS_DIR}/default8x16.psf.gz")
  execute_process(COMMAND "${CMAKE_CURRENT_SOURCE_DIR}/scripts/unpack-console-fonts" "${CMAKE_BINARY_DIR}/console-data"
                  RESULT_VARIABLE fonts_rc)
  if(NOT fonts_rc EQUAL 0)
    message(FATAL_ERROR "orva needs the fonts of the Debian package console-data "
                        "(unpacked, not installed, by scripts/unpack-console-fonts)")
  endif()
endif()
