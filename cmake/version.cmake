# The versions that a build carries.
#
# VK_PACKAGE_VERSION, e.g. 0.95-3: the project's version and the Debian revision of its
# package, both from the entry at the top of packaging/debian/changelog.in, so that a new
# package revision is one changelog entry. -version prints it, the metrics name it, and the
# package is built with it.
#
# The target `revision` writes revision/vk_revision.h in the build tree at every build: the
# source revision (see cmake/revision.cmake), so that two builds of one package version can be
# told apart.

file(STRINGS packaging/debian/changelog.in VK_CHANGELOG_HEAD LIMIT_COUNT 1)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS packaging/debian/changelog.in)
if(NOT VK_CHANGELOG_HEAD MATCHES "^vornakell \\(${PROJECT_VERSION}-([0-9]+)\\) ")
  message(FATAL_ERROR "packaging/debian/changelog.in begins with '${VK_CHANGELOG_HEAD}': "
                      "add an entry for ${PROJECT_VERSION}-<revision> at the top")
endif()
set(VK_DEB_RELEASE ${CMAKE_MATCH_1})
set(VK_PACKAGE_VERSION ${PROJECT_VERSION}-${VK_DEB_RELEASE})

set(VK_REVISION_DIR ${CMAKE_BINARY_DIR}/revision)
add_custom_target(revision
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${CMAKE_SOURCE_DIR}
          -DOUTPUT=${VK_REVISION_DIR}/vk_revision.h -P ${CMAKE_SOURCE_DIR}/cmake/revision.cmake
  BYPRODUCTS ${VK_REVISION_DIR}/vk_revision.h
  VERBATIM)
