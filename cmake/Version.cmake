# The one version of both deliverables, read from VERSION at the top of the
# tree: `version` (four numbers) and `date` (YYYY-MM-DD, the release date
# that the driver package's DriverVer carries). Everything that shows a
# version takes it from the variables and the header made here:
#   TARVOLIN_VERSION          1.0.1.5
#   TARVOLIN_VERSION_COMMAS   1,0,1,5      (binary version of the .rc files)
#   TARVOLIN_DRIVER_DATE      12/16/2026   (INF DriverVer date, MM/DD/YYYY)
#   ${PROJECT_BINARY_DIR}/generated/tarvolin_version.h for the .rc files
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/VERSION)
file(STRINGS ${PROJECT_SOURCE_DIR}/VERSION version_lines REGEX "^[a-z]+=")
foreach(line ${version_lines})
  if(line MATCHES "^version=([0-9]+)\\.([0-9]+)\\.([0-9]+)\\.([0-9]+)$")
    set(TARVOLIN_VERSION_PARTS ${CMAKE_MATCH_1} ${CMAKE_MATCH_2} ${CMAKE_MATCH_3} ${CMAKE_MATCH_4})
  elseif(line MATCHES "^date=([0-9][0-9][0-9][0-9])-([0-9][0-9])-([0-9][0-9])$")
    set(TARVOLIN_DRIVER_DATE "${CMAKE_MATCH_2}/${CMAKE_MATCH_3}/${CMAKE_MATCH_1}")
  endif()
endforeach()
if(NOT TARVOLIN_VERSION_PARTS OR NOT TARVOLIN_DRIVER_DATE)
  message(FATAL_ERROR "VERSION must hold a line version=A.B.C.D and a line date=YYYY-MM-DD")
endif()
list(JOIN TARVOLIN_VERSION_PARTS "." TARVOLIN_VERSION)
list(JOIN TARVOLIN_VERSION_PARTS "," TARVOLIN_VERSION_COMMAS)
# The runner's version resource writes its texts with a blank after each comma.
list(JOIN TARVOLIN_VERSION_PARTS ", " TARVOLIN_VERSION_COMMA_TEXT)
configure_file(${CMAKE_CURRENT_LIST_DIR}/tarvolin_version.h.in
  ${PROJECT_BINARY_DIR}/generated/tarvolin_version.h @ONLY)
set(TARVOLIN_VERSION_HEADER ${PROJECT_BINARY_DIR}/generated/tarvolin_version.h)
