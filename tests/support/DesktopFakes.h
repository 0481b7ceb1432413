#pragma once

#include "platform/Desktop.h"
#include "platform/PermissionProbe.h"
#include "platform/SelectionAccess.h"

#include "core/Async.h"

#include <QList>
#include <QPromise>
#include <QUrl>

#include <functional>
#include <memory>

// Stand-ins for the desktop in tests: they record what was asked of them
// and answer what the test set. Install with Replaceable<…>::replace().

class FakeDesktop : public Desktop {
public:
    // Every alert, run or opened, in order.
    QList<Alert> alerts;
    // How many of them were run: shown in a loop of their own until answered.
    int runAlerts = 0;
    QList<QUrl> openedUrls;
    int terminations = 0;
    // The button chosen in each alert, by index.
    std::function<int(const Alert&)> answer = [](const Alert&) { return 0; };

    // Every save question, in order; each waits until answerSave().
    QList<SaveFileRequest> saveRequests;

    int runAlert(const Alert& alert) override {
        alerts << alert;
        ++runAlerts;
        return answer(alert);
    }
    void openAlert(const Alert& alert) override { alerts << alert; }
    QFuture<QString> chooseSaveFile(const SaveFileRequest& request) override {
        saveRequests << request;
        m_saveAnswers << std::make_shared<QPromise<QString>>();
        m_saveAnswers.last()->start();
        return m_saveAnswers.last()->future();
    }
    // Answers the oldest open save question (empty: declined).
    void answerSave(const QString& path) {
        if (m_saveAnswers.isEmpty()) {
            return;
        }
        const auto promise = m_saveAnswers.takeFirst();
        promise->addResult(path);
        promise->finish();
    }
    bool openUrl(const QUrl& url) override {
        openedUrls << url;
        return true;
    }
    void terminate() override { ++terminations; }

private:
    QList<std::shared_ptr<QPromise<QString>>> m_saveAnswers;
};

class FakePermissionProbe : public PermissionProbe {
public:
    bool trusted = false;
    bool wayland = false;
    bool audioInput = false;
    bool speechModel = false;
    int accessibilityQueries = 0;

    bool isTrustedForAccessibility() override {
        ++accessibilityQueries;
        return trusted;
    }
    bool isWaylandSession() override { return wayland; }
    int audioInputQueries = 0;
    bool hasAudioInput() override {
        ++audioInputQueries;
        return audioInput;
    }
    bool hasSpeechModel() override { return speechModel; }
};

class FakeSelectionAccess : public SelectionAccess {
public:
    bool trusted = true;
    std::optional<QString> selection;
    std::optional<QString> clipboard;
    quint64 changeCount = 0;
    QStringList windowClass{QStringLiteral("editor"), QStringLiteral("Editor")};
    // What the focused program puts on the clipboard when it gets Ctrl+C;
    // absent: the copy changes nothing.
    std::optional<QString> copies;
    bool copyRaisesCount = true;
    int copiesSent = 0;
    QList<QString> clipboardWrites;

    bool isTrusted() const override { return trusted; }
    // What a second look at the selection finds: a selection its owner took
    // just after the first look.
    std::optional<std::optional<QString>> selectionLater;
    int selectionReads = 0;
    quint64 selectionChanges = 0;
    QFuture<std::optional<QString>> selectedText() override {
        if (selectionReads++ > 0 && selectionLater) {
            return readyFuture(*selectionLater);
        }
        if (selectionLater) {
            ++selectionChanges; // taken by its owner just after this look
        }
        return readyFuture(selection);
    }
    quint64 selectionChangeCount() const override { return selectionChanges; }
    std::optional<QString> clipboardText() const override { return clipboard; }
    quint64 clipboardChangeCount() const override { return changeCount; }
    void setClipboardText(const QString& text) override {
        clipboardWrites << text;
        clipboard = text;
        ++changeCount;
    }
    // Formats besides text ("text/plain" stands for `clipboard`).
    ClipboardContents otherFormats;
    ClipboardContents clipboardContents() const override {
        ClipboardContents contents = otherFormats;
        if (clipboard) {
            contents.insert(QStringLiteral("text/plain"), clipboard->toUtf8());
        }
        return contents;
    }
    void setClipboardContents(const ClipboardContents& contents) override {
        otherFormats = contents;
        otherFormats.remove(QStringLiteral("text/plain"));
        if (contents.contains(QStringLiteral("text/plain"))) {
            clipboard = QString::fromUtf8(contents.value(QStringLiteral("text/plain")));
            clipboardWrites << *clipboard;
        } else {
            clipboard.reset();
        }
        ++changeCount;
    }
    std::optional<bool> holdsPseudoTerminal = false;
    // The window that has the focus when it is checked, and when the copy is
    // pressed (the user switched meanwhile); focusedWindow() names it.
    quint64 focusedId = 1;
    std::optional<quint64> focusedAtPress;
    // Runs as the focused window is checked: what happens while its check
    // is on its way.
    std::function<void()> whileChecking;
    QFuture<FocusedWindow> focusedWindow() const override {
        if (whileChecking) {
            whileChecking();
        }
        return readyFuture(FocusedWindow{windowClass, holdsPseudoTerminal, focusedId});
    }
    CopyPress pressCopyKeys(const FocusedWindow& checked) override {
        if (focusedAtPress.value_or(focusedId) != checked.id) {
            return CopyPress::focusMoved;
        }
        ++copiesSent;
        if (trusted && copies) {
            // The copy takes the whole clipboard, as on a desktop.
            clipboard = copies;
            otherFormats.clear();
            if (copyRaisesCount) {
                ++changeCount;
            }
        }
        return trusted ? CopyPress::pressed : CopyPress::failed;
    }
    void releaseCopyKeys() override {}
};
