#pragma once

#include <QWidget>

#include <optional>

class AppState;
class ProgressIndicator;
class QLabel;
class QLineEdit;
class QPushButton;
class QStackedWidget;

namespace SettingsStyle {
class ColoredSymbol;
}

// The Account tab: links an e-mail address to this installation through
// AccountSyncService, shows the linked address with the state of its sync,
// and unlinks it. The footer names the build's version.
class AccountSettingsView : public QWidget {
    Q_OBJECT
public:
    // The outcome of the last link attempt, coloured by whether it succeeded.
    struct Message {
        QString text;
        bool success = false;
    };

    explicit AccountSettingsView(QWidget* parent = nullptr);

    QLineEdit* emailField() const { return m_email; }
    QPushButton* linkButton() const { return m_link; }
    QPushButton* unlinkButton() const { return m_unlink; }
    QWidget* linkedBlock() const { return m_linkedBlock; }
    QWidget* unlinkedBlock() const { return m_unlinkedBlock; }
    QLabel* linkedBadge() const { return m_badge; }
    QLabel* linkedEmail() const { return m_linkedEmail; }
    QLabel* statusText() const { return m_statusText; }
    SettingsStyle::ColoredSymbol* statusSymbol() const { return m_statusSymbol; }
    ProgressIndicator* statusSpinner() const { return m_statusSpinner; }
    QWidget* messageRow() const { return m_messageRow; }
    QLabel* messageText() const { return m_messageText; }
    QLabel* versionFooter() const { return m_footer; }
    // Says that linking needs a web backend address; shown instead of the
    // field and the Link button while none is configured.
    QLabel* backendNote() const { return m_backendNote; }
    bool isSyncing() const { return m_isSyncing; }
    std::optional<Message> message() const { return m_message; }

    // "Lectoria v" and the project's version.
    static QString versionText();

    void linkAccount();
    void unlinkAccount();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void refresh();
    void refreshStatus();
    void setSyncing(bool syncing);
    void setMessage(std::optional<Message> message);

    AppState* m_appState;
    QLineEdit* m_email = nullptr;
    QWidget* m_inputRow = nullptr;
    QLabel* m_backendNote = nullptr;
    QPushButton* m_link = nullptr;
    ProgressIndicator* m_linkSpinner = nullptr;
    QPushButton* m_unlink = nullptr;
    QWidget* m_linkedBlock = nullptr;
    QWidget* m_unlinkedBlock = nullptr;
    QLabel* m_badge = nullptr;
    SettingsStyle::ColoredSymbol* m_badgeSymbol = nullptr;
    QLabel* m_linkedEmail = nullptr;
    SettingsStyle::ColoredSymbol* m_statusSymbol = nullptr;
    ProgressIndicator* m_statusSpinner = nullptr;
    QLabel* m_statusText = nullptr;
    QWidget* m_messageRow = nullptr;
    SettingsStyle::ColoredSymbol* m_messageSymbol = nullptr;
    QLabel* m_messageText = nullptr;
    QLabel* m_footer = nullptr;
    bool m_isSyncing = false;
    std::optional<Message> m_message;
};
