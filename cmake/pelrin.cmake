# Helpers shared by every CMakeLists.txt of the project.

set(PELRIN_WARNINGS -Wall -Wextra)
# float-cast-overflow is not part of GCC's "undefined" group; out-of-range
# float-to-integer casts are undefined behaviour all the same.
set(PELRIN_SAN_FLAGS -fsanitize=address,undefined,float-cast-overflow -fno-omit-frame-pointer -fno-sanitize-recover=all)
if(PELRIN_SANITIZE STREQUAL "thread")
  set(PELRIN_SAN_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
endif()

# Extra options of the sanitizer builds, for their size and start-up time.
# A sanitizer build links the project into each of its hundred-odd test
# programs: with uncompressed debug sections, a 24-byte relocation for each of
# the sanitizers' pointers and every object copied into its library's archive,
# it took 11 GB, which a CI machine's disk does not always have to spare beside
# the tests' own files. Compressed debug sections (which the sanitizers'
# symbolizer and gdb read), packed relative relocations (glibc 2.36) and thin
# archives, which only name their objects, take about half of that.
# The AddressSanitizer build's programs are also linked at a fixed address: a
# position-independent one had the loader write to every page of the
# sanitizers' pointer tables at each start, half a second of processor time
# for each start of the window tests' program. ThreadSanitizer keeps the
# default.
set(PELRIN_SAN_COMPILE_EXTRA "")
set(PELRIN_SAN_LINK_EXTRA "")
if(PELRIN_SANITIZE)
  set(PELRIN_SAN_COMPILE_EXTRA -gz)
  set(PELRIN_SAN_LINK_EXTRA -gz -Wl,-z,pack-relative-relocs)
  if(NOT PELRIN_SANITIZE STREQUAL "thread")
    list(APPEND PELRIN_SAN_LINK_EXTRA -no-pie)
  endif()
  foreach(lang C CXX)
    set(CMAKE_${lang}_ARCHIVE_CREATE "<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>")
    set(CMAKE_${lang}_ARCHIVE_APPEND "<CMAKE_AR> qT <TARGET> <LINK_FLAGS> <OBJECTS>")
  endforeach()
endif()

# Compile options every target of ours gets.
function(pelrin_target_defaults target)
  target_compile_options(${target} PRIVATE ${PELRIN_WARNINGS})
  target_compile_definitions(${target} PRIVATE
    PELRIN_VERSION_TEXT="${PROJECT_VERSION}")
  if(PELRIN_SANITIZE)
    target_compile_options(${target} PRIVATE ${PELRIN_SAN_FLAGS} ${PELRIN_SAN_COMPILE_EXTRA})
    target_link_options(${target} PRIVATE ${PELRIN_SAN_FLAGS} ${PELRIN_SAN_LINK_EXTRA})
  endif()
endfunction()

# pelrin_add_subdirectories(<dir>): adds every direct child folder of <dir>
# that holds a CMakeLists.txt (tests/support is added first by the caller).
function(pelrin_add_subdirectories dir)
  file(GLOB children LIST_DIRECTORIES true "${PROJECT_SOURCE_DIR}/${dir}/*")
  list(SORT children)
  foreach(child ${children})
    get_filename_component(name "${child}" NAME)
    if(IS_DIRECTORY "${child}" AND EXISTS "${child}/CMakeLists.txt"
       AND NOT "${dir}/${name}" STREQUAL "tests/support")
      add_subdirectory("${child}")
    endif()
  endforeach()
endfunction()

# The headers a library owns: every header below its folder, except those in
# sub-folders that hold a library of their own (a CMakeLists.txt).
function(pelrin_owned_headers out)
  file(GLOB_RECURSE found CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.h")
  file(GLOB_RECURSE nested_lists "${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt")
  set(owned "")
  foreach(header ${found})
    set(mine TRUE)
    foreach(list_file ${nested_lists})
      get_filename_component(nested_dir "${list_file}" DIRECTORY)
      string(FIND "${header}" "${nested_dir}/" at)
      if(at EQUAL 0)
        set(mine FALSE)
      endif()
    endforeach()
    if(mine)
      list(APPEND owned "${header}")
    endif()
  endforeach()
  set(${out} ${owned} PARENT_SCOPE)
endfunction()

# Records one target for the dependency check (scripts/check-deps.py), which
# reads the list that pelrin_write_dependency_manifest writes.
function(pelrin_record_target kind name deps files)
  set(pelrin_deps "")
  foreach(dep ${deps})
    if(dep MATCHES "^pelrin_")
      list(APPEND pelrin_deps "${dep}")
    endif()
  endforeach()
  set(rel "")
  foreach(file ${files})
    get_filename_component(file "${file}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    file(RELATIVE_PATH r "${PROJECT_SOURCE_DIR}" "${file}")
    list(APPEND rel "${r}")
  endforeach()
  string(REPLACE ";" "," pelrin_deps "${pelrin_deps}")
  string(REPLACE ";" "," rel "${rel}")
  set_property(GLOBAL APPEND PROPERTY PELRIN_DEPENDENCY_MANIFEST "${kind}\t${name}\t${pelrin_deps}\t${rel}")
endfunction()

function(pelrin_write_dependency_manifest)
  get_property(rows GLOBAL PROPERTY PELRIN_DEPENDENCY_MANIFEST)
  string(REPLACE ";" "\n" text "${rows}")
  file(WRITE "${PROJECT_BINARY_DIR}/pelrin_dependencies.tsv" "${text}\n")
endfunction()

# pelrin_library(<name> SOURCES ... [HEADERS ...] [DEPS ...])
# A static library named pelrin_<name>. Its headers are included as
# "<folder under src>/x.h" through an include folder of its own in the build
# tree, which holds links to exactly the headers it owns (HEADERS, or by
# default every header of its folder); a library sees its own include folder
# and those of the libraries it depends on, nothing else.
function(pelrin_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;HEADERS;DEPS" ${ARGN})
  if(NOT ARG_HEADERS)
    pelrin_owned_headers(ARG_HEADERS)
  endif()
  set(include_dir "${PROJECT_BINARY_DIR}/include/pelrin_${name}")
  file(REMOVE_RECURSE "${include_dir}")
  foreach(header ${ARG_HEADERS})
    get_filename_component(header "${header}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}/src" "${header}")
    get_filename_component(rel_dir "${rel}" DIRECTORY)
    file(MAKE_DIRECTORY "${include_dir}/${rel_dir}")
    file(CREATE_LINK "${header}" "${include_dir}/${rel}" SYMBOLIC)
  endforeach()
  add_library(pelrin_${name} STATIC ${ARG_SOURCES})
  target_include_directories(pelrin_${name} PUBLIC "${include_dir}")
  target_link_libraries(pelrin_${name} PUBLIC ${ARG_DEPS})
  pelrin_target_defaults(pelrin_${name})
  pelrin_record_target(library pelrin_${name} "${ARG_DEPS}" "${ARG_SOURCES};${ARG_HEADERS}")
endfunction()

# pelrin_executable(<name> SOURCES ... [DEPS ...])
# A program; it sees the headers of the libraries it links.
function(pelrin_executable name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES} "${PROJECT_SOURCE_DIR}/cmake/version_record.cpp")
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} pelrin_platform)
  pelrin_target_defaults(${name})
  pelrin_record_target(program ${name} "${ARG_DEPS}" "${ARG_SOURCES}")
endfunction()

# pelrin_test(<name> SOURCES ... [DEPS ...] [TIMEOUT <s>] [PROCESSORS <n>])
# A GoogleTest binary whose cases CTest runs one process each, so every case
# gets its own temporary environment root (see tests/support/test_main.cpp).
# PROCESSORS: how many of CTest's job slots one case takes, for cases that
# start several busy processes of their own (the installer, a backend, a
# display); without it `ctest -j` starts as many of those at once as it has
# slots, and on a loaded machine each of them crawls.
function(pelrin_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT;PROCESSORS" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES} "${PROJECT_SOURCE_DIR}/cmake/version_record.cpp")
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} pelrin_test_support GTest::gmock)
  pelrin_target_defaults(${name})
  # Only tests read files of the checkout; the libraries and the program
  # never learn where it lives.
  target_compile_definitions(${name} PRIVATE PELRIN_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  # A case that needs a few seconds alone takes minutes when the machine runs
  # many sanitized processes at once; the limit only catches hangs.
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  # Listing the cases starts a sanitized binary, which takes more than the
  # default 5 s on a loaded machine.
  # Each case is labelled with its binary, so a run can pick binaries
  # (ctest -L; scripts/test.sh runs some under ThreadSanitizer).
  if(NOT ARG_PROCESSORS)
    set(ARG_PROCESSORS 1)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS ${name} PROCESSORS ${ARG_PROCESSORS})
endfunction()

# pelrin_add_resources(<target> [GENERATED] RESOURCES <type> <name> <file> ...)
# Compiles files into <target> as resources found by (type, name) through
# platform/resources.h. <type> is RCDATA, ICON, GROUP_ICON, a number or a
# text such as ZIPRES; <name> is a number or a text. Relative files are taken
# from the calling folder. The files are included by the assembler, so a
# changed file rebuilds only the generated table. GENERATED: the files are
# made at build time by a custom command of the calling folder.
function(pelrin_add_resources target)
  cmake_parse_arguments(ARG "GENERATED" "TABLE_SUFFIX" "RESOURCES" ${ARGN})
  list(LENGTH ARG_RESOURCES n)
  math(EXPR rem "${n} % 3")
  if(NOT rem EQUAL 0)
    message(FATAL_ERROR "pelrin_add_resources: give <type> <name> <file> triples")
  endif()
  set(asm "")
  set(decls "")
  set(rows "")
  set(files "")
  set(i 0)
  while(i LESS n)
    math(EXPR j "${i} + 1")
    math(EXPR k "${i} + 2")
    list(GET ARG_RESOURCES ${i} type)
    list(GET ARG_RESOURCES ${j} name)
    list(GET ARG_RESOURCES ${k} file)
    string(TOUPPER "${type}" type)
    if(type STREQUAL "RCDATA")
      set(type "#10")
    elseif(type STREQUAL "ICON")
      set(type "#3")
    elseif(type STREQUAL "GROUP_ICON")
      set(type "#14")
    elseif(type MATCHES "^[0-9]+$")
      set(type "#${type}")
    endif()
    string(TOUPPER "${name}" name)
    if(name MATCHES "^[0-9]+$")
      set(name "#${name}")
    endif()
    get_filename_component(file "${file}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    if(NOT ARG_GENERATED AND NOT EXISTS "${file}")
      message(FATAL_ERROR "pelrin_add_resources: ${file} does not exist")
    endif()
    math(EXPR idx "${i} / 3")
    set(sym "pelrin_res${ARG_TABLE_SUFFIX}_${idx}")
    string(APPEND asm "    \".balign 16\\n${sym}_begin:\\n.incbin \\\"${file}\\\"\\n${sym}_end:\\n\"\n")
    string(APPEND decls "extern \"C\" const unsigned char ${sym}_begin[] __attribute__((visibility(\"hidden\")));\n")
    string(APPEND decls "extern \"C\" const unsigned char ${sym}_end[] __attribute__((visibility(\"hidden\")));\n")
    string(APPEND rows "    {\"${type}\", \"${name}\", ${sym}_begin, static_cast<std::size_t>(${sym}_end - ${sym}_begin)},\n")
    list(APPEND files "${file}")
    math(EXPR i "${i} + 3")
  endwhile()
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${target}_resources${ARG_TABLE_SUFFIX}.cpp")
  file(CONFIGURE OUTPUT "${out}" CONTENT "// Generated by pelrin_add_resources; do not edit.
#include <cstddef>

#include \"platform/resources.h\"

__asm__(
    \".section .rodata.pelrin_resources,\\\"a\\\",@progbits\\n\"
@asm@    \".previous\\n\");

@decls@
namespace {
const platform::EmbeddedResource kResources[] = {
@rows@};
const platform::ResourceTableRegistration kRegistration(kResources, sizeof kResources / sizeof kResources[0]);
}  // namespace
" @ONLY)
  target_sources(${target} PRIVATE "${out}")
  set_source_files_properties("${out}" PROPERTIES OBJECT_DEPENDS "${files}")
  target_link_libraries(${target} PRIVATE pelrin_platform)
endfunction()

# pelrin_add_icon_group(<target> <group id> <ico file>)
# Embeds an .ico file as a resource compiler does: the icon group
# (GROUP_ICON <group id>) and one ICON resource per image, numbered from 1.
# The file is split at build time by tools/icon_resources; the number of
# images is read from the file's header here.
function(pelrin_add_icon_group target group_id ico)
  get_filename_component(ico "${ico}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  file(READ "${ico}" header LIMIT 6 HEX)
  string(SUBSTRING "${header}" 8 2 low)
  string(SUBSTRING "${header}" 10 2 high)
  math(EXPR count "0x${high} * 256 + 0x${low}")
  if(count EQUAL 0)
    message(FATAL_ERROR "pelrin_add_icon_group: ${ico} holds no images")
  endif()
  set(dir "${CMAKE_CURRENT_BINARY_DIR}/${target}_icon_${group_id}")
  set(outputs "${dir}/group.bin")
  set(resources GROUP_ICON ${group_id} "${dir}/group.bin")
  foreach(id RANGE 1 ${count})
    list(APPEND outputs "${dir}/icon_${id}.bin")
    list(APPEND resources ICON ${id} "${dir}/icon_${id}.bin")
  endforeach()
  add_custom_command(OUTPUT ${outputs}
    COMMAND ${CMAKE_COMMAND} -E make_directory "${dir}"
    COMMAND $<TARGET_FILE:icon_resources> "${ico}" "${dir}" 1
    DEPENDS "${ico}" icon_resources
    COMMENT "Splitting ${ico} into icon resources"
    VERBATIM)
  pelrin_add_resources(${target} GENERATED TABLE_SUFFIX "_icon_${group_id}" RESOURCES ${resources})
endfunction()

# pelrin_add_skin_resources(<target>)
# Embeds the skin package as "ZIPRES" 102 (built by resources/CMakeLists.txt).
function(pelrin_add_skin_resources target)
  pelrin_add_resources(${target} GENERATED TABLE_SUFFIX "_skin" RESOURCES ZIPRES 102 "${PELRIN_SKIN_PACKAGE}")
  add_dependencies(${target} pelrin_skin_package)
endfunction()

# pelrin_add_font_resources(<target>)
# Embeds the three fonts as "CUSTOM" 110 (Regular), 112 (Medium) and 111
# (Bold), read from the installed font package (resources/CMakeLists.txt).
function(pelrin_add_font_resources target)
  pelrin_add_resources(${target} TABLE_SUFFIX "_fonts" RESOURCES
    CUSTOM 110 "${PELRIN_FONT_REGULAR}"
    CUSTOM 112 "${PELRIN_FONT_MEDIUM}"
    CUSTOM 111 "${PELRIN_FONT_BOLD}")
endfunction()
