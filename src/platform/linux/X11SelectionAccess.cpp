#include "platform/SelectionAccess.h"

#include "platform/linux/X11Desktop.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QObject>

namespace {

std::optional<QString> textOf(QClipboard::Mode mode) {
    const QMimeData* data = QGuiApplication::clipboard()->mimeData(mode);
    if (!data || !data->hasText()) {
        return std::nullopt;
    }
    return data->text();
}

class X11SelectionAccess : public SelectionAccess {
public:
    X11SelectionAccess() {
        // Qt follows the clipboard's owner changes (XFixes) and reports each.
        m_connection = QObject::connect(QGuiApplication::clipboard(), &QClipboard::changed,
                                        [this](QClipboard::Mode mode) {
                                            if (mode == QClipboard::Clipboard) {
                                                ++m_changeCount;
                                            }
                                        });
    }
    ~X11SelectionAccess() override { QObject::disconnect(m_connection); }

    bool isTrusted() const override { return X11Desktop::isAvailable() && X11Desktop::hasXTest(); }

    std::optional<QString> selectedText() const override {
        return X11Desktop::isAvailable() ? textOf(QClipboard::Selection) : std::nullopt;
    }

    std::optional<QString> clipboardText() const override { return textOf(QClipboard::Clipboard); }

    quint64 clipboardChangeCount() const override { return m_changeCount; }

    void setClipboardText(const QString& text) override {
        QGuiApplication::clipboard()->setText(text, QClipboard::Clipboard);
    }

    ClipboardContents clipboardContents() const override {
        ClipboardContents contents;
        const QMimeData* data = QGuiApplication::clipboard()->mimeData(QClipboard::Clipboard);
        if (!data) {
            return contents;
        }
        for (const QString& format : data->formats()) {
            // MIME types only: the X11 targets that are not (TARGETS,
            // TIMESTAMP, MULTIPLE, DELETE, INCR…) are requests, and asking
            // for DELETE empties the owner's clipboard. Qt's own names stand
            // for what it also offers under a standard one.
            if (format.contains(QLatin1Char('/')) &&
                !format.startsWith(QLatin1String("application/x-qt-"))) {
                contents.insert(format, data->data(format));
            }
        }
        return contents;
    }

    void setClipboardContents(const ClipboardContents& contents) override {
        auto* data = new QMimeData;
        for (auto it = contents.constBegin(); it != contents.constEnd(); ++it) {
            data->setData(it.key(), it.value());
        }
        QGuiApplication::clipboard()->setMimeData(data, QClipboard::Clipboard);
    }

    QStringList focusedWindowClass() const override { return X11Desktop::focusedWindowClass(); }

    bool pressCopyKeys() override {
        X11Desktop::releaseHeldModifiers();
        return X11Desktop::fakeKey(X11Desktop::keysymControlL, true) &&
               X11Desktop::fakeKey(X11Desktop::keysymC, true);
    }

    void releaseCopyKeys() override {
        X11Desktop::fakeKey(X11Desktop::keysymC, false);
        X11Desktop::fakeKey(X11Desktop::keysymControlL, false);
    }

private:
    QMetaObject::Connection m_connection;
    quint64 m_changeCount = 0;
};

} // namespace

std::unique_ptr<SelectionAccess> SelectionAccess::makeDefault() {
    return std::make_unique<X11SelectionAccess>();
}
