# A tree that runs only some suites of a test program (the ThreadSanitizer run) compiles
# only what those suites need. The file lists "<test target> <suite>..." per line; a listed
# target keeps the sources that define one of its suites or no test at all (helpers).
set(QUORVEL_TEST_SUITES_FILE "" CACHE FILEPATH "build only the listed suites of the listed test programs")
if(QUORVEL_TEST_SUITES_FILE)
  set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${QUORVEL_TEST_SUITES_FILE}")
endif()

# The suites QUORVEL_TEST_SUITES_FILE names for `target` into `out`; `out` stays unset when
# the target is not listed (or no file is given).
function(quorvel_listed_suites target out)
  if(NOT QUORVEL_TEST_SUITES_FILE)
    return()
  endif()
  file(STRINGS "${QUORVEL_TEST_SUITES_FILE}" lines)
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "#.*" "" line "${line}")
    separate_arguments(words UNIX_COMMAND "${line}")
    list(LENGTH words n)
    if(n LESS 2)
      continue()
    endif()
    list(POP_FRONT words name)
    if(name STREQUAL target)
      set(${out} ${words} PARENT_SCOPE)
      return()
    endif()
  endforeach()
endfunction()

# The sources (the arguments after `suites`) that define one of `suites` or no test, into
# `out`. A listed suite that no source defines stops the configuration: its tests would
# silently not run.
function(quorvel_sources_of_suites out target suites)
  set(kept)
  set(found)
  foreach(src IN LISTS ARGN)
    file(STRINGS "${src}" defs REGEX "^[ \t]*(TEST|TEST_F|TEST_P|TYPED_TEST)\\([A-Za-z0-9_]+,")
    set(keep TRUE)
    if(defs)
      set(keep FALSE)
      foreach(def IN LISTS defs)
        string(REGEX REPLACE "^[ \t]*[A-Z_]+\\(([A-Za-z0-9_]+),.*" "\\1" suite "${def}")
        if(suite IN_LIST suites)
          set(keep TRUE)
          list(APPEND found "${suite}")
        endif()
      endforeach()
    endif()
    if(keep)
      list(APPEND kept "${src}")
    endif()
  endforeach()
  foreach(suite IN LISTS suites)
    if(NOT suite IN_LIST found)
      message(FATAL_ERROR "${QUORVEL_TEST_SUITES_FILE}: no source of ${target} defines the suite ${suite}")
    endif()
  endforeach()
  set(${out} ${kept} PARENT_SCOPE)
endfunction()

# Test sources kept out of unity batches (paths from the source root): the first three say
# `namespace json = ...` or `using namespace` at file scope, which meets a batch-mate's
# `using json = nlohmann::json` or `using namespace` of another area; the fourth shares its
# widely used `ok()` and `err()` helpers with profiles_test.cpp; the last defines NDEBUG
# before its first include, which only holds in a file compiled alone.
set(QUORVEL_UNITY_EXCLUDED
  core/tests/unit/governance/policy_test.cpp
  core/tests/unit/mcp_builtin/adf_test.cpp
  core/tests/unit/mcp_builtin/notion_blocks_test.cpp
  app/tests/integration/testhost/service_tokens_test.cpp
  core/tests/unit/util/invariant_test.cpp)

# One GoogleTest executable per folder under a test root: core/tests/unit/util -> unit_util.
# Tests are discovered when ctest runs, so every case runs as its own ctest entry.
function(quorvel_test_folders root prefix)
  file(GLOB areas LIST_DIRECTORIES true "${root}/*")
  foreach(area_dir IN LISTS areas)
    if(NOT IS_DIRECTORY "${area_dir}")
      continue()
    endif()
    get_filename_component(area "${area_dir}" NAME)
    file(GLOB_RECURSE srcs CONFIGURE_DEPENDS "${area_dir}/*.cpp")
    if(NOT srcs)
      continue()
    endif()
    set(target "${prefix}_${area}")
    unset(suites)
    quorvel_listed_suites(${target} suites)
    if(DEFINED suites)
      quorvel_sources_of_suites(srcs ${target} "${suites}" ${srcs})
    endif()
    foreach(src IN LISTS srcs)
      file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}" "${src}")
      if(rel IN_LIST QUORVEL_UNITY_EXCLUDED)
        set_source_files_properties("${src}" PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      endif()
      # NDEBUG before the first include also means no header came in before it.
      if(rel STREQUAL "core/tests/unit/util/invariant_test.cpp")
        set_source_files_properties("${src}" PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
      endif()
    endforeach()
    add_executable(${target} ${srcs})
    target_link_libraries(${target} PRIVATE quorvel_testsupport GTest::gtest GTest::gmock GTest::gtest_main)
    gtest_discover_tests(${target}
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 60
      # One value only: gtest_discover_tests flattens list-valued properties.
      PROPERTIES LABELS "${prefix}"
      TEST_PREFIX "${prefix}.${area}.")
  endforeach()
endfunction()
