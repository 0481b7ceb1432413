/*
 * Shows and edits the linked account email on the Account tab. The constructor builds one card
 * with two blocks: one for a linked account and one for entering an address. It connects field
 * edits, the link button and AppState's account signals to refresh. refresh recomputes every shown
 * part from AppState, the backend check and two local fields, the syncing flag and the last
 * message. setSyncing and setMessage change a field and call refresh. Linking runs through
 * AccountSyncService asynchronously; unlinking clears the account in AppState.
 */
#include "ui/settings/account/AccountSettingsView.h"

#include "core/Async.h"
#include "core/Log.h"
#include "models/AppState.h"
#include "services/account/AccountSyncService.h"
#include "ui/settings/SettingsStyle.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

using namespace SettingsStyle;

namespace {

// Only the WindowText role changes, and QLabel draws its text with that role.
void setTextColor(QLabel* label, const QColor& color) {
    QPalette colors = label->palette();
    colors.setColor(QPalette::WindowText, color);
    label->setPalette(colors);
}

} // namespace

AccountSettingsView::AccountSettingsView(QWidget* parent)
    : QWidget(parent)
    , m_appState(&AppState::shared()) {
    setObjectName(QStringLiteral("AccountSettingsView"));
    QVBoxLayout* column = nullptr;
    // scrollingPage sets column to the column it builds in this widget; every section below is
    // added there.
    scrollingPage(this, &column);

    auto* card = new Card(QStringLiteral("Account Email"), QStringLiteral("envelope.circle.fill"),
                          SystemColor::blue);
    card->setObjectName(QStringLiteral("emailSection"));
    // The badge widget is what refresh hides, reaching it as m_badge's parent.
    auto* badge = new QWidget;
    auto* badgeRow = new QHBoxLayout(badge);
    badgeRow->setContentsMargins(0, 0, 0, 0);
    badgeRow->setSpacing(4);
    m_badgeSymbol =
        new ColoredSymbol(QStringLiteral("checkmark.circle.fill"), 12, SystemColor::green);
    m_badge = label(QStringLiteral("Linked"), Text::caption);
    QFont badgeFont = m_badge->font();
    // DemiBold is set on top of the caption font that label gives.
    badgeFont.setWeight(QFont::DemiBold);
    m_badge->setFont(badgeFont);
    badgeRow->addWidget(m_badgeSymbol);
    badgeRow->addWidget(m_badge);
    card->header()->addWidget(badge);

    QVBoxLayout* body = card->body();
    QLabel* explanation = label(QStringLiteral("Link your email to keep your usage data and "
                                               "settings in sync across your devices."),
                                Text::subheadline, true);
    explanation->setWordWrap(true);
    body->addWidget(explanation);

    // Linked: the address, the sync state and the way out.
    m_linkedBlock = new QWidget;
    auto* linked = new QVBoxLayout(m_linkedBlock);
    linked->setContentsMargins(0, 0, 0, 0);
    linked->setSpacing(12);
    auto* who = new QHBoxLayout;
    who->setSpacing(12);
    who->addWidget(
        new ColoredSymbol(QStringLiteral("person.crop.circle.fill"), 32, SystemColor::blue));
    auto* address = new QVBoxLayout;
    address->setSpacing(4);
    address->addWidget(label(QStringLiteral("Linked Email"), Text::caption, true));
    m_linkedEmail = label(QString(), Text::body);
    // The address can be selected with the mouse so it can be copied.
    m_linkedEmail->setTextInteractionFlags(Qt::TextSelectableByMouse);
    address->addWidget(m_linkedEmail);
    who->addLayout(address, 1);
    linked->addLayout(who);
    auto* status = new QHBoxLayout;
    status->setSpacing(8);
    m_statusSymbol = new ColoredSymbol(QStringLiteral("cloud.fill"), 12, SystemColor::green);
    // The spinner and m_statusSymbol share the status row, and refreshStatus shows one of them at
    // a time.
    m_statusSpinner = new ProgressIndicator;
    m_statusSpinner->setFixedSize(12, 12);
    m_statusText = label(QString(), Text::caption);
    m_statusText->setWordWrap(true);
    status->addWidget(m_statusSymbol);
    status->addWidget(m_statusSpinner);
    status->addWidget(m_statusText, 1);
    linked->addLayout(status);
    m_unlink = new QPushButton(QStringLiteral("Unlink Account"));
    connect(m_unlink, &QPushButton::clicked, this, &AccountSettingsView::unlinkAccount);
    linked->addWidget(m_unlink, 0, Qt::AlignLeft);
    body->addWidget(m_linkedBlock);

    // Unlinked: the field, the button and the outcome of the last try.
    m_unlinkedBlock = new QWidget;
    auto* unlinked = new QVBoxLayout(m_unlinkedBlock);
    unlinked->setContentsMargins(0, 0, 0, 0);
    unlinked->setSpacing(12);
    auto* nobody = new QHBoxLayout;
    nobody->setSpacing(12);
    auto* envelope = new SymbolView(QStringLiteral("envelope.badge.fill"), 32);
    envelope->setColor(QColor(0x8E, 0x8E, 0x93));
    nobody->addWidget(envelope);
    auto* none = new QVBoxLayout;
    none->setSpacing(4);
    none->addWidget(label(QStringLiteral("No Email Linked"), Text::body, true));
    none->addWidget(
        label(QStringLiteral("Link your email to enable cloud sync"), Text::caption, true));
    nobody->addLayout(none, 1);
    unlinked->addLayout(nobody);
    m_inputRow = new QWidget;
    auto* input = new QHBoxLayout(m_inputRow);
    input->setContentsMargins(0, 0, 0, 0);
    input->setSpacing(12);
    m_email = new QLineEdit;
    m_email->setPlaceholderText(QStringLiteral("Enter your email"));
    m_email->setAccessibleName(QStringLiteral("Email"));
    m_email->setMaximumWidth(300);
    m_link = new QPushButton(QStringLiteral("Link Account"));
    m_link->setDefault(true);
    m_linkSpinner = new ProgressIndicator;
    m_linkSpinner->setFixedSize(12, 12);
    // The spinner stays hidden until a link request runs; refresh shows it while m_isSyncing is
    // set.
    m_linkSpinner->hide();
    input->addWidget(m_email, 1);
    input->addWidget(m_linkSpinner);
    input->addWidget(m_link);
    input->addStretch(0);
    unlinked->addWidget(m_inputRow);
    // This note is shown instead of the input row when there is no backend. Its text is the
    // description of AccountError::noBackend.
    m_backendNote = label(AccountError::noBackend().description(), Text::caption);
    m_backendNote->setObjectName(QStringLiteral("backendNote"));
    m_backendNote->setWordWrap(true);
    unlinked->addWidget(m_backendNote);
    m_messageRow = new QWidget;
    auto* messageRow = new QHBoxLayout(m_messageRow);
    messageRow->setContentsMargins(0, 0, 0, 0);
    messageRow->setSpacing(6);
    // The symbol and colour here are only a start; refresh replaces them to fit each message.
    m_messageSymbol =
        new ColoredSymbol(QStringLiteral("exclamationmark.triangle.fill"), 12, SystemColor::orange);
    m_messageText = label(QString(), Text::caption);
    m_messageText->setWordWrap(true);
    messageRow->addWidget(m_messageSymbol);
    messageRow->addWidget(m_messageText, 1);
    unlinked->addWidget(m_messageRow);
    body->addWidget(m_unlinkedBlock);
    column->addWidget(card);

    column->addStretch(1);
    m_footer = label(versionText(), Text::caption, true);
    m_footer->setAlignment(Qt::AlignHCenter);
    column->addSpacing(20);
    column->addWidget(m_footer);

    // Each edit re-runs refresh, so the Link button is enabled only while the field has text.
    connect(m_email, &QLineEdit::textChanged, this, &AccountSettingsView::refresh);
    connect(m_link, &QPushButton::clicked, this, &AccountSettingsView::linkAccount);
    // Any of these three AppState changes reruns the whole refresh.
    for (auto changed : {&AppState::isAccountLinkedChanged, &AppState::userEmailChanged,
                         &AppState::accountSyncStatusChanged}) {
        connect(m_appState, changed, this, &AccountSettingsView::refresh);
    }
    // This sets the blocks' visibility before the page is first shown.
    refresh();
}

QString AccountSettingsView::versionText() {
    // The version macro is joined to the literal by adjacent string concatenation, so it must
    // expand to a string literal.
    return QStringLiteral("Lectoria v" LECTORIA_VERSION);
}

void AccountSettingsView::showEvent(QShowEvent* event) {
    // The address may have been configured while the tab was hidden.
    refresh();
    QWidget::showEvent(event);
}

void AccountSettingsView::refresh() {
    const bool backend = AccountSyncService::hasBackend();
    m_inputRow->setVisible(backend);
    m_backendNote->setVisible(!backend);
    // Colours are fetched on each refresh, so they match the scheme current at that moment.
    setTextColor(m_backendNote, systemColor(SystemColor::orange, isDarkScheme(this)));
    // The linked block needs both the flag and an address, but the badge follows the flag alone. A
    // linked account with no address therefore shows the badge above the unlinked block.
    const bool linked = m_appState->isAccountLinked() && m_appState->userEmail().has_value();
    m_badge->parentWidget()->setVisible(m_appState->isAccountLinked());
    m_linkedBlock->setVisible(linked);
    m_unlinkedBlock->setVisible(!linked);
    m_linkedEmail->setText(m_appState->userEmail().value_or(QString()));
    setTextColor(m_badge, systemColor(SystemColor::green, isDarkScheme(this)));
    // While a request runs, the field and the button are disabled. The button also needs text in
    // the field.
    m_email->setEnabled(!m_isSyncing);
    m_link->setEnabled(!m_email->text().isEmpty() && !m_isSyncing);
    m_linkSpinner->setVisible(m_isSyncing);
    // The message row appears only when a message is set. Success is green with a checkmark;
    // failure is orange with a triangle.
    m_messageRow->setVisible(m_message.has_value());
    if (m_message) {
        const SystemColor color = m_message->success ? SystemColor::green : SystemColor::orange;
        m_messageSymbol->setSymbol(m_message->success
                                       ? QStringLiteral("checkmark.circle.fill")
                                       : QStringLiteral("exclamationmark.triangle.fill"));
        m_messageSymbol->setSystemColor(color);
        m_messageText->setText(m_message->text);
        setTextColor(m_messageText, systemColor(color, isDarkScheme(this)));
    }
    refreshStatus();
}

void AccountSettingsView::refreshStatus() {
    const AccountSyncStatus& status = m_appState->accountSyncStatus();
    // While syncing, the spinner replaces the symbol, and the symbol keeps whatever was last set
    // on it.
    const bool syncing = status.kind() == AccountSyncStatus::Kind::syncing;
    m_statusSpinner->setVisible(syncing);
    m_statusSymbol->setVisible(!syncing);
    // Secondary text colour is used for every state except error, which switches it to orange.
    QColor textColor = palette().color(QPalette::PlaceholderText);
    switch (status.kind()) {
    case AccountSyncStatus::Kind::synced:
        m_statusSymbol->setSymbol(QStringLiteral("cloud.fill"));
        m_statusSymbol->setSystemColor(SystemColor::green);
        m_statusText->setText(QStringLiteral("Synced with cloud"));
        break;
    case AccountSyncStatus::Kind::syncing:
        m_statusText->setText(QStringLiteral("Syncing..."));
        break;
    case AccountSyncStatus::Kind::notSynced:
        m_statusSymbol->setSymbol(QStringLiteral("cloud.slash"));
        m_statusSymbol->setColor(textColor);
        m_statusText->setText(QStringLiteral("Not synced"));
        break;
    case AccountSyncStatus::Kind::error:
        m_statusSymbol->setSymbol(QStringLiteral("exclamationmark.triangle.fill"));
        m_statusSymbol->setSystemColor(SystemColor::orange);
        m_statusText->setText(QStringLiteral("Sync error: ") + status.message());
        textColor = systemColor(SystemColor::orange, isDarkScheme(this));
        break;
    }
    setTextColor(m_statusText, textColor);
}

void AccountSettingsView::setSyncing(bool syncing) {
    // Both setters only store the value and refresh, so the widgets are updated in one place.
    m_isSyncing = syncing;
    refresh();
}

void AccountSettingsView::setMessage(std::optional<Message> message) {
    m_message = std::move(message);
    refresh();
}

void AccountSettingsView::linkAccount() {
    const QString email = m_email->text();
    // An empty field gives an error message and sends no request. Any other text is sent as typed,
    // with no format check here.
    if (email.isEmpty()) {
        setMessage(Message{QStringLiteral("Please enter a valid email address"), false});
        return;
    }
    // m_isSyncing is set directly, and the refresh inside setMessage applies it. One refresh
    // therefore disables the controls and clears the old message.
    m_isSyncing = true;
    setMessage(std::nullopt);
    whenFinished(
        AccountSyncService::shared().linkAccount(email), this,
        [this, email](const QString&) {
            // setSyncing and setMessage each refresh. Clearing the field afterwards triggers one
            // more refresh through textChanged.
            setSyncing(false);
            setMessage(Message{QStringLiteral("✓ Account linked successfully"), true});
            Log::info(Log::Area::settings, QStringLiteral("✅ Account linked: ") + email);
            m_email->clear();
        },
        [this](const QString& error) {
            setSyncing(false);
            setMessage(Message{QStringLiteral("Error: ") + error, false});
            Log::error(Log::Area::settings, QStringLiteral("❌ Account linking failed: ") + error);
        });
}

void AccountSettingsView::unlinkAccount() {
    // Unlinking is local: no request goes through AccountSyncService here. Clearing the message
    // removes any earlier link outcome.
    m_appState->clearAccount();
    setMessage(std::nullopt);
    Log::info(Log::Area::settings, QStringLiteral("🔓 Account unlinked"));
}
