# The logging set-up that the start-up runs first: filter, line formatter and GLib bridge.
add_library(app_utilities_telemetry STATIC ${CMAKE_CURRENT_LIST_DIR}/src/telemetry/telemetry.cpp)
target_include_directories(app_utilities_telemetry PUBLIC ${CMAKE_CURRENT_LIST_DIR}/src)
target_link_libraries(app_utilities_telemetry PUBLIC trace PRIVATE PkgConfig::GTK)
