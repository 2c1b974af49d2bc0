# Third-party libraries. Static archives are preferred where Debian ships them:
# kiv is started on every agent turn and dynamic loading dominates its start time.
find_package(PkgConfig REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)
find_package(tomlplusplus QUIET)
find_package(Threads REQUIRED)
find_package(GTest QUIET)
find_package(benchmark QUIET)

function(kiv_static_lib target)
  # kiv_static_lib(<imported target> <archive names...> [DEPS <libs...>])
  cmake_parse_arguments(A "" "" "NAMES;DEPS" ${ARGN})
  find_library(_path NAMES ${A_NAMES} NO_CACHE)
  if(NOT _path)
    message(FATAL_ERROR "library ${target} not found (${A_NAMES})")
  endif()
  add_library(${target} UNKNOWN IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES IMPORTED_LOCATION ${_path})
  if(A_DEPS)
    set_target_properties(${target} PROPERTIES INTERFACE_LINK_LIBRARIES "${A_DEPS}")
  endif()
endfunction()

kiv_static_lib(kiv::sqlite3 NAMES libsqlite3.a sqlite3 DEPS "m;dl;Threads::Threads")
kiv_static_lib(kiv::sodium NAMES libsodium.a sodium)
# ICU's common library, which holds the character properties and case
# mappings kiv uses. Its 30 MB data archive is not linked: an empty data
# package of ours, listed after the library, answers the data loader's one
# reference to it (src/base/icudata.c).
add_library(kiv_icudata STATIC ${PROJECT_SOURCE_DIR}/src/base/icudata.c)
kiv_static_lib(kiv::icuuc NAMES libicuuc.a icuuc DEPS "kiv_icudata;${CMAKE_DL_LIBS};Threads::Threads")
