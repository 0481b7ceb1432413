# The desktop entry and the D-Bus service name the installed program by its
# path. The build writes them for the configured prefix; `cmake --install`
# with another prefix (--prefix) writes them straight under that prefix, so
# that an install never rewrites the build folder.

# Writes the two entries for the program at `program` (an absolute path).
function(lectoria_write_entries program desktop_file service_file)
    # Exec is quoted as Autostart::execArgument does; the characters that
    # need escapes have no place in an installation path. TryExec is a plain
    # string, the path itself.
    if(program MATCHES "[\"`$%\\\\\n]")
        message(FATAL_ERROR "Cannot name ${program} in a desktop entry")
    elseif(program MATCHES "[^A-Za-z0-9/._+-]")
        set(LECTORIA_EXEC "\"${program}\"")
    else()
        set(LECTORIA_EXEC "${program}")
    endif()
    set(LECTORIA_PROGRAM "${program}")
    configure_file("${LECTORIA_ENTRY_TEMPLATE_DIR}/com.lectoria.app.desktop.in" "${desktop_file}"
                   @ONLY)
    configure_file("${LECTORIA_ENTRY_TEMPLATE_DIR}/com.lectoria.app.service.in" "${service_file}"
                   @ONLY)
endfunction()

function(lectoria_absolute_install_dir dir prefix out)
    if(IS_ABSOLUTE "${dir}")
        set(${out} "${dir}" PARENT_SCOPE)
    else()
        set(${out} "${prefix}/${dir}" PARENT_SCOPE)
    endif()
endfunction()

# Run by `cmake --install`. In: LECTORIA_BINDIR, LECTORIA_DATADIR (as
# configured), LECTORIA_CONFIGURED_PREFIX, LECTORIA_BUILT_ENTRIES (the folder
# the build wrote them to).
function(lectoria_install_entries)
    lectoria_absolute_install_dir("${LECTORIA_DATADIR}" "${CMAKE_INSTALL_PREFIX}" datadir)
    set(applications "${datadir}/applications")
    set(services "${datadir}/dbus-1/services")
    if(CMAKE_INSTALL_PREFIX STREQUAL LECTORIA_CONFIGURED_PREFIX)
        file(INSTALL "${LECTORIA_BUILT_ENTRIES}/com.lectoria.app.desktop"
             DESTINATION "${applications}")
        file(INSTALL "${LECTORIA_BUILT_ENTRIES}/com.lectoria.app.service"
             DESTINATION "${services}")
    else()
        lectoria_absolute_install_dir("${LECTORIA_BINDIR}" "${CMAKE_INSTALL_PREFIX}" bindir)
        set(desktop_file "$ENV{DESTDIR}${applications}/com.lectoria.app.desktop")
        set(service_file "$ENV{DESTDIR}${services}/com.lectoria.app.service")
        message(STATUS "Installing: ${desktop_file}")
        message(STATUS "Installing: ${service_file}")
        lectoria_write_entries("${bindir}/lectoria" "${desktop_file}" "${service_file}")
        # What file(INSTALL) records.
        list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${desktop_file}" "${service_file}")
    endif()
    set(CMAKE_INSTALL_MANIFEST_FILES "${CMAKE_INSTALL_MANIFEST_FILES}" PARENT_SCOPE)
endfunction()
