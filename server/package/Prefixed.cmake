# Run by the install: writes SOURCE with the install's prefix in place of
# FROM (the text's own placeholder or default prefix) into a folder of the
# build for this prefix and destination, then installs it into DESTINATION
# (relative: under the prefix) as NAME, so that it is in the manifest like
# any other file.
#   SOURCE FROM NAME DESTINATION BUILD: set by the caller; PERMISSIONS too,
#   where the file's are not the usual ones.
if(NOT EXISTS "${SOURCE}")
  return()
endif()
file(READ "${SOURCE}" text)
string(REPLACE "${FROM}" "${CMAKE_INSTALL_PREFIX}" text "${text}")
string(MD5 made "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
set(made "${BUILD}/prefixed/${made}")
file(WRITE "${made}/${NAME}" "${text}")
if(NOT IS_ABSOLUTE "${DESTINATION}")
  set(DESTINATION "${CMAKE_INSTALL_PREFIX}/${DESTINATION}")
endif()
if(PERMISSIONS)
  file(INSTALL DESTINATION "${DESTINATION}" TYPE FILE PERMISSIONS ${PERMISSIONS} FILES "${made}/${NAME}")
else()
  file(INSTALL DESTINATION "${DESTINATION}" TYPE FILE FILES "${made}/${NAME}")
endif()
