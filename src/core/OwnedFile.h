#pragma once

#include <QUrl>

#include <memory>

// A file of ours that goes once nobody holds it any more: the run that made
// it, the player that plays it, a question that will go back to it. Each
// holder keeps the shared pointer; the last one to let go removes the file,
// on a worker.
class OwnedFile {
public:
    static std::shared_ptr<const OwnedFile> adopt(const QUrl& file);
    ~OwnedFile();
    OwnedFile(const OwnedFile&) = delete;
    OwnedFile& operator=(const OwnedFile&) = delete;

    const QUrl& url() const { return m_url; }

private:
    explicit OwnedFile(QUrl url)
        : m_url(std::move(url)) {}

    QUrl m_url;
};
