# kiv_component(NAME SOURCES...): one object library per component, so that a check program
# compiles in exactly the components it checks and an undefined reference shows a component
# reaching past the fakes its program provides.
function(kiv_component name)
  add_library(${name} OBJECT ${ARGN})
  target_include_directories(${name} PUBLIC ${KIV_INCLUDE_DIRS})
endfunction()

# kiv_check(NAME SOURCES src... [COMPONENTS c...] [LIBS l...] [TIMEOUT s])
# One googletest executable and one CTest test. Executables export their symbols so the
# bootstrap library binds to the program's logger instance and exception type.
function(kiv_check name)
  cmake_parse_arguments(K "" "TIMEOUT" "SOURCES;COMPONENTS;LIBS" ${ARGN})
  set(objs)
  foreach(c IN LISTS K_COMPONENTS)
    list(APPEND objs $<TARGET_OBJECTS:${c}>)
  endforeach()
  add_executable(${name} ${K_SOURCES} ${objs})
  target_include_directories(${name} PRIVATE ${KIV_INCLUDE_DIRS} ${CMAKE_CURRENT_SOURCE_DIR})
  set_target_properties(${name} PROPERTIES ENABLE_EXPORTS ON)
  target_link_libraries(${name} PRIVATE ${K_LIBS} kiv_bootstrap GTest::gtest_main GTest::gtest Threads::Threads)
  if(NOT K_TIMEOUT)
    set(K_TIMEOUT 300)
  endif()
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT ${K_TIMEOUT})
endfunction()

# The same, but only once the component's first source exists: lets the tree build while
# components are still being written.
function(kiv_optional_component name first_source)
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${first_source})
    kiv_component(${name} ${first_source} ${ARGN})
  endif()
endfunction()

# kiv_check, skipped while its source or one of its components does not exist yet.
function(kiv_optional_check name)
  cmake_parse_arguments(K "" "TIMEOUT" "SOURCES;COMPONENTS;LIBS" ${ARGN})
  foreach(s IN LISTS K_SOURCES)
    if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${s})
      return()
    endif()
  endforeach()
  foreach(t IN LISTS K_COMPONENTS K_LIBS)
    if(NOT TARGET ${t} AND NOT t MATCHES "^(cap|dl)$")
      return()
    endif()
  endforeach()
  kiv_check(${name} ${ARGN})
endfunction()
