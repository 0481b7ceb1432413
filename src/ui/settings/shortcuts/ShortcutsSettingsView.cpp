#include "ui/settings/shortcuts/ShortcutsSettingsView.h"

#include "platform/Desktop.h"
#include "services/pipeline/PermissionManager.h"
#include "services/shortcuts/KeyboardShortcutPreferences.h"
#include "ui/settings/SettingsStyle.h"
#include "ui/settings/shortcuts/ShortcutRecorderView.h"

#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

using namespace SettingsStyle;

const QList<ShortcutsSettingsView::Row>& ShortcutsSettingsView::rowTable() {
    static const QList<Row> rows = {
        {"Text & Reading", "readAloud", "Read Aloud"},
        {"Text & Reading", "readSelectedText", "Read Selected Text"},
        {"Text & Reading", "readSummary", "Read Summary"},
        {"Text & Reading", "summarizeText", "Summarize Text"},
        {"Playback Controls", "playPause", "Play/Pause"},
        {"Playback Controls", "stopReading", "Stop Reading"},
        {"Playback Controls", "speedUp", "Speed Up"},
        {"Playback Controls", "speedDown", "Speed Down"},
        {"Playback Controls", "speedUpFaster", "Speed Up Faster"},
        {"Playback Controls", "slowDown", "Slow Down"},
        {"Content & Media", "generatePodcast", "Generate Podcast"},
        {"Content & Media", "downloadAudio", "Download Audio"},
        {"Content & Media", "saveAudio", "Save Audio"},
        {"Navigation", "openLibrary", "Open Library"},
        {"Navigation", "askQuestion", "Ask Question"},
    };
    return rows;
}

ShortcutsSettingsView::ShortcutsSettingsView(QWidget* parent)
    : QWidget(parent) {
    setObjectName(QStringLiteral("ShortcutsSettingsView"));
    QVBoxLayout* column = nullptr;
    scrollingPage(this, &column);
    column->addWidget(makeAccessibilityCard());
    column->addWidget(makeShortcutsCard());
    column->addStretch(1);
    connect(&PermissionManager::shared(), &PermissionManager::accessibilityGrantedChanged, this,
            &ShortcutsSettingsView::refreshPermission);
    refreshPermission();
}

QWidget* ShortcutsSettingsView::makeAccessibilityCard() {
    auto* card = new Card(QStringLiteral("Accessibility Permission"),
                          QStringLiteral("checkmark.circle.fill"), SystemColor::green);
    card->setObjectName(QStringLiteral("accessibilitySection"));
    m_permissionSymbol = card->headerSymbol();
    QVBoxLayout* body = card->body();

    m_granted = new QWidget;
    auto* granted = new QHBoxLayout(m_granted);
    granted->setContentsMargins(0, 8, 0, 8);
    granted->setSpacing(12);
    granted->addWidget(
        new ColoredSymbol(QStringLiteral("checkmark.circle.fill"), 24, SystemColor::green));
    auto* grantedTexts = new QVBoxLayout;
    grantedTexts->setSpacing(4);
    QLabel* grantedTitle = label(QStringLiteral("Permission Granted"), Text::body);
    QFont bold = grantedTitle->font();
    bold.setWeight(QFont::DemiBold);
    grantedTitle->setFont(bold);
    grantedTexts->addWidget(grantedTitle);
    QLabel* grantedDetail =
        label(QStringLiteral("Lectoria can capture selected text from other applications"),
              Text::caption, true);
    grantedDetail->setWordWrap(true);
    grantedTexts->addWidget(grantedDetail);
    granted->addLayout(grantedTexts, 1);
    body->addWidget(m_granted);

    m_missing = new QWidget;
    auto* missing = new QVBoxLayout(m_missing);
    missing->setContentsMargins(0, 8, 0, 8);
    missing->setSpacing(12);
    auto* missingHead = new QHBoxLayout;
    missingHead->setSpacing(12);
    missingHead->addWidget(new ColoredSymbol(QStringLiteral("exclamationmark.triangle.fill"), 24,
                                             SystemColor::orange));
    auto* missingTexts = new QVBoxLayout;
    missingTexts->setSpacing(4);
    m_missingTitle = label(QString(), Text::body);
    m_missingTitle->setFont(bold);
    missingTexts->addWidget(m_missingTitle);
    m_missingDetail = label(QString(), Text::caption, true);
    m_missingDetail->setWordWrap(true);
    missingTexts->addWidget(m_missingDetail);
    missingHead->addLayout(missingTexts, 1);
    missing->addLayout(missingHead);
    missing->addWidget(divider());
    QLabel* stepsTitle = label(QStringLiteral("To enable text capture:"), Text::body);
    stepsTitle->setFont(bold);
    missing->addWidget(stepsTitle);
    auto* steps = new QVBoxLayout;
    steps->setSpacing(6);
    for (const QString& step :
         {QStringLiteral("1. Log out and choose an X11 session (often \"GNOME on Xorg\") at the "
                         "login screen"),
          QStringLiteral("2. Log in again; Lectoria starts with the session or from the menu"),
          QStringLiteral("3. On Wayland, bind \"lectoria --read-aloud\" to a key in your "
                         "desktop's keyboard settings instead"),
          QStringLiteral("4. Click 'Check Permission' to verify")}) {
        QLabel* line = label(step, Text::caption, true);
        line->setWordWrap(true);
        steps->addWidget(line);
    }
    missing->addLayout(steps);
    auto* buttons = new QHBoxLayout;
    buttons->setContentsMargins(0, 8, 0, 0);
    buttons->setSpacing(12);
    m_instructions = new QPushButton(QStringLiteral("Open Setup Instructions"));
    m_instructions->setDefault(true);
    connect(m_instructions, &QPushButton::clicked, this,
            [] { PermissionManager::shared().openAccessibilitySettings(); });
    m_check = new QPushButton(QStringLiteral("Check Permission"));
    connect(m_check, &QPushButton::clicked, this, &ShortcutsSettingsView::checkPermission);
    buttons->addWidget(m_instructions);
    buttons->addWidget(m_check);
    buttons->addStretch(1);
    missing->addLayout(buttons);
    body->addWidget(m_missing);
    return card;
}

QWidget* ShortcutsSettingsView::makeShortcutsCard() {
    auto* card = new Card(QStringLiteral("Keyboard Shortcuts"), QStringLiteral("keyboard"),
                          SystemColor::blue);
    card->setObjectName(QStringLiteral("shortcutsSection"));
    QVBoxLayout* body = card->body();
    QString group;
    for (const Row& row : rowTable()) {
        const QString rowGroup = QString::fromUtf8(row.group);
        if (rowGroup != group) {
            QLabel* title = label(rowGroup, Text::subheadline, true);
            QFont bold = title->font();
            bold.setWeight(QFont::DemiBold);
            title->setFont(bold);
            if (!group.isEmpty()) {
                title->setContentsMargins(0, 8, 0, 0);
            }
            m_groupTitles.append(title);
            body->addWidget(title);
            group = rowGroup;
        } else {
            body->addWidget(divider());
        }
        auto* recorder =
            new ShortcutRecorderView(QString::fromUtf8(row.action), QString::fromUtf8(row.title));
        m_recorders.append(recorder);
        body->addWidget(recorder);
    }
    body->addWidget(divider());
    auto* bottom = new QHBoxLayout;
    m_reset = new QPushButton(QStringLiteral("Reset to Defaults"));
    connect(m_reset, &QPushButton::clicked, this, &ShortcutsSettingsView::resetToDefaults);
    bottom->addWidget(m_reset);
    bottom->addStretch(1);
    bottom->addWidget(new ColoredSymbol(QStringLiteral("info.circle"), 12, SystemColor::blue));
    bottom->addWidget(
        label(QStringLiteral("Click on a shortcut to customize it"), Text::caption, true));
    body->addLayout(bottom);
    return card;
}

QStringList ShortcutsSettingsView::groupTitles() const {
    QStringList titles;
    for (const QLabel* title : m_groupTitles) {
        titles << title->text();
    }
    return titles;
}

void ShortcutsSettingsView::loadShortcuts() {
    const KeyboardShortcutPreferences& store = KeyboardShortcutPreferences::shared();
    for (ShortcutRecorderView* recorder : std::as_const(m_recorders)) {
        recorder->setShortcut(store.effectiveShortcut(recorder->action()));
    }
}

void ShortcutsSettingsView::resetToDefaults() {
    KeyboardShortcutPreferences::shared().resetToDefaults();
    loadShortcuts();
}

QString ShortcutsSettingsView::missingTitle() const {
    return m_missingTitle->text();
}

void ShortcutsSettingsView::checkPermission() {
    using Capture = PermissionManager::SelectionCapture;
    // The alert tells what this check found, not the flag it sets later.
    const Capture capture = PermissionManager::shared().selectionCapture();
    Alert alert;
    alert.buttons = {QStringLiteral("OK")};
    switch (capture) {
    case Capture::works:
        alert.style = Alert::Style::informational;
        alert.messageText = QStringLiteral("Permission Granted");
        alert.informativeText =
            QStringLiteral("Lectoria has accessibility permission and can capture selected text.");
        break;
    case Capture::limitedByWayland:
        alert.style = Alert::Style::warning;
        alert.messageText = QStringLiteral("Limited Under Wayland");
        alert.informativeText = QStringLiteral(
            "Under Wayland, Lectoria cannot read the selection of other programs and its "
            "shortcuts do not reach it. Bind \"lectoria --read-aloud\" to a key in your "
            "desktop's settings, or log in to an X11 session.");
        break;
    case Capture::unavailable:
        alert.style = Alert::Style::warning;
        alert.messageText = QStringLiteral("Permission Not Granted");
        alert.informativeText = QStringLiteral(
            "Lectoria cannot capture selected text yet. Log in to an X11 session, or bind "
            "\"lectoria --read-aloud\" to a key in your desktop's settings.");
        break;
    }
    Desktop::current().runAlert(alert);
}

void ShortcutsSettingsView::refreshPermission() {
    using Capture = PermissionManager::SelectionCapture;
    const Capture capture = PermissionManager::shared().selectionCapture();
    const bool granted = capture == Capture::works;
    const bool wayland = capture == Capture::limitedByWayland;
    m_missingTitle->setText(wayland ? QStringLiteral("Limited Under Wayland")
                                    : QStringLiteral("Permission Required"));
    m_missingDetail->setText(
        wayland ? QStringLiteral("Under Wayland, shortcuts cannot capture the text selected in "
                                 "other applications")
                : QStringLiteral("Lectoria needs an X11 session to capture selected text from "
                                 "other applications"));
    m_granted->setVisible(granted);
    m_missing->setVisible(!granted);
    m_permissionSymbol->setSymbol(granted ? QStringLiteral("checkmark.circle.fill")
                                          : QStringLiteral("exclamationmark.triangle.fill"));
    m_permissionSymbol->setSystemColor(granted ? SystemColor::green : SystemColor::orange);
}

void ShortcutsSettingsView::showEvent(QShowEvent* event) {
    loadShortcuts();
    QWidget::showEvent(event);
}
