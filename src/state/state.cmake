# The install-state store: state folder and atomic persistence, operation journal with its
# start-up recovery, installer-migration table (included from src/CMakeLists.txt).
add_library(hub_state STATIC
  ${CMAKE_CURRENT_LIST_DIR}/persistence.cpp
  ${CMAKE_CURRENT_LIST_DIR}/journal.cpp
  ${CMAKE_CURRENT_LIST_DIR}/journal_services.cpp
  ${CMAKE_CURRENT_LIST_DIR}/migration.cpp)
target_include_directories(hub_state PUBLIC ${CMAKE_CURRENT_LIST_DIR}/..)
target_link_libraries(hub_state PUBLIC
  hub_state_schema hub_manifest_model strict_json host trace framework_runtime fmt::fmt)

# Start-up recovery looks applications up in the catalogue and detects their bundles. Both
# libraries are linked, and the real lookups compiled in, whenever the build defines them;
# generator expressions make this independent of the order in which the targets are defined.
set(_hub_state_platform_recovery "$<AND:$<TARGET_EXISTS:hub_manifest>,$<TARGET_EXISTS:hub_detection>>")
target_link_libraries(hub_state PRIVATE
  "$<${_hub_state_platform_recovery}:hub_manifest>"
  "$<${_hub_state_platform_recovery}:hub_detection>")
target_compile_definitions(hub_state PRIVATE "HUB_STATE_PLATFORM_RECOVERY=${_hub_state_platform_recovery}")
unset(_hub_state_platform_recovery)
