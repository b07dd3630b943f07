# Embeds resources/ and web/ into the executable as byte arrays, and writes the build properties.
string(TIMESTAMP ORV_BUILD_TIME "%Y-%m-%dT%H:%M:%S")
execute_process(COMMAND date +%:z OUTPUT_VARIABLE ORV_TZ OUTPUT_STRIP_TRAILING_WHITESPACE)
set(gen ${CMAKE_BINARY_DIR}/generated)
file(MAKE_DIRECTORY ${gen})
file(WRITE ${gen}/bridge-build.properties "bridge.version=${ORV_APP_VERSION}\r\nbridge.buildTime=${ORV_BUILD_TIME}${ORV_TZ}\r\n")
file(WRITE ${gen}/AppVersion.hpp.in "#pragma once\nnamespace orv { inline constexpr const char* kAppVersion = \"${ORV_APP_VERSION}\"; }\n")
configure_file(${gen}/AppVersion.hpp.in ${gen}/AppVersion.hpp COPYONLY)

file(GLOB_RECURSE res_files CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/resources/* ${CMAKE_SOURCE_DIR}/web/*)
set(res_entries "")
set(res_names "")
foreach(f ${res_files} ${gen}/bridge-build.properties)
  if(f MATCHES "${CMAKE_SOURCE_DIR}/resources/")
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR}/resources ${f})
  elseif(f MATCHES "${CMAKE_SOURCE_DIR}/web/")
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${f})
  else()
    get_filename_component(rel ${f} NAME)
  endif()
  list(APPEND res_names ${rel})
endforeach()
set(ORV_RES_FILES ${res_files} ${gen}/bridge-build.properties)
string(REPLACE ";" "|" files_arg "${ORV_RES_FILES}")
string(REPLACE ";" "|" names_arg "${res_names}")
add_custom_command(OUTPUT ${gen}/EmbeddedData.cpp
  COMMAND ${CMAKE_COMMAND} -DOUT=${gen}/EmbeddedData.cpp "-DFILES=${files_arg}" "-DNAMES=${names_arg}"
          -P ${CMAKE_SOURCE_DIR}/cmake/GenerateEmbedded.cmake
  DEPENDS ${ORV_RES_FILES} ${CMAKE_SOURCE_DIR}/cmake/GenerateEmbedded.cmake
  VERBATIM)
add_library(orv_resources STATIC ${gen}/EmbeddedData.cpp)
target_include_directories(orv_resources PUBLIC ${CMAKE_SOURCE_DIR}/src ${gen})
