# The embedded-asset interface and its serving rules (included from framework/CMakeLists.txt).
add_library(framework_assets STATIC ${CMAKE_CURRENT_LIST_DIR}/src/assets.cpp)
target_include_directories(framework_assets PUBLIC ${CMAKE_CURRENT_LIST_DIR}/include)
target_link_libraries(framework_assets PUBLIC trace fmt::fmt)
