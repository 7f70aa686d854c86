# The browser application is assembled into ${QUORVEL_WWW_DIR} by scripts/build-www.sh
# (npm packages, generated style sheet); the web module embeds that tree.
set(QUORVEL_WWW_DIR ${CMAKE_BINARY_DIR}/www)
file(GLOB_RECURSE www_sources CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/www/*
  ${PROJECT_SOURCE_DIR}/package.json ${PROJECT_SOURCE_DIR}/package-lock.json)
list(FILTER www_sources EXCLUDE REGEX "/node_modules/")
if(QUORVEL_WWW)
  set(www_mode full)
else()
  set(www_mode copy)
endif()
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/www.stamp
  COMMAND ${PROJECT_SOURCE_DIR}/scripts/build-www.sh ${QUORVEL_WWW_DIR} ${www_mode}
  COMMAND ${CMAKE_COMMAND} -E touch ${CMAKE_BINARY_DIR}/www.stamp
  DEPENDS ${www_sources} ${PROJECT_SOURCE_DIR}/scripts/build-www.sh
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
  COMMENT "Assembling the browser application")
add_custom_target(www_dist DEPENDS ${CMAKE_BINARY_DIR}/www.stamp)
