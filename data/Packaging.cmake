# `cpack -G DEB` from a Release build: a package that gives a working
# Lectoria on a fresh Debian 12. The shared libraries' packages are computed
# (dpkg-shlibdeps); what the program loads only at run time is named.
set(CPACK_PACKAGE_NAME lectoria)
set(CPACK_PACKAGE_VENDOR "Lectoria")
set(CPACK_PACKAGE_CONTACT "Lectoria developers <lectoria@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Reads selected text aloud with natural voices")
set(CPACK_PACKAGE_DESCRIPTION
    "Select text in any application, press a shortcut, and Lectoria speaks it in a small floating player, with summaries, podcasts, a library of saved clips and spoken questions.")
# The desktop entry and the D-Bus service name the program by its path
# under the install prefix: the package is staged through DESTDIR with the
# prefix it will have, /usr.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# GStreamer's elements (playbin, scaletempo, MP3 and AAC decoders), the TLS
# back end Qt's network plug-in opens, the speech model of spoken questions.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "gstreamer1.0-plugins-base, gstreamer1.0-plugins-good, gstreamer1.0-libav, libssl3, pocketsphinx-en-us")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-dejavu-core, dbus-user-session")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "libsecret-tools")
include(CPack)
