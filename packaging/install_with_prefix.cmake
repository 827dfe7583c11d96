# Runs inside `cmake --install` and cpack: writes the files that name
# installed paths, for the prefix being installed to (CMAKE_INSTALL_PREFIX
# here is the install-time one; DESTDIR, when set, is a staging root).
#
# The units in the tree name the package's paths, /usr/bin/corvaned and
# /usr/share/doc/corvane, so that they can be read and checked as they are;
# another prefix replaces those two. /etc/corvane and /var/lib/corvane stay.
#
# Set by packaging/CMakeLists.txt: CORVANE_PACKAGING_DIR and the install
# directories CORVANE_BINDIR, CORVANE_LIBDIR, CORVANE_INCLUDEDIR,
# CORVANE_DOCDIR, CORVANE_UNITDIR (relative or absolute), CORVANE_VERSION,
# and the build's home domain, CORVANE_HOME_DOMAIN, which the units pass on
# unless the operator's options file sets another.

# Install scripts run under old policies, which would expand "@prefix@".
cmake_policy(PUSH)
cmake_policy(VERSION 3.25)

function(corvane_install_dir var dir)
  cmake_path(ABSOLUTE_PATH dir BASE_DIRECTORY "${CMAKE_INSTALL_PREFIX}"
             NORMALIZE OUTPUT_VARIABLE absolute)
  string(REGEX REPLACE "/$" "" absolute "${absolute}")
  set(${var} "${absolute}" PARENT_SCOPE)
endfunction()

corvane_install_dir(prefix "${CMAKE_INSTALL_PREFIX}")
if(prefix STREQUAL "")
  set(prefix "/")
endif()
corvane_install_dir(bindir "${CORVANE_BINDIR}")
corvane_install_dir(libdir "${CORVANE_LIBDIR}")
set(libdir_absolute "${libdir}")
corvane_install_dir(includedir "${CORVANE_INCLUDEDIR}")
corvane_install_dir(docdir "${CORVANE_DOCDIR}")
corvane_install_dir(unitdir "${CORVANE_UNITDIR}")

# Writes `text` to `path` under DESTDIR, as install() would report and
# record it (install_manifest.txt lists it).
function(corvane_install_text path text)
  set(dest "$ENV{DESTDIR}${path}")
  message(STATUS "Installing: ${dest}")
  file(WRITE "${dest}" "${text}")
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${dest}")
  set(CMAKE_INSTALL_MANIFEST_FILES "${CMAKE_INSTALL_MANIFEST_FILES}"
      PARENT_SCOPE)
endfunction()

foreach(unit corvaned.service corvaned@.service)
  file(READ "${CORVANE_PACKAGING_DIR}/${unit}" text)
  string(REPLACE "/usr/bin/corvaned" "${bindir}/corvaned" text "${text}")
  string(REPLACE "/usr/share/doc/corvane" "${docdir}" text "${text}")
  string(REPLACE "CORVANED_HOME_DOMAIN=example.com"
                 "CORVANED_HOME_DOMAIN=${CORVANE_HOME_DOMAIN}" text "${text}")
  corvane_install_text("${unitdir}/${unit}" "${text}")
endforeach()

# pkg-config files conventionally name their directories from ${prefix}.
file(READ "${CORVANE_PACKAGING_DIR}/trellum.pc.in" text)
foreach(dir libdir includedir)
  string(LENGTH "${prefix}/" length)
  string(SUBSTRING "${${dir}}/" 0 ${length} start)
  if(start STREQUAL "${prefix}/" AND NOT prefix STREQUAL "/")
    string(SUBSTRING "${${dir}}" ${length} -1 rest)
    set(${dir} "\${prefix}/${rest}")
  endif()
  string(REPLACE "@${dir}@" "${${dir}}" text "${text}")
endforeach()
string(REPLACE "@prefix@" "${prefix}" text "${text}")
string(REPLACE "@CORVANE_VERSION@" "${CORVANE_VERSION}" text "${text}")
corvane_install_text("${libdir_absolute}/pkgconfig/trellum.pc" "${text}")

cmake_policy(POP)
