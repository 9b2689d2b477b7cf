# The dashboard served by `vantry run`: its sources join the command's library, and its
# page (with Debian's Chart.js) is carried inside the program as string constants.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
set(VANTRY_CHART_JS /usr/share/javascript/chart.js/chart.min.js CACHE FILEPATH "Chart.js (Debian's libjs-chart.js)")
if(NOT EXISTS ${VANTRY_CHART_JS})
  message(FATAL_ERROR "Chart.js is missing at ${VANTRY_CHART_JS}: install libjs-chart.js")
endif()
set(dashboard_dir ${CMAKE_CURRENT_LIST_DIR})
file(GLOB dashboard_sources CONFIGURE_DEPENDS ${dashboard_dir}/*.cpp)
target_sources(VantryTools PRIVATE ${dashboard_sources})
target_link_libraries(VantryTools PUBLIC PkgConfig::HTTPLIB)

set(page ${dashboard_dir}/page)
set(assets_header ${CMAKE_CURRENT_BINARY_DIR}/generated/dashboard/DashboardAssets.hpp)
set(asset_files ${page}/index.html ${page}/app.js ${page}/app.css ${VANTRY_CHART_JS})
list(JOIN asset_files "|" asset_inputs)
add_custom_command(OUTPUT ${assets_header}
  COMMAND ${CMAKE_COMMAND} "-DNAMES=kDashboardIndexHtml|kDashboardAppJs|kDashboardAppCss|kDashboardChartJs"
          "-DINPUTS=${asset_inputs}" -DOUTPUT=${assets_header} -P ${dashboard_dir}/EmbedText.cmake
  DEPENDS ${asset_files} ${dashboard_dir}/EmbedText.cmake
  COMMENT "Embedding the dashboard page" VERBATIM)
add_custom_target(vantry_dashboard_assets DEPENDS ${assets_header})
add_dependencies(VantryTools vantry_dashboard_assets)
target_include_directories(VantryTools PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/generated)
