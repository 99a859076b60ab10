# zelt_add_component(<name> SOURCES <file>... [HEADERS <header>...] [MPI_HEADERS <header>...]
#                    [LINK <target>...])
#
# One component: the static library zelt_<name> (alias zelt::<name>) built from <name>/src.
#
# Its public headers, HEADERS (and MPI_HEADERS in a build with ZELT_WITH_MPI), are given relative to
# <name>/include/zelt/<name>/ and included as "zelt/<name>/...", in the tree and from an installed
# prefix alike, so a user's own "util/error.hpp" can never shadow one of ours. They are the only
# headers the SDK installs.
#
# Its private headers sit beside its sources in <name>/src and are included by their path there
# ("state/kernels.hpp"). The tree's other components, tests, benchmarks and fuzzers that need them
# link zelt_<name>_internals, which adds that folder; it is never installed or exported.
function(zelt_add_component name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES;HEADERS;MPI_HEADERS;LINK")
  set(target zelt_${name})
  add_library(${target} STATIC ${arg_SOURCES})
  add_library(zelt::${name} ALIAS ${target})

  target_include_directories(${target}
    PUBLIC
      $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/include>
      $<INSTALL_INTERFACE:include>
    PRIVATE
      ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${target} PUBLIC ${arg_LINK} PRIVATE $<BUILD_INTERFACE:zelt_options>)
  # The headers use concepts, spans and source_location. Floating-point contraction stays off for
  # everyone who compiles them: a*b + c is two roundings on every target, which the kernels' exact
  # arithmetic relies on.
  target_compile_features(${target} PUBLIC cxx_std_20)
  target_compile_options(${target} PUBLIC -ffp-contract=off)

  add_library(${target}_internals INTERFACE)
  target_include_directories(${target}_internals INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${target}_internals INTERFACE ${target})

  set(headers ${arg_HEADERS})
  if(ZELT_WITH_MPI)
    list(APPEND headers ${arg_MPI_HEADERS})
  endif()
  foreach(header IN LISTS headers)
    if(NOT EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/include/zelt/${name}/${header}")
      message(FATAL_ERROR
        "zelt_add_component(${name}): no public header include/zelt/${name}/${header}")
    endif()
  endforeach()

  if(ZELT_INSTALL_SDK)
    set_target_properties(${target} PROPERTIES EXPORT_NAME ${name})
    install(TARGETS ${target} EXPORT zeltTargets ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
    foreach(header IN LISTS headers)
      get_filename_component(folder "${header}" DIRECTORY)
      install(FILES "include/zelt/${name}/${header}" DESTINATION "include/zelt/${name}/${folder}")
    endforeach()
  endif()
endfunction()
