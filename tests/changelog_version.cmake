# SPDX-License-Identifier: MIT
# cmake -DVERSION=x.y.z -DCHANGELOG=path -P changelog_version.cmake
# Fails unless the newest release in the changelog is the project's version,
# so that a version raised in CMakeLists.txt comes with its changelog entry.
file(STRINGS "${CHANGELOG}" headings REGEX "^## ")
list(GET headings 0 newest)
string(REGEX REPLACE "^## ([^ ]+).*" "\\1" newest "${newest}")
if(NOT newest STREQUAL VERSION)
  message(FATAL_ERROR "CHANGELOG.md's newest release is ${newest}, the project's version ${VERSION}")
endif()
