# The page compiled into the executable (included from src/CMakeLists.txt).
#
# At build time embed_assets turns ${HUB_PAGE_DIST} (the output of `npm run build` in
# web/) and the 32x32 icon into one generated source, which is compiled here together with
# the table class that serves it. Any change below the page folder regenerates the source.

if(NOT IS_DIRECTORY "${HUB_PAGE_DIST}" OR NOT EXISTS "${HUB_PAGE_DIST}/index.html")
  message(FATAL_ERROR
    "The built page is missing (${HUB_PAGE_DIST}/index.html does not exist): "
    "run `npm ci && npm run build` in web/ first")
endif()

cmake_path(SET hub_page_icon NORMALIZE "${CMAKE_CURRENT_LIST_DIR}/../../icons/32x32.png")
file(GLOB_RECURSE hub_page_dist_files CONFIGURE_DEPENDS "${HUB_PAGE_DIST}/*")
# The list of page files, rewritten only when it changes: a removed file must regenerate
# the source too, although no remaining file is newer than it.
list(JOIN hub_page_dist_files "\n" hub_page_listing)
set(hub_page_listing_file "${CMAKE_CURRENT_BINARY_DIR}/generated/page_dist_files.txt")
file(CONFIGURE OUTPUT "${hub_page_listing_file}" CONTENT "${hub_page_listing}\n" @ONLY)
set(hub_page_generated "${CMAKE_CURRENT_BINARY_DIR}/generated/page_assets_data.cpp")

add_custom_command(
  OUTPUT "${hub_page_generated}"
  COMMAND embed_assets "${HUB_PAGE_DIST}" "${hub_page_icon}" "${hub_page_generated}"
          tervalune_solmere_hub::context::generated
  DEPENDS embed_assets ${hub_page_dist_files} "${hub_page_listing_file}" "${hub_page_icon}"
  COMMENT "Embedding the page from ${HUB_PAGE_DIST}"
  VERBATIM)

add_library(hub_page_assets STATIC
  "${CMAKE_CURRENT_LIST_DIR}/page_assets.cpp"
  "${hub_page_generated}")
# The page's bytes are written as long string literals.
set_source_files_properties("${hub_page_generated}" PROPERTIES COMPILE_OPTIONS "-Wno-overlength-strings")
cmake_path(GET CMAKE_CURRENT_LIST_DIR PARENT_PATH hub_page_assets_include)
target_include_directories(hub_page_assets PUBLIC "${hub_page_assets_include}")
target_link_libraries(hub_page_assets
  PUBLIC framework_assets embed_runtime
  PRIVATE PkgConfig::BROTLI)
