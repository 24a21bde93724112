# Shared build rules for the library and the platform stand-ins.

# Flags every shipped library is built with: no exceptions, no RTTI, only the interface exported.
set(YMALLOC_LIBRARY_OPTIONS -fno-exceptions -fno-rtti -Wall -Wextra -Wshadow)

# ymalloc_add_platform_library(<target> OUTPUT_NAME <name> SOURCES <files...> [LIBS <targets...>]
#                              [NODELETE])
# One platform stand-in: its own versioned shared library, the platform headers as its public
# include directory, include/ beside its CMakeLists as the directory of its test hooks. NODELETE
# keeps it loaded once loaded (-z nodelete), for a stand-in whose code a thread-exit destructor or a
# fork handler can still reach after the program has called dlclose.
function(ymalloc_add_platform_library target)
  cmake_parse_arguments(P "NODELETE" "OUTPUT_NAME" "SOURCES;LIBS" ${ARGN})
  add_library(${target} SHARED ${P_SOURCES})
  add_library(ymalloc::${P_OUTPUT_NAME} ALIAS ${target})
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME ${P_OUTPUT_NAME}
    VERSION ${PROJECT_VERSION}
    SOVERSION ${PROJECT_VERSION_MAJOR}
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    EXPORT_NAME ${P_OUTPUT_NAME})
  target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${YMALLOC_LIBRARY_OPTIONS}>)
  target_include_directories(${target}
    PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/infra/ymalloc/platform>
           $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/include>)
  find_package(Threads REQUIRED)
  target_link_libraries(${target} PRIVATE Threads::Threads ${P_LIBS})
  if(P_NODELETE)
    target_link_options(${target} PRIVATE -Wl,-z,nodelete)
  endif()
  set_property(GLOBAL APPEND PROPERTY YMALLOC_PLATFORM_TARGETS ${target})
endfunction()
