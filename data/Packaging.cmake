# `cpack -G DEB` from a build made by scripts/package: a package that gives a
# working Lectoria on a fresh Debian 12. The shared libraries' packages are
# computed (dpkg-shlibdeps); what the program loads only at run time is named.
set(LECTORIA_PACKAGE_MAINTAINER "Lectoria developers <developers@lectoria.com>"
    CACHE STRING "The Debian package's Maintainer: a name and a mail address")
if(NOT LECTORIA_PACKAGE_MAINTAINER MATCHES "^[^<>@]+ <[^<>@ ]+@[^<>@ ]+\\.[^<>@ .]+>$"
   OR LECTORIA_PACKAGE_MAINTAINER MATCHES "(@localhost|\\.localdomain|\\.localnet)>$")
    message(FATAL_ERROR "LECTORIA_PACKAGE_MAINTAINER is not \"Name <address>\" with an address "
                        "others can write to: ${LECTORIA_PACKAGE_MAINTAINER}")
endif()

set(CPACK_PACKAGE_NAME lectoria)
set(CPACK_PACKAGE_VENDOR "Lectoria")
set(CPACK_PACKAGE_CONTACT "${LECTORIA_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "read selected text aloud with natural voices")
# Wrapped as the control file shows it; an empty line separates paragraphs.
set(CPACK_PACKAGE_DESCRIPTION
    "Lectoria is a desktop application that reads text aloud with cloud voices.
Select text in any application, press a keyboard shortcut, and Lectoria
speaks it in a small floating player with speed, skip and download
controls.

Around reading aloud, it speaks summaries of the selected text, writes
podcasts from it, keeps a library of saved clips and podcasts, answers
spoken questions about what is playing and keeps usage statistics.

Speech, summaries and titles come from OpenAI's API or an OpenAI-compatible
server, which needs a key of your own. Lectoria runs on X11 desktops.")
# The desktop entry and the D-Bus service name the program by its path
# under the install prefix: the package is staged through DESTDIR with the
# prefix it will have, /usr (also the prefix scripts/package configures).
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# What it needs to start and speak: GStreamer's elements (playbin,
# scaletempo; MP3 is decoded by plugins-good's mpg123; the microphone is
# plugins-good's pulsesrc, converted by plugins-base) and the TLS back end
# Qt's network plug-in opens.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "gstreamer1.0-plugins-base, gstreamer1.0-plugins-good, libssl3")
# The speech model of spoken questions (which say what to install when it
# is missing) and the AAC decoder of the voice previews.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
    "pocketsphinx-en-us, gstreamer1.0-libav, fonts-dejavu-core, dbus-user-session")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "libsecret-tools")
include(CPack)
