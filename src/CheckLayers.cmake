# Fails the build when a source includes a layer it must not
# (ARCHITECTURE.md, "Layers"):
# - below the UI (core/, models/, platform/, services/): no Qt Widgets header,
#   nothing of ui/ or app/;
# - outside platform/ and app/: nothing of platform/linux/, which the other
#   layers reach through the interfaces in platform/.
# It also fails on a key of Lectoria.conf written as a literal
# ("defaultSpeed") outside its one owner: Preferences for the user's
# preferences, the store itself for a store's own data (store_keys below).
# Run by the build with -DSOURCE_DIR=… -DQT_INCLUDE_DIRS=… -DSTAMP=….
cmake_minimum_required(VERSION 3.25)

foreach(dir IN LISTS QT_INCLUDE_DIRS)
    if(dir MATCHES "/QtWidgets$")
        set(widgets_dir "${dir}")
    elseif(dir MATCHES "/Qt(Gui|Core)$")
        list(APPEND other_dirs "${dir}")
    endif()
endforeach()
if(NOT widgets_dir)
    message(FATAL_ERROR "Qt Widgets' headers were not found in: ${QT_INCLUDE_DIRS}")
endif()
# Every header Qt Widgets has that Qt Gui and Qt Core do not (a few
# lower-case ones forward to Gui since Qt 6).
file(GLOB widget_headers RELATIVE "${widgets_dir}" "${widgets_dir}/*")
foreach(dir IN LISTS other_dirs)
    file(GLOB shared RELATIVE "${dir}" "${dir}/*")
    list(REMOVE_ITEM widget_headers ${shared})
endforeach()

set(problems "")
# The keys Preferences names: `const QString nameKey = QStringLiteral("name");`.
set(preferences "platform/Preferences.cpp")
file(STRINGS "${SOURCE_DIR}/${preferences}" key_lines REGEX "Key = QStringLiteral\\(\"")
set(keys "")
foreach(line IN LISTS key_lines)
    string(REGEX MATCH "QStringLiteral\\(\"([^\"]+)\"\\)" _ "${line}")
    list(APPEND keys "${CMAKE_MATCH_1}")
endforeach()
if(NOT keys)
    message(FATAL_ERROR "No keys found in src/${preferences}")
endif()
foreach(key IN LISTS keys)
    list(APPEND key_owners "${preferences}")
endforeach()
# A store's own data (records, queues, counters), each key with the header of
# the store that keeps it.
set(store_keys
    usageStats services/usage/UsageTracker.h
    voiceUsageRecords services/usage/VoiceUsageTracker.h
    monthlyUsageStats services/usage/UsageTrackingService.h
    ttsUsageLogs services/usage/UsageTrackingService.h
    pendingTTSUsageLogs services/usage/UsageTrackingService.h
    syncEngine_highPriorityQueue services/account/SupabaseSyncEngine.h
    syncEngine_mediumPriorityQueue services/account/SupabaseSyncEngine.h
    syncEngine_lowPriorityQueue services/account/SupabaseSyncEngine.h
    syncEngine_statistics services/account/SupabaseSyncEngine.h
    syncEngine_plainInsertEndpoint services/account/SupabaseSyncEngine.h
    analyticsSessionHistory services/account/AnalyticsService.h
    analyticsUserActivity services/account/AnalyticsService.h
    analyticsInstallDate services/account/AnalyticsService.h)
while(store_keys)
    list(POP_FRONT store_keys key owner)
    file(READ "${SOURCE_DIR}/${owner}" text)
    string(FIND "${text}" "\"${key}\"" at)
    if(at EQUAL -1)
        message(FATAL_ERROR "src/CheckLayers.cmake: src/${owner} no longer names \"${key}\"")
    endif()
    list(APPEND keys "${key}")
    list(APPEND key_owners "${owner}")
endwhile()

file(GLOB_RECURSE sources RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/*.h" "${SOURCE_DIR}/*.cpp")
foreach(source IN LISTS sources)
    string(REGEX MATCH "^[^/]+" layer "${source}")
    file(STRINGS "${SOURCE_DIR}/${source}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
    foreach(line IN LISTS lines)
        string(REGEX MATCH "[<\"]([^>\"]+)[>\"]" _ "${line}")
        set(header "${CMAKE_MATCH_1}")
        set(wrong FALSE)
        if(layer MATCHES "^(core|models|platform|services)$")
            if(header MATCHES "^(QtWidgets/|ui/|app/)" OR header IN_LIST widget_headers)
                set(wrong TRUE)
            endif()
        endif()
        if(NOT layer MATCHES "^(platform|app)$" AND header MATCHES "^platform/linux/")
            set(wrong TRUE)
        endif()
        if(wrong)
            string(STRIP "${line}" line)
            string(APPEND problems "\n  src/${source}: ${line}")
        endif()
    endforeach()
    # The owner is a class: its header and its source.
    string(REGEX REPLACE "\\.(h|cpp)$" "" unit "${source}")
    file(READ "${SOURCE_DIR}/${source}" text)
    foreach(key owner IN ZIP_LISTS keys key_owners)
        string(REGEX REPLACE "\\.(h|cpp)$" "" owner_unit "${owner}")
        if(NOT unit STREQUAL owner_unit)
            string(FIND "${text}" "\"${key}\"" at)
            if(at GREATER -1)
                string(APPEND problems "\n  src/${source}: the key \"${key}\" outside ${owner_unit}")
            endif()
        endif()
    endforeach()
endforeach()

if(problems)
    message(FATAL_ERROR "Includes that cross the layers, or settings keys outside their owner "
                        "(see ARCHITECTURE.md):${problems}")
endif()
file(TOUCH "${STAMP}")
