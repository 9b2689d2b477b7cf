# Writes the systemd units at install time rather than at configure time, so that
# `cmake --install --prefix P` puts them under P/lib/systemd and their ExecStart lines
# name the programs in P/bin. Expects VANTRY_UNIT_SOURCES (the folder of the .in files)
# and VANTRY_BINDIR_NAME (bin, relative to the prefix).
set(VANTRY_BINDIR "${CMAKE_INSTALL_PREFIX}/${VANTRY_BINDIR_NAME}")
set(names vantry.service vantry-filter.service)
set(kinds user system)
foreach(name kind IN ZIP_LISTS names kinds)
  set(target "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/lib/systemd/${kind}/${name}")
  message(STATUS "Installing: ${target}")
  configure_file("${VANTRY_UNIT_SOURCES}/${name}.in" "${target}" @ONLY)
  file(CHMOD "${target}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${target}")
endforeach()
