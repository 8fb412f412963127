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
# The checking build: any sanitizer report ends the process with an error, so a test fails.
if(ORVA_SANITIZE)
  set(orva_sanitize_flags -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_compile_options(orva_common INTERFACE ${orva_sanitize_flags})
  target_link_options(orva_common INTERFACE ${orva_sanitize_flags})
endif()
# The fuzz configuration: all of orva's code carries libFuzzer's coverage hooks and both
# sanitizers; only the harnesses (tests/fuzz) link libFuzzer's driver.
if(ORVA_FUZZ)
  # The AES tables are computed at compile time, past clang's default constexpr step limit.
  set(orva_fuzz_flags -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
      -fno-omit-frame-pointer -fconstexpr-steps=100000000)
  target_compile_options(orva_common INTERFACE ${orva_fuzz_flags})
  target_link_options(orva_common INTERFACE -fsanitize=address,undefined)
endif()
target_link_libraries(orva_common INTERFACE Threads::Threads ${CMAKE_DL_LIBS} m rt)

# orva_subsystem(NAME SOURCES file... [USES subsystem...] [LIBS target...])
# One subsystem is one OBJECT library: registration constructors survive linking. USES names
# the subsystems its code calls by name, the floors below it. orva links every subsystem; a
# unit-test executable links only its own subsystem and what that uses, transitively, so a call
# up to a higher floor fails to link.
function(orva_subsystem name)
  cmake_parse_arguments(S "" "" "SOURCES;LIBS;USES" ${ARGN})
  if(NOT S_SOURCES)
    return()
  endif()
  add_library(orva_${name} OBJECT ${S_SOURCES})
  target_link_libraries(orva_${name} PUBLIC orva_common ${S_LIBS})
  set_property(GLOBAL APPEND PROPERTY ORVA_SUBSYSTEMS orva_${name})
  set_property(GLOBAL PROPERTY ORVA_USES_${name} ${S_USES})
endfunction()

# orva_subsystem_closure(OUT NAME): the libraries of NAME and of everything it uses, transitively.
function(orva_subsystem_closure out name)
  set(todo ${name})
  set(seen "")
  while(todo)
    list(POP_FRONT todo s)
    if(s IN_LIST seen)
      continue()
    endif()
    if(NOT TARGET orva_${s})
      message(FATAL_ERROR "subsystem ${name} uses ${s}, which is no subsystem")
    endif()
    list(APPEND seen ${s})
    get_property(uses GLOBAL PROPERTY ORVA_USES_${s})
    list(APPEND todo ${uses})
  endwhile()
  list(TRANSFORM seen PREPEND orva_)
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

# The USES lists name an order of floors: a subsystem that reached itself through them would let a
# call up to it link in the unit tests of the floors below, so the configure step stops there.
function(orva_check_floors)
  get_property(subsystems GLOBAL PROPERTY ORVA_SUBSYSTEMS)
  foreach(lib ${subsystems})
    string(REGEX REPLACE "^orva_" "" name ${lib})
    get_property(uses GLOBAL PROPERTY ORVA_USES_${name})
    foreach(used ${uses})
      orva_subsystem_closure(below ${used})
      if(lib IN_LIST below)
        message(FATAL_ERROR "subsystems ${name} and ${used} use each other through their USES lists: "
                            "one must sit below the other (the higher one installs a hook record)")
      endif()
    endforeach()
  endforeach()
endfunction()

# Builds build/bin/orva from the program entry and every registered subsystem.
function(orva_add_program)
  orva_check_floors()
  get_property(subsystems GLOBAL PROPERTY ORVA_SUBSYSTEMS)
  get_property(main_sources GLOBAL PROPERTY ORVA_MAIN_SOURCES)
  add_executable(orva ${main_sources})
  target_link_libraries(orva PRIVATE orva_common ${subsystems})
endfunction()

# orva_unit_test(SUBSYSTEM SOURCES file... [CLOSURE subsystem] [TARGET name] [LIBS target...] [WHOLE]
#                [SHUFFLED])
# One GoogleTest executable per subsystem; every test case becomes its own CTest test. It links
# the closure of its subsystem (CLOSURE names another when the folder's name is not one, as the
# translator's tests belong to cpu_x86): a test that needs a higher floor belongs to that floor's
# executable. TARGET names a second executable of a folder, for the few of its tests that need
# a higher floor as their oracle; their names keep the subsystem's prefix. WHOLE also runs the
# executable whole, in order (test SUBSYSTEM.whole, SUBSYSTEM.TARGET.whole for a second
# executable), and SHUFFLED once more in each of the fixed shuffled orders of ORVA_SHUFFLE_SEEDS
# (SUBSYSTEM.whole-shuffled-SEED; fixed, so a failure shows again the same way): a process per
# test hides a test that leaves state behind for the ones after it.
include(GoogleTest)
set(ORVA_SHUFFLE_SEEDS 1 2 3)
function(orva_unit_test subsystem)
  cmake_parse_arguments(T "WHOLE;SHUFFLED" "CLOSURE;TARGET" "SOURCES;LIBS" ${ARGN})
  set(target unit_${subsystem})
  string(REPLACE "-" "_" target "${target}")
  if(T_TARGET)
    set(target ${T_TARGET})
  endif()
  if(NOT T_CLOSURE)
    string(REPLACE "-" "_" T_CLOSURE "${subsystem}")
  endif()
  orva_subsystem_closure(subsystems ${T_CLOSURE})
  add_executable(${target} ${T_SOURCES})
  target_link_libraries(${target} PRIVATE orva_common ${subsystems} ${T_LIBS} GTest::gtest GTest::gmock
                        GTest::gtest_main)
  target_compile_definitions(${target} PRIVATE ORVA_BUILD_DIR="${PROJECT_BINARY_DIR}"
                             ORVA_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/tests/unit")
  gtest_discover_tests(${target} TEST_PREFIX "${subsystem}." DISCOVERY_TIMEOUT 60
                       PROPERTIES LABELS "unit;${subsystem}")
  if(T_WHOLE)
    set(whole ${subsystem}.whole)
    if(T_TARGET)
      set(whole ${subsystem}.${T_TARGET}.whole)
    endif()
    add_test(NAME ${whole} COMMAND ${target})
    set_tests_properties(${whole} PROPERTIES LABELS "unit;${subsystem}" WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}")
    if(T_SHUFFLED)
      foreach(seed ${ORVA_SHUFFLE_SEEDS})
        add_test(NAME ${whole}-shuffled-${seed} COMMAND ${target} --gtest_shuffle --gtest_random_seed=${seed})
        set_tests_properties(${whole}-shuffled-${seed} PROPERTIES LABELS "unit;${subsystem}"
                             WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}")
      endforeach()
    endif()
  endif()
endfunction()

# orva_guest_program(NAME SOURCES file.S|file.c... [SOURCES16 file.c...] [LINKER_SCRIPT file]
#                    [SIZE bytes] [OPTION_ROM] [ELF_BASE addr] [DEFINES NAME=value...])
# Assembles (and compiles, freestanding) a guest program with the host toolchain into a flat image
# ${PROJECT_BINARY_DIR}/tests/guest/NAME.bin; the default script makes a 64 KB BIOS image
# entered at the reset vector. An option ROM gets its size byte and checksum fixed. DEFINES are
# preprocessor definitions, so one source can make several programs. SOURCES16 are compiled again
# -m16 with GUEST_CODE16 defined, for code that runs in 16-bit segments. ELF_BASE also links
# NAME.elf, the program's symbols at the addresses it runs at when loaded at addr, for a debugger
# (absolute symbols, such as RAM variables, stay as they are). The target is guest_NAME.
set(ORVA_GUEST_DIR "${PROJECT_BINARY_DIR}/tests/guest")
function(orva_guest_program name)
  cmake_parse_arguments(G "OPTION_ROM" "LINKER_SCRIPT;ELF_BASE" "SOURCES;SOURCES16;DEFINES" ${ARGN})
  if(NOT G_LINKER_SCRIPT)
    set(G_LINKER_SCRIPT "${PROJECT_SOURCE_DIR}/tests/guest/bios64k.ld")
  endif()
  set(objs "")
  set(defines "")
  foreach(d ${G_DEFINES})
    list(APPEND defines "-D${d}")
  endforeach()
  set(sources "")
  foreach(src ${G_SOURCES})
    list(APPEND sources "32:${src}")
  endforeach()
  foreach(src ${G_SOURCES16})
    list(APPEND sources "16:${src}")
  endforeach()
  foreach(entry ${sources})
    string(SUBSTRING "${entry}" 0 2 bits)
    string(SUBSTRING "${entry}" 3 -1 src)
    get_filename_component(abs "${src}" ABSOLUTE)
    get_filename_component(stem "${src}" NAME_WE)
    if(bits STREQUAL "16")
      set(obj "${ORVA_GUEST_DIR}/${name}.${stem}.16.o")
      set(mode -m16 -DGUEST_CODE16)
    else()
      set(obj "${ORVA_GUEST_DIR}/${name}.${stem}.o")
      set(mode -m32)
    endif()
    add_custom_command(OUTPUT "${obj}"
      COMMAND ${CMAKE_C_COMPILER} ${mode} -c -ffreestanding -nostdlib -fno-pic -fno-pie -fno-stack-protector
              -fno-asynchronous-unwind-tables -fcf-protection=none -mgeneral-regs-only -Os
              --param=min-pagesize=0 -Wall -Wextra -Werror -I "${PROJECT_SOURCE_DIR}/tests/guest" ${defines}
              -MD -MF "${obj}.d" -o "${obj}" "${abs}"
      DEPENDS "${abs}" DEPFILE "${obj}.d"
      COMMENT "Assembling guest program ${name}: ${src} (${bits}-bit)" VERBATIM)
    list(APPEND objs "${obj}")
  endforeach()
  set(image "${ORVA_GUEST_DIR}/${name}.bin")
  set(fix "")
  if(G_OPTION_ROM)
    set(fix COMMAND "${Python3_EXECUTABLE}" "${PROJECT_SOURCE_DIR}/firmware/tools/romsum.py" "${image}")
  endif()
  add_custom_command(OUTPUT "${image}"
    COMMAND ld -m elf_i386 -nostdlib -T "${G_LINKER_SCRIPT}" --oformat binary -o "${image}" ${objs}
    ${fix}
    DEPENDS ${objs} "${G_LINKER_SCRIPT}"
    COMMENT "Linking guest image ${name}.bin" VERBATIM)
  set(outputs "${image}")
  if(G_ELF_BASE)
    set(elf "${ORVA_GUEST_DIR}/${name}.elf")
    add_custom_command(OUTPUT "${elf}"
      COMMAND ld -m elf_i386 -nostdlib -T "${G_LINKER_SCRIPT}" -o "${elf}" ${objs}
      COMMAND objcopy --adjust-vma ${G_ELF_BASE} "${elf}"
      DEPENDS ${objs} "${G_LINKER_SCRIPT}"
      COMMENT "Linking guest symbols ${name}.elf" VERBATIM)
    list(APPEND outputs "${elf}")
  endif()
  add_custom_target(guest_${name} ALL DEPENDS ${outputs})
endfunction()

# orva_program_test(NAME name ARGS arg... [STATUS n] [OUTPUT regex...] [NO_OUTPUT regex...]
#                   [TIMEOUT s] [LABELS l...] [INPUT text] [FILES path=text...])
# Runs build/bin/orva with ARGS and checks its exit status and what it printed (stdout and
# stderr together), and that each of FILES holds exactly its text afterwards. @GUEST_DIR@ and
# @DATA_DIR@ in ARGS and FILES stand for the build's directories.
function(orva_program_test)
  cmake_parse_arguments(P "" "NAME;STATUS;TIMEOUT;INPUT" "ARGS;OUTPUT;NO_OUTPUT;LABELS;DEPENDS;FILES" ${ARGN})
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
  foreach(f ${P_FILES})
    string(REPLACE "@GUEST_DIR@" "${ORVA_GUEST_DIR}" f "${f}")
    string(REPLACE "@DATA_DIR@" "${ORVA_DATA_DIR}" f "${f}")
    list(APPEND cmd --file "${f}")
  endforeach()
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

# orva_system_test(NAME name [SCRIPT script] [MODULES module...] [APPEND kernel-arg...]
#                  [ARGS orva-arg...] [EXPECT regex...] [REJECT regex...] [STATUS n] [TIMEOUT s]
#                  [INPUT text] [IMAGE kind:file...] [CHECK command...] [NO_KERNEL] [LABELS l...]
#                  [SCREEN_SIZE WxH] [SCREEN_COLUMNS n] [SCREEN_TEXT row=regex...]
#                  [STUTTER stop-ms:run-ms])
# Boots the Debian guest that scripts/fetch-guest makes and runs tests/system/guest/SCRIPT.sh
# (SCRIPT defaults to NAME) in it: orva gets -nographic -no-reboot, the kernel, its initramfs,
# "console=ttyS0 orva.test=SCRIPT orva.modules=..." and ARGS. EXPECT patterns must match the
# script's output, REJECT patterns must not match the console log, and the script must end with
# STATUS (default 0). MODULES are put into the one initramfs all tests share and loaded before
# the script runs. INPUT is typed on the console once the script has started. IMAGE makes a disk
# image before the run (kinds: scripts/fetch-guest image);
# with NO_KERNEL the machine boots from its own devices, e.g. an IMAGE given in ARGS. Each CHECK
# shell command runs after a passing run with the script's output on its standard input and must
# end with status 0 (it looks at what the guest left in the images).
# @GUEST_DIR@, @DATA_DIR@, @SYSTEM_GUEST_DIR@ (the fetched guest) and @WORK_DIR@ (the test's own
# folder, where images are made) in ARGS and IMAGE stand for those directories. SCREEN_SIZE and
# SCREEN_TEXT run orva through orva-screendump and check the screen left at the end: its size and
# text rows read back with the VGA BIOS's 8x16 font (SCREEN_COLUMNS cells a row, default 80).
# STUTTER stops and continues orva in bursts while it runs, as a loaded host does.
set(ORVA_SYSTEM_GUEST_DIR "${PROJECT_BINARY_DIR}/guest")
function(orva_system_test)
  cmake_parse_arguments(S "NO_KERNEL" "NAME;SCRIPT;STATUS;TIMEOUT;INPUT;SCREEN_SIZE;SCREEN_COLUMNS;STUTTER"
                        "MODULES;APPEND;ARGS;EXPECT;REJECT;IMAGE;CHECK;LABELS;SCREEN_TEXT;WRAP" ${ARGN})
  if(NOT S_SCRIPT)
    set(S_SCRIPT "${S_NAME}")
  endif()
  if(NOT EXISTS "${PROJECT_SOURCE_DIR}/tests/system/guest/${S_SCRIPT}.sh")
    message(FATAL_ERROR "system test ${S_NAME}: no script tests/system/guest/${S_SCRIPT}.sh")
  endif()
  if(NOT DEFINED S_STATUS)
    set(S_STATUS 0)
  endif()
  if(NOT S_TIMEOUT)
    set(S_TIMEOUT 120)
  endif()
  set_property(GLOBAL APPEND PROPERTY ORVA_SYSTEM_MODULES ${S_MODULES})
  set(work "${CMAKE_CURRENT_BINARY_DIR}/work/${S_NAME}")
  file(MAKE_DIRECTORY "${work}")
  list(JOIN S_MODULES "," modules)
  # WRAP: a command the runner's command line is handed to (it makes images or host peers).
  set(cmd ${S_WRAP} "${Python3_EXECUTABLE}" "${PROJECT_SOURCE_DIR}/tests/system/run-system-test.py"
          --orva $<TARGET_FILE:orva> --guest-dir "${ORVA_SYSTEM_GUEST_DIR}" --script "${S_SCRIPT}"
          "--modules=${modules}" --status ${S_STATUS} --timeout ${S_TIMEOUT})
  if(S_NO_KERNEL)
    list(APPEND cmd --no-kernel)
  endif()
  if(DEFINED S_INPUT)
    list(APPEND cmd --input "${S_INPUT}")
  endif()
  if(S_STUTTER)
    list(APPEND cmd --stutter "${S_STUTTER}")
  endif()
  if(S_SCREEN_SIZE OR S_SCREEN_TEXT)
    list(APPEND cmd --screendump "${work}/screen.ppm" --font "${ORVA_VGABIOS_FONT16}")
    if(S_SCREEN_SIZE)
      list(APPEND cmd --screen-size "${S_SCREEN_SIZE}")
    endif()
    if(S_SCREEN_COLUMNS)
      list(APPEND cmd --screen-columns "${S_SCREEN_COLUMNS}")
    endif()
    foreach(t ${S_SCREEN_TEXT})
      list(APPEND cmd --screen-text "${t}")
    endforeach()
  endif()
  foreach(opt APPEND EXPECT REJECT IMAGE CHECK)
    string(TOLOWER "${opt}" flag)
    foreach(v ${S_${opt}})
      list(APPEND cmd "--${flag}" "${v}")
    endforeach()
  endforeach()
  list(APPEND cmd --)
  foreach(a ${S_ARGS})
    list(APPEND cmd "${a}")
  endforeach()
  set(args "")
  foreach(a ${cmd})
    string(REPLACE "@GUEST_DIR@" "${ORVA_GUEST_DIR}" a "${a}")
    string(REPLACE "@DATA_DIR@" "${ORVA_DATA_DIR}" a "${a}")
    string(REPLACE "@SYSTEM_GUEST_DIR@" "${ORVA_SYSTEM_GUEST_DIR}" a "${a}")
    string(REPLACE "@WORK_DIR@" "${work}" a "${a}")
    list(APPEND args "${a}")
  endforeach()
  add_test(NAME "system.${S_NAME}" COMMAND ${args} WORKING_DIRECTORY "${work}")
  math(EXPR hard_timeout "${S_TIMEOUT} + 60")
  # A WRAP command ends with 77 when this host cannot give it what it needs (a tap, a namespace).
  set_tests_properties("system.${S_NAME}" PROPERTIES TIMEOUT ${hard_timeout} SKIP_RETURN_CODE 77
                       LABELS "system;${S_LABELS}" FIXTURES_REQUIRED orva_system_guest)
endfunction()

# The one fetch of the guest that every system test needs, with the modules they all asked for.
# It is a test of its own: a guest that cannot be fetched fails it, and so every system test.
function(orva_system_guest_fetch)
  get_property(modules GLOBAL PROPERTY ORVA_SYSTEM_MODULES)
  if(modules)
    list(REMOVE_DUPLICATES modules)
    list(SORT modules)
  endif()
  list(JOIN modules "," modules)
  add_test(NAME system.fetch-guest
           COMMAND "${Python3_EXECUTABLE}" "${PROJECT_SOURCE_DIR}/scripts/fetch-guest"
                   --dir "${ORVA_SYSTEM_GUEST_DIR}" "--modules=${modules}")
  set_tests_properties(system.fetch-guest PROPERTIES FIXTURES_SETUP orva_system_guest
                       LABELS system TIMEOUT 900)
endfunction()
