/*
 * Watches one folder through a non-blocking inotify descriptor that the constructor opens and the
 * destructor closes. names() drains the queued events and appends their file names to a list that
 * keeps growing across calls. If inotify cannot be opened, nothing is watched and the list stays
 * empty.
 */
#pragma once

#include <QFile>
#include <QString>
#include <QStringList>

#include <sys/inotify.h>
#include <unistd.h>

// The names of the files in one folder that met the inotify events of
// `mask` (IN_OPEN, IN_MOVED_TO, …) since the watch began, in order.
class FolderEvents {
public:
    FolderEvents(const QString& folder, uint32_t mask)
        : m_fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        if (m_fd >= 0) {
            inotify_add_watch(m_fd, QFile::encodeName(folder).constData(), mask);
        }
    }
    ~FolderEvents() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    FolderEvents(const FolderEvents&) = delete;
    FolderEvents& operator=(const FolderEvents&) = delete;

    const QStringList& names() {
        alignas(inotify_event) char buffer[4096];
        ssize_t length = 0;
        // The loop ends once the queue is empty, because the non-blocking read then fails instead
        // of waiting.
        while ((length = ::read(m_fd, buffer, sizeof buffer)) > 0) {
            for (ssize_t at = 0; at < length;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if (event->len > 0) {
                    m_names << QFile::decodeName(event->name);
                }
                // Each record is its header followed by len bytes of padded name, so a record with
                // a 16-byte name field moves the offset by sizeof(inotify_event) + 16.
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        return m_names;
    }

private:
    int m_fd;
    QStringList m_names;
};
