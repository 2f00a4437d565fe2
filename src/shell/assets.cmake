# The interface is written in TypeScript with Preact and bundled by esbuild: a single native
# binary from a pinned npm package, so the bundle builds in well under a second with no
# configuration server, plug-in tree or install step. Its output folder in the build tree is
# packed into asset_tables.cpp by the host tool asset_gen, together with the scripts' policy hashes.
add_subdirectory("${PROJECT_SOURCE_DIR}/tools/asset_gen" "${PROJECT_BINARY_DIR}/tools/asset_gen")

set(vl_frontend "${PROJECT_SOURCE_DIR}/frontend")
find_program(VL_NODE node REQUIRED)
if(NOT EXISTS "${vl_frontend}/node_modules/esbuild/package.json")
  message(FATAL_ERROR "The interface's node packages are missing; run scripts/bootstrap "
                      "(or: cd frontend && npm ci --ignore-scripts)")
endif()

file(GLOB_RECURSE vl_frontend_sources CONFIGURE_DEPENDS
     "${vl_frontend}/src/*" "${vl_frontend}/public/*")
set(vl_frontend_out "${PROJECT_BINARY_DIR}/frontend")
set(vl_frontend_stamp "${PROJECT_BINARY_DIR}/frontend.stamp")
add_custom_command(
  OUTPUT "${vl_frontend_stamp}"
  COMMAND "${VL_NODE}" "${vl_frontend}/build.mjs" "${vl_frontend_out}"
  COMMAND "${CMAKE_COMMAND}" -E touch "${vl_frontend_stamp}"
  DEPENDS ${vl_frontend_sources} "${vl_frontend}/build.mjs" "${vl_frontend}/package-lock.json"
          "${vl_frontend}/tsconfig.json"
  WORKING_DIRECTORY "${vl_frontend}"
  COMMENT "Bundling the interface"
  VERBATIM)

set(vl_asset_tables "${CMAKE_CURRENT_BINARY_DIR}/asset_tables.cpp")
add_custom_command(
  OUTPUT "${vl_asset_tables}"
  COMMAND asset_gen "${vl_frontend_out}" "${vl_asset_tables}"
  DEPENDS asset_gen "${vl_frontend_stamp}"
  COMMENT "Packing the interface assets"
  VERBATIM)
# Made again with every change of the interface: compiled on its own, outside the batches.
set_source_files_properties("${vl_asset_tables}" PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
target_sources(vantiro_shell PRIVATE "${vl_asset_tables}")
target_link_libraries(vantiro_shell PRIVATE vantiro_config PkgConfig::BROTLI)

