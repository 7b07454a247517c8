# Read by cpack before it packages: a package needs a maintainer.
if(CPACK_GENERATOR STREQUAL "DEB" AND NOT CPACK_PACKAGE_CONTACT MATCHES "^[^<>]+ <[^<>@ ]+@[^<>@ ]+>$")
  message(FATAL_ERROR "The package has no maintainer \"Name <address>\" (it has \"${CPACK_PACKAGE_CONTACT}\"): "
    "configure with -DINPUTRELAY_MAINTAINER=\"Name <address>\", or set DEBFULLNAME and DEBEMAIL")
endif()
