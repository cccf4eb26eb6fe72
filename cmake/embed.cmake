# Compiles web/ui/* into the executable as byte arrays with a lookup table.
set(THREADLE_UI_DIR ${CMAKE_CURRENT_SOURCE_DIR}/src/web/ui)
file(GLOB THREADLE_UI_FILES CONFIGURE_DEPENDS ${THREADLE_UI_DIR}/*)
set(THREADLE_UI_CPP ${CMAKE_CURRENT_BINARY_DIR}/ui_embedded.cpp)
add_custom_command(
  OUTPUT ${THREADLE_UI_CPP}
  COMMAND ${CMAKE_COMMAND} -DOUT=${THREADLE_UI_CPP} -DDIR=${THREADLE_UI_DIR} -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/embed_run.cmake
  DEPENDS ${THREADLE_UI_FILES} ${CMAKE_CURRENT_SOURCE_DIR}/cmake/embed_run.cmake
  VERBATIM)
