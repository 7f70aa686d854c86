# Builds the assembled browser application (${QUORVEL_WWW_DIR}, target www_dist) into the web
# application: a generated source holds every file's bytes (.incbin) and the path table.
set(www_embed_source ${CMAKE_BINARY_DIR}/www_embed/www_tree.cpp)
add_custom_command(
  OUTPUT ${www_embed_source}
  COMMAND ${CMAKE_COMMAND} -DWWW_DIR=${QUORVEL_WWW_DIR} -DOUTPUT=${www_embed_source}
          -P ${PROJECT_SOURCE_DIR}/cmake/embed_www.cmake
  DEPENDS ${CMAKE_BINARY_DIR}/www.stamp ${PROJECT_SOURCE_DIR}/cmake/embed_www.cmake
  COMMENT "Embedding the browser application")
target_sources(quorvel_admin PRIVATE ${www_embed_source})
