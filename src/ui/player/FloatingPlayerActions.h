#pragma once

#include <QObject>
#include <QString>
#include <QUrl>

class AppState;
enum class SystemColor;

// What the floating player's buttons do: download the audio being played,
// save it to the library, make a podcast of its text, ask a spoken question
// about it, close the player; and the faces of the question and podcast
// buttons. GUI thread only.
class FloatingPlayerActions : public QObject {
    Q_OBJECT
public:
    explicit FloatingPlayerActions(QObject* parent = nullptr);

    void handleDownloadButton();
    void handleSaveForLaterButton();
    void handleGeneratePodcastButton();
    void handleQuestionButton();
    void handleCloseButton();

    // The question face, in the order listening, ready to send, answering.
    static QString questionButtonText(const AppState& state);
    static SystemColor questionButtonColor(const AppState& state);
    static QString podcastButtonText(const AppState& state);

    // The words of a saved clip's text: the non-empty pieces between spaces
    // (U+0020 only; line breaks and tabs join words).
    static int wordCount(const QString& text);

    // A user notification with the default sound; nothing waits for it.
    static void showNotification(const QString& title, const QString& message);
    // A notice of success, left out when the user turned notifications off.
    static void showInformation(const QString& title, const QString& message);

private:
    void downloadAudio(const QUrl& url, const QString& context);
};
