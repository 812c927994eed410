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
