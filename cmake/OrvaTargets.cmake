# The CMake functions every subsystem, test layer and firmware directory uses.

# Compile settings shared by all of orva's own code.
add_library(orva_common INTERFACE)
target_include_directories(orva_common INTERFACE "${PROJECT_SOURCE_DIR}/src" "${PROJECT_BINARY_DIR}/src")
target_compile_definitions(orva_common INTERFACE _GNU_SOURCE _FILE_OFFSET_BITS=64 _LARGEFILE_SOURCE
                           ORVA_VERSION="${PROJECT_VERSION}")
# Records are written with designated initialisers that name only the fields they set.
target_compile_options(orva_common INTERFACE -Wall -Wextra -Wno-missing-field-initializers -fno-strict-aliasing -fno-pie
                       $<$<BOOL:${ORVA_WERROR}>:-Werror>)
target_link_options(orva_common INTERFACE -no-pie)
target_link_libraries(orva_common INTERFACE Threads::Threads ${CMAKE_DL_LIBS} m rt)

# orva_subsystem(NAME SOURCES file... [LIBS target...])
# One subsystem is one OBJECT library: registration constructors survive linking, and both
# orva and every unit-test executable link all of them.
function(orva_subsystem name)
  cmake_parse_arguments(S "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT S_SOURCES)
    return()
  endif()
  add_library(orva_${name} OBJECT ${S_SOURCES})
  target_link_libraries(orva_${name} PUBLIC orva_common ${S_LIBS})
  set_property(GLOBAL APPEND PROPERTY ORVA_SUBSYSTEMS orva_${name})
endfunction()

# Builds build/bin/orva from the program entry and every registered subsystem.
function(orva_add_program)
  get_property(subsystems GLOBAL PROPERTY ORVA_SUBSYSTEMS)
  get_property(main_sources GLOBAL PROPERTY ORVA_MAIN_SOURCES)
  add_executable(orva ${main_sources})
  target_link_libraries(orva PRIVATE orva_common ${subsystems})
endfunction()

# orva_unit_test(SUBSYSTEM SOURCES file...)
# One GoogleTest executable per subsystem; every test case becomes its own CTest test.
include(GoogleTest)
function(orva_unit_test subsystem)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  get_property(subsystems GLOBAL PROPERTY ORVA_SUBSYSTEMS)
  set(target unit_${subsystem})
  string(REPLACE "-" "_" target "${target}")
  add_executable(${target} ${T_SOURCES})
  target_link_libraries(${target} PRIVATE orva_common ${subsystems} ${T_LIBS} GTest::gtest GTest::gmock
                        GTest::gtest_main)
  target_compile_definitions(${target} PRIVATE ORVA_BUILD_DIR="${PROJECT_BINARY_DIR}"
                             ORVA_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/tests/unit")
  gtest_discover_tests(${target} TEST_PREFIX "${subsystem}." DISCOVERY_TIMEOUT 60
                       PROPERTIES LABELS "unit;${subsystem}")
endfunction()

# orva_guest_program(NAME SOURCES file.S... [LINKER_SCRIPT file] [SIZE bytes])
# Assembles a guest program with the host toolchain into a flat image
# ${PROJECT_BINARY_DIR}/tests/guest/NAME.bin; the default script makes a 64 KB BIOS image
# entered at the reset vector. The target is guest_NAME.
set(ORVA_GUEST_DIR "${PROJECT_BINARY_DIR}/tests/guest")
function(orva_guest_program name)
  cmake_parse_arguments(G "" "LINKER_SCRIPT" "SOURCES" ${ARGN})
  if(NOT G_LINKER_SCRIPT)
    set(G_LINKER_SCRIPT "${PROJECT_SOURCE_DIR}/tests/guest/bios64k.ld")
  endif()
  set(objs "")
  foreach(src ${G_SOURCES})
    get_filename_component(abs "${src}" ABSOLUTE)
    get_filename_component(stem "${src}" NAME_WE)
    set(obj "${ORVA_GUEST_DIR}/${name}.${stem}.o")
    add_custom_command(OUTPUT "${obj}"
      COMMAND ${CMAKE_C_COMPILER} -m32 -c -ffreestanding -nostdlib -I "${PROJECT_SOURCE_DIR}/tests/guest"
              -MD -MF "${obj}.d" -o "${obj}" "${abs}"
      DEPENDS "${abs}" DEPFILE "${obj}.d"
      COMMENT "Assembling guest program ${name}: ${src}" VERBATIM)
    list(APPEND objs "${obj}")
  endforeach()
  set(image "${ORVA_GUEST_DIR}/${name}.bin")
  add_custom_command(OUTPUT "${image}"
    COMMAND ld -m elf_i386 -nostdlib -T "${G_LINKER_SCRIPT}" --oformat binary -o "${image}" ${objs}
    DEPENDS ${objs} "${G_LINKER_SCRIPT}"
    COMMENT "Linking guest image ${name}.bin" VERBATIM)
  add_custom_target(guest_${name} ALL DEPENDS "${image}")
endfunction()

# orva_program_test(NAME name ARGS arg... [STATUS n] [OUTPUT regex...] [NO_OUTPUT regex...]
#                   [TIMEOUT s] [LABELS l...] [INPUT text])
# Runs build/bin/orva with ARGS and checks its exit status and what it printed (stdout and
# stderr together). @GUEST_DIR@ and @DATA_DIR@ in ARGS stand for the build's directories.
function(orva_program_test)
  cmake_parse_arguments(P "" "NAME;STATUS;TIMEOUT;INPUT" "ARGS;OUTPUT;NO_OUTPUT;LABELS;DEPENDS" ${ARGN})
  if(NOT DEFINED P_STATUS)
    set(P_STATUS 0)
  endif()
  if(NOT P_TIMEOUT)
    set(P_TIMEOUT 60)
  endif()
  set(cmd "${Python3_EXECUTABLE}" "${PROJECT_SOURCE_DIR}/tests/run-program.py" --status ${P_STATUS}
          --timeout ${P_TIMEOUT})
  foreach(re ${P_OUTPUT})
    list(APPEND cmd --expect "${re}")
  endforeach()
  foreach(re ${P_NO_OUTPUT})
    list(APPEND cmd --reject "${re}")
  endforeach()
  if(DEFINED P_INPUT)
    list(APPEND cmd --input "${P_INPUT}")
  endif()
  set(args "")
  foreach(a ${P_ARGS})
    string(REPLACE "@GUEST_DIR@" "${ORVA_GUEST_DIR}" a "${a}")
    string(REPLACE "@DATA_DIR@" "${ORVA_DATA_DIR}" a "${a}")
    list(APPEND args "${a}")
  endforeach()
  add_test(NAME "${P_NAME}" COMMAND ${cmd} -- $<TARGET_FILE:orva> ${args})
  math(EXPR hard_timeout "${P_TIMEOUT} + 30")
  set_tests_properties("${P_NAME}" PROPERTIES TIMEOUT ${hard_timeout} LABELS "program;${P_LABELS}")
endfunction()
