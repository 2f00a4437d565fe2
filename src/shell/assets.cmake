# The interface in frontend/ is packed into asset_tables.cpp by the host tool asset_gen.
add_subdirectory("${PROJECT_SOURCE_DIR}/tools/asset_gen" "${PROJECT_BINARY_DIR}/tools/asset_gen")

file(GLOB_RECURSE vl_frontend_files CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/frontend/*")
set(vl_asset_tables "${CMAKE_CURRENT_BINARY_DIR}/asset_tables.cpp")
add_custom_command(
  OUTPUT "${vl_asset_tables}"
  COMMAND asset_gen "${PROJECT_SOURCE_DIR}/frontend" "${vl_asset_tables}"
  DEPENDS asset_gen ${vl_frontend_files}
  COMMENT "Packing the interface assets"
  VERBATIM)
target_sources(vantiro_shell PRIVATE "${vl_asset_tables}")
target_link_libraries(vantiro_shell PRIVATE vantiro_config PkgConfig::BROTLI)
