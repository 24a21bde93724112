# Shared build rules for the library and the platform stand-ins.

# Flags every shipped library is built with: no exceptions, no RTTI, only the interface exported.
set(YMALLOC_LIBRARY_OPTIONS -fno-exceptions -fno-rtti -Wall -Wextra -Wshadow)

# ymalloc_export_only(<target> <version script>)
# Links target with the version script, which names everything it exports: a symbol the script
# does not name stays local whatever its visibility.
function(ymalloc_export_only target script)
  target_link_options(${target} PRIVATE -Wl,--version-script=${script})
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${script})
endfunction()

# ymalloc_add_platform_library(<target> OUTPUT_NAME <name> SOURCES <files...> EXPORTS <symbols...>
#                              [LIBS <targets...>] [NODELETE])
# One platform stand-in, built twice from the same sources under the platform's own soname
# (lib<name>.so.1, whatever this project's version: the platform's library replaces it by that name):
# <target>, the library that is installed, exports EXPORTS and nothing else (an unversioned
# list, as the platform's libraries carry no symbol versions); <target>_hooks, in hooks/ beside it,
# also exports the test hooks declared in include/ (*_testing.h) and is what ymalloc::<name> names
# in this build tree, so that the library, the tools and the tests all load that one (built only
# with the tests or the benchmarks, which use the hooks; else ymalloc::<name> is <target>). NODELETE keeps
# it loaded once loaded (-z nodelete), for a stand-in whose code a thread-exit destructor or a fork
# handler can still reach after the program has called dlclose.
function(ymalloc_add_platform_library target)
  cmake_parse_arguments(P "NODELETE" "OUTPUT_NAME" "SOURCES;LIBS;EXPORTS" ${ARGN})
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${P_OUTPUT_NAME}.map)
  list(JOIN P_EXPORTS ";\n    " names)
  file(CONFIGURE OUTPUT ${script} CONTENT "{\n  global:\n    ${names};\n  local: *;\n};\n")
  find_package(Threads REQUIRED)
  set(variants ${target})
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/include AND (YMALLOC_BUILD_TESTS OR YMALLOC_BUILD_BENCH))
    list(APPEND variants ${target}_hooks)
  endif()
  foreach(variant IN LISTS variants)
    add_library(${variant} SHARED ${P_SOURCES})
    set_target_properties(${variant} PROPERTIES
      OUTPUT_NAME ${P_OUTPUT_NAME}
      VERSION 1
      SOVERSION 1
      C_VISIBILITY_PRESET hidden
      CXX_VISIBILITY_PRESET hidden
      VISIBILITY_INLINES_HIDDEN ON
      EXPORT_NAME ${P_OUTPUT_NAME})
    target_compile_options(${variant} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${YMALLOC_LIBRARY_OPTIONS}>)
    target_include_directories(${variant}
      PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/infra/ymalloc/platform>
             $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/include>)
    target_link_libraries(${variant} PRIVATE Threads::Threads ${P_LIBS})
    if(P_NODELETE)
      target_link_options(${variant} PRIVATE -Wl,-z,nodelete)
    endif()
  endforeach()
  ymalloc_export_only(${target} ${script})
  if(TARGET ${target}_hooks)
    set_target_properties(${target}_hooks PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/hooks)
    add_library(ymalloc::${P_OUTPUT_NAME} ALIAS ${target}_hooks)
    # whoever builds the hooks builds the installed library too
    add_dependencies(${target}_hooks ${target})
  else()
    add_library(ymalloc::${P_OUTPUT_NAME} ALIAS ${target})
  endif()
  set_property(GLOBAL APPEND PROPERTY YMALLOC_PLATFORM_TARGETS ${target})
endfunction()
