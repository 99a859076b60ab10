# zelt_add_component(<name> SOURCES <file>... [LINK <target>...] [NO_INSTALL])
#
# One component: the static library zelt_<name> (alias zelt::<name>) built from <name>/src. Its
# headers are included as "zelt/<name>/...": in the tree through a link in the build folder that
# names the component's src/ folder, once installed from <prefix>/include/zelt/<name>/. So a
# user's own "util/error.hpp" can never shadow one of ours.
function(zelt_add_component name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "NO_INSTALL" "" "SOURCES;LINK")
  set(target zelt_${name})
  add_library(${target} STATIC ${arg_SOURCES})
  add_library(zelt::${name} ALIAS ${target})

  file(MAKE_DIRECTORY "${PROJECT_BINARY_DIR}/include/zelt")
  file(CREATE_LINK "${CMAKE_CURRENT_SOURCE_DIR}/src" "${PROJECT_BINARY_DIR}/include/zelt/${name}"
    SYMBOLIC)
  target_include_directories(${target} PUBLIC
    $<BUILD_INTERFACE:${PROJECT_BINARY_DIR}/include>
    $<INSTALL_INTERFACE:include>)
  target_link_libraries(${target} PUBLIC ${arg_LINK} PRIVATE $<BUILD_INTERFACE:zelt_options>)
  # The headers use concepts, spans and source_location. Floating-point contraction stays off for
  # everyone who compiles them: a*b + c is two roundings on every target, which the kernels' exact
  # arithmetic relies on.
  target_compile_features(${target} PUBLIC cxx_std_20)
  target_compile_options(${target} PUBLIC -ffp-contract=off)

  if(ZELT_INSTALL_SDK AND NOT arg_NO_INSTALL)
    set_target_properties(${target} PROPERTIES EXPORT_NAME ${name})
    install(TARGETS ${target} EXPORT zeltTargets ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
    install(DIRECTORY src/ DESTINATION include/zelt/${name} FILES_MATCHING PATTERN "*.hpp")
  endif()
endfunction()
