#pragma once

#include "core/Errors.h"
#include "services/account/BackendRequest.h"

#include <QFuture>
#include <QObject>
#include <QString>

#include <functional>

class QNetworkAccessManager;
class Singletons;

enum class AccountErrorKind { syncFailed, invalidEmail, notFound, noBackend };

class AccountError : public KindedError<AccountError, AccountErrorKind> {
public:
    static AccountError syncFailed(const QString& message) {
        return AccountError(Kind::syncFailed, 0, message);
    }
    static AccountError invalidEmail() { return AccountError(Kind::invalidEmail); }
    static AccountError notFound() { return AccountError(Kind::notFound); }
    // No web backend address is configured: linking cannot work.
    static AccountError noBackend() { return AccountError(Kind::noBackend); }
    QString description() const override;

private:
    using KindedError::KindedError;
};

// Ties the user's e-mail address to the installation and asks the web
// backend for the account behind it. Every step is published in
// AppState.accountSyncStatus; once the backend has answered that the account
// exists or is new, the voice preference is reconciled. GUI thread only.
class AccountSyncService : public QObject {
    Q_OBJECT
public:
    struct Timing {
        int idleTimeoutMs;  // longest wait for data
        int totalTimeoutMs; // longest whole transfer
    };
    static constexpr Timing defaultTiming{10'000, 30'000};

    static AccountSyncService& shared();

    ~AccountSyncService() override;

    // For the requests sent from now on (defaultTiming until then); tests
    // shorten it.
    void setTiming(Timing timing) { m_timing = timing; }

    // Asks the web backend for the account; never fails. The outcome is in
    // AppState.accountSyncStatus when the future ends.
    QFuture<void> syncAccountData(const QString& email);
    // Links the address (stored before anything is asked) and syncs it. Ends
    // with "Account linked successfully" or fails with an AccountError.
    // Without a web backend address it fails at once and stores nothing.
    QFuture<QString> linkAccount(const QString& email);

    // Whether a web backend address is configured
    // (BuildConfig::webBackendAddress).
    static bool hasBackend();

    // The whole address matches the accepted e-mail pattern, unchanged.
    static bool isValidEmail(const QString& email);

private:
    friend class Singletons;
    AccountSyncService();

    // keySent: the request carried the web backend's API key.
    void handleAnswer(const QString& email, const BackendAnswer& answer, bool keySent,
                      const std::function<void(QFuture<void>)>& then);

    Timing m_timing;
    QNetworkAccessManager* m_network = nullptr;
    bool m_reportedNoBackend = false;
};
