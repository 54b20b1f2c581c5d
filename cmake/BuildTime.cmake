# Shorter builds of the test code and of the sources that use the toolkit.

# The optimised build with debug information, as the test command builds it.
# Under a sanitizer the code is built at -O1, as the sanitizers' own guides
# advise: the checks are the same, the reports' stacks are truer to the source,
# and the instrumented toolkit code compiles in about half the time it takes
# at -O2. BVT_LINE_TABLES_ONLY keeps the line tables only (-g1) instead of full
# debug information: a failure's or a sanitizer report's stack still names
# every function, file and line, and no test reads variables from a debugger,
# while the program's toolkit code spends a quarter of its compile time on
# full debug information.
option(BVT_LINE_TABLES_ONLY "Debug information of line tables only (-g1) in RelWithDebInfo" OFF)
if(CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo")
  set(bvt_opt -O2)
  if(BVT_SANITIZER)
    set(bvt_opt -O1)
  endif()
  set(bvt_debug -g)
  if(BVT_LINE_TABLES_ONLY)
    set(bvt_debug -g1)
  endif()
  set(CMAKE_C_FLAGS_RELWITHDEBINFO "${bvt_opt} ${bvt_debug} -DNDEBUG")
  set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "${bvt_opt} ${bvt_debug} -DNDEBUG")
endif()

# bvt_test_code(<target>): the target is test code (a test, a harness,
# GoogleTest; the emulator in the sanitizer trees) and is compiled with -Og in
# the optimised builds: every warning stays, but GoogleTest's macro-heavy
# sources compile in about half the time they take at -O2, and in about a
# third under the sanitizers. Its debug information is the line tables only
# (-g1): a failure's or a sanitizer report's stack still has every function,
# file and line, and the objects are a third of the size, so they are written
# and linked faster. The code under test (lib/, app/) keeps the build type's
# flags.
function(bvt_test_code target)
  if(CMAKE_BUILD_TYPE MATCHES "^(RelWithDebInfo|Release|MinSizeRel)$")
    target_compile_options(${target} PRIVATE -Og)
  endif()
  if(CMAKE_BUILD_TYPE MATCHES "^(RelWithDebInfo|Debug)$")
    target_compile_options(${target} PRIVATE -g1)
  endif()
endfunction()

# bvt_unity(<target>): with BVT_UNITY_BUILD the target's sources are compiled
# eight to one compiler run. The program's window sources each instantiate the
# same toolkit templates (signals, slots, property wrappers) and compile them
# again; together they do it once, and under the sanitizers the program's
# libraries then take about two thirds of the time. The library's sources
# share its worker's and codecs' headers: its layers compile in less than half
# the time (about 40 s of compiler time less in each of the test command's
# three trees). Off by default, so that a change to one source recompiles
# that source only.
option(BVT_UNITY_BUILD "Compile the library, the program's libraries and multi-source tests eight sources to a compiler run" OFF)
function(bvt_unity target)
  if(NOT BVT_UNITY_BUILD)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  # A test fixture in an anonymous namespace is right in its own source; GCC
  # warns about it only because the unity source is the main file instead.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
  endif()
endfunction()

# bvt_toolkit_pch(<target> [OWNER] [HEADERS <headers...>] [REUSE_FROM <owner>])
# The toolkit's headers take most of the compile time of a source that uses
# them, so they are precompiled once per kind of target and tree: OWNER makes
# the target's own precompiled header of HEADERS, REUSE_FROM uses the owner's
# (the owner and its users must be compiled with the same flags: -Werror
# makes -Winvalid-pch fail the build when they are not). Only the sources
# that use the toolkit (their own text or their header's names gtkmm, glibmm,
# giomm or a window) get it; the widget-free ones compile without it.
function(bvt_toolkit_pch target)
  cmake_parse_arguments(P "OWNER" "REUSE_FROM" "HEADERS" ${ARGN})
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  get_target_property(dir ${target} SOURCE_DIR)
  foreach(src ${sources})
    if(NOT src MATCHES "\\.cpp$")
      continue()
    endif()
    if(NOT IS_ABSOLUTE "${src}")
      set(src "${dir}/${src}")
    endif()
    string(REGEX REPLACE "\\.cpp$" ".h" header "${src}")
    set(text "")
    foreach(f "${src}" "${header}")
      if(EXISTS "${f}")
        file(READ "${f}" part)
        string(APPEND text "${part}")
      endif()
    endforeach()
    if(NOT text MATCHES "gtkmm|glibmm|giomm|Gtk::|Glib::|Gio::|Dialog\\.h|MainWindow\\.h|DeferredRelease\\.h|WindowMessageBox\\.h|GuiHarness\\.h|GuiEmuFixture\\.h")
      set_source_files_properties("${src}" TARGET_DIRECTORY ${target} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
    endif()
  endforeach()
  if(P_OWNER)
    target_precompile_headers(${target} PRIVATE ${P_HEADERS})
  else()
    target_precompile_headers(${target} REUSE_FROM ${P_REUSE_FROM})
  endif()
endfunction()

# The linker. The default one (GNU ld) takes seconds for each test program
# (GoogleTest, the toolkit's wrappers and their debug information); lld links
# the same in a fraction of that. BVT_LINKER names another one the compiler
# takes with -fuse-ld (mold, gold), or is empty for the compiler's default.
set(BVT_LINKER "lld" CACHE STRING "Linker passed to the compiler as -fuse-ld (empty: its default)")
if(BVT_LINKER)
  include(CheckLinkerFlag)
  string(MAKE_C_IDENTIFIER "BVT_HAVE_LINKER_${BVT_LINKER}" have_linker)
  check_linker_flag(CXX "-fuse-ld=${BVT_LINKER}" ${have_linker})
  if(${have_linker})
    add_link_options(-fuse-ld=${BVT_LINKER})
  else()
    message(STATUS "${BVT_LINKER} not found: linking with the compiler's default linker")
  endif()
endif()
