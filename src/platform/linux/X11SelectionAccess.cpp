#include "platform/SelectionAccess.h"

#include "core/Async.h"
#include "platform/linux/PseudoTerminals.h"
#include "platform/linux/X11Desktop.h"
#include "platform/linux/X11PrimarySelection.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QObject>
#include <QtConcurrent>

#include <X11/Xlib.h> // last: it defines None, Bool, Status…

namespace {

// What the clipboard of Qt waited for an owner's answer, and our reading of
// the selection before it: an owner still silent then is taken to be gone.
constexpr int selectionAnswerMs = 5000;

// The display Qt is connected to, for a connection of our own.
QByteArray displayName() {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    Display* display = x11 ? x11->display() : nullptr;
    return display ? QByteArray(DisplayString(display)) : qgetenv("DISPLAY");
}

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
                                            } else if (mode == QClipboard::Selection) {
                                                ++m_selectionChangeCount;
                                            }
                                        });
    }
    ~X11SelectionAccess() override { QObject::disconnect(m_connection); }

    bool isTrusted() const override { return X11Desktop::isAvailable() && X11Desktop::hasXTest(); }

    // Not through QClipboard, whose answer comes on the GUI thread, which it
    // blocks meanwhile, at a time from the events it has seen.
    QFuture<std::optional<QString>> selectedText() override {
        if (!X11Desktop::isAvailable()) {
            return readyFuture(std::optional<QString>());
        }
        return continueOn(QtConcurrent::run([display = displayName()] {
                              return X11PrimarySelection::read(display, selectionAnswerMs);
                          }),
                          guiThreadAnchor(),
                          [](const std::optional<QString>& text) { return text; });
    }

    quint64 selectionChangeCount() const override { return m_selectionChangeCount; }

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

    QFuture<FocusedWindow> focusedWindow() const override {
        const quint32 window = X11Desktop::focusedWindow();
        const QStringList windowClass = X11Desktop::windowClass(window);
        const std::optional<qint64> pid = X11Desktop::windowProcess(window);
        if (!pid) {
            return readyFuture(FocusedWindow{windowClass, std::nullopt, window});
        }
        // Reading /proc takes a while on a busy desktop: not on the GUI thread.
        return continueOn(QtConcurrent::run([pid = *pid] { return PseudoTerminals::heldBy(pid); }),
                          guiThreadAnchor(),
                          [windowClass, window](const std::optional<bool>& held) {
                              return FocusedWindow{windowClass, held, window};
                          });
    }

    CopyPress pressCopyKeys(const FocusedWindow& checked) override {
        switch (X11Desktop::pressKeysInto(static_cast<quint32>(checked.id),
                                          {X11Desktop::keysymControlL, X11Desktop::keysymC})) {
        case X11Desktop::Pressed::yes:
            return CopyPress::pressed;
        case X11Desktop::Pressed::focusMoved:
            return CopyPress::focusMoved;
        case X11Desktop::Pressed::failed:
            break;
        }
        return CopyPress::failed;
    }

    void releaseCopyKeys() override {
        X11Desktop::fakeKey(X11Desktop::keysymC, false);
        X11Desktop::fakeKey(X11Desktop::keysymControlL, false);
    }

private:
    QMetaObject::Connection m_connection;
    quint64 m_changeCount = 0;
    quint64 m_selectionChangeCount = 0;
};

} // namespace

std::unique_ptr<SelectionAccess> SelectionAccess::makeDefault() {
    return std::make_unique<X11SelectionAccess>();
}
