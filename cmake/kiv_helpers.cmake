# kiv_component(NAME SOURCES...): one object library per component, so that a check program
# compiles in exactly the components it checks and an undefined reference shows a component
# reaching past the fakes its program provides. A missing source fails the configure step.
function(kiv_component name)
  add_library(${name} OBJECT ${ARGN})
  target_include_directories(${name} PUBLIC ${KIV_INCLUDE_DIRS})
endfunction()

# kiv_check(NAME SOURCES src... [COMPONENTS c...] [LIBS l...] [TIMEOUT s])
# One googletest executable and one CTest test. Executables export their symbols so the
# bootstrap library binds to the program's logger instance and exception type. Every source,
# component and library must exist: a missing or renamed one fails the configure step rather
# than quietly leaving the program out.
function(kiv_check name)
  cmake_parse_arguments(K "" "TIMEOUT" "SOURCES;COMPONENTS;LIBS" ${ARGN})
  set(objs)
  foreach(c IN LISTS K_COMPONENTS)
    if(NOT TARGET ${c})
      message(FATAL_ERROR "${name}: component ${c} does not exist")
    endif()
    list(APPEND objs $<TARGET_OBJECTS:${c}>)
  endforeach()
  foreach(l IN LISTS K_LIBS)
    if(NOT TARGET ${l} AND NOT l MATCHES "^(cap|dl)$")
      message(FATAL_ERROR "${name}: library ${l} does not exist")
    endif()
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
