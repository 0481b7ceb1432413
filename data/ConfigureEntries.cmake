# Run by `cmake --install`: writes the desktop entry and the D-Bus service
# with the path of the installed program under the prefix chosen now
# (--prefix), without DESTDIR, and installs them.
# In: LECTORIA_BINDIR, LECTORIA_DATADIR, LECTORIA_TEMPLATE_DIR, LECTORIA_OUTPUT_DIR.
set(bindir "${LECTORIA_BINDIR}")
if(NOT IS_ABSOLUTE "${bindir}")
    set(bindir "${CMAKE_INSTALL_PREFIX}/${bindir}")
endif()
set(datadir "${LECTORIA_DATADIR}")
if(NOT IS_ABSOLUTE "${datadir}")
    set(datadir "${CMAKE_INSTALL_PREFIX}/${datadir}")
endif()
set(program "${bindir}/lectoria")
# Quoted as Autostart::execArgument does; the characters that need escapes
# have no place in an installation path.
if(program MATCHES "[\"`$%\\\\\n]")
    message(FATAL_ERROR "Cannot name ${program} in a desktop entry")
elseif(program MATCHES "[^A-Za-z0-9/._+-]")
    set(LECTORIA_EXEC "\"${program}\"")
else()
    set(LECTORIA_EXEC "${program}")
endif()

configure_file("${LECTORIA_TEMPLATE_DIR}/com.lectoria.app.desktop.in"
               "${LECTORIA_OUTPUT_DIR}/com.lectoria.app.desktop" @ONLY)
configure_file("${LECTORIA_TEMPLATE_DIR}/com.lectoria.app.service.in"
               "${LECTORIA_OUTPUT_DIR}/com.lectoria.app.service" @ONLY)
file(INSTALL "${LECTORIA_OUTPUT_DIR}/com.lectoria.app.desktop"
     DESTINATION "${datadir}/applications")
file(INSTALL "${LECTORIA_OUTPUT_DIR}/com.lectoria.app.service"
     DESTINATION "${datadir}/dbus-1/services")
