/*
 * Builds the Shortcuts tab from two cards. One card says whether selection capture works. The
 * other holds one ShortcutRecorderView per entry of rowTable, placed under group titles. The
 * capture card has a granted block and a missing block. refreshPermission shows exactly one of
 * them, filled from SelectionCaptureText for PermissionManager's current capture state. It runs
 * again whenever the manager reports a change and after the Check Again alert. The rows take their
 * combinations from KeyboardShortcutPreferences every time the tab is shown and after a reset.
 * When any row starts recording, every other row drops its conflict message.
 */
#include "ui/settings/shortcuts/ShortcutsSettingsView.h"

#include "platform/Desktop.h"
#include "services/pipeline/PermissionManager.h"
#include "services/pipeline/SelectionCaptureText.h"
#include "services/shortcuts/KeyboardShortcutPreferences.h"
#include "ui/settings/SettingsStyle.h"
#include "ui/settings/shortcuts/ShortcutRecorderView.h"

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

using namespace SettingsStyle;

const QList<ShortcutsSettingsView::Row>& ShortcutsSettingsView::rowTable() {
    // Built once, on the first call. The order here is the layout order: makeShortcutsCard starts
    // a new title whenever a row's group differs from the row before it. Rows of one group must
    // therefore stay next to each other, or that group gets a second title.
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
    // scrollingPage hands back, through column, the layout the cards go into; column stays null
    // until then.
    scrollingPage(this, &column);
    column->addWidget(makeAccessibilityCard());
    column->addWidget(makeShortcutsCard());
    column->addStretch(1);
    // Connected only after both cards exist, because refreshPermission writes into their labels;
    // the direct call below fills them the first time.
    connect(&PermissionManager::shared(), &PermissionManager::accessibilityGrantedChanged, this,
            &ShortcutsSettingsView::refreshPermission);
    refreshPermission();
}

QWidget* ShortcutsSettingsView::makeAccessibilityCard() {
    // In the onboarding's words: Linux grants nothing here, the session
    // decides.
    auto* card = new Card(QStringLiteral("Text Capture"), QStringLiteral("checkmark.circle.fill"),
                          SystemColor::green);
    card->setObjectName(QStringLiteral("accessibilitySection"));
    // Kept so refreshPermission can swap the header mark between the check and the warning.
    m_permissionSymbol = card->headerSymbol();
    QVBoxLayout* body = card->body();
    QFont bold = SettingsStyle::font(Text::body);
    bold.setWeight(QFont::DemiBold);
    // A mark, the status in bold and what it means.
    const auto statusBlock = [&bold](const QString& symbol, SystemColor color, QLabel** status,
                                     QLabel** detail) {
        auto* head = new QHBoxLayout;
        head->setSpacing(12);
        head->addWidget(new ColoredSymbol(symbol, 24, color), 0, Qt::AlignTop);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(4);
        *status = label(QString(), Text::body);
        (*status)->setFont(bold);
        texts->addWidget(*status);
        *detail = label(QString(), Text::caption, true);
        (*detail)->setWordWrap(true);
        texts->addWidget(*detail);
        head->addLayout(texts, 1);
        return head;
    };

    m_granted = new QWidget;
    auto* granted = new QVBoxLayout(m_granted);
    granted->setContentsMargins(0, 8, 0, 8);
    granted->addLayout(statusBlock(QStringLiteral("checkmark.circle.fill"), SystemColor::green,
                                   &m_grantedTitle, &m_grantedDetail));
    body->addWidget(m_granted);

    m_missing = new QWidget;
    auto* missing = new QVBoxLayout(m_missing);
    missing->setContentsMargins(0, 8, 0, 8);
    missing->setSpacing(12);
    missing->addLayout(statusBlock(QStringLiteral("exclamationmark.triangle.fill"),
                                   SystemColor::orange, &m_missingTitle, &m_missingDetail));
    m_command = label(QString(), Text::body);
    m_command->setObjectName(QStringLiteral("commandText"));
    m_command->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    // Selectable so the shown command can be copied; refreshPermission hides the label when the
    // state gives no command.
    m_command->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // The 36 px indent is the 24 px mark plus the 12 px spacing, so the command lines up under the
    // status text.
    m_command->setContentsMargins(36, 0, 0, 0);
    missing->addWidget(m_command);
    m_alternative = label(QString(), Text::caption, true);
    m_alternative->setWordWrap(true);
    m_alternative->setContentsMargins(36, 0, 0, 0);
    missing->addWidget(m_alternative);
    auto* buttons = new QHBoxLayout;
    buttons->setContentsMargins(0, 8, 0, 0);
    buttons->setSpacing(12);
    m_instructions = new QPushButton(QStringLiteral("Open Instructions"));
    m_instructions->setDefault(true);
    connect(m_instructions, &QPushButton::clicked, this,
            [] { PermissionManager::shared().openAccessibilitySettings(); });
    m_check = new QPushButton(QStringLiteral("Check Again"));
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
    // group starts empty, so the first row always gets a title. With the table as it stands, "Text
    // & Reading" gets a title and its other three rows one divider each. Then "Playback Controls"
    // gets a title with 8 px above it, and so on.
    QString group;
    for (const Row& row : rowTable()) {
        const QString rowGroup = QString::fromUtf8(row.group);
        if (rowGroup != group) {
            QLabel* title = label(rowGroup, Text::subheadline, true);
            QFont bold = title->font();
            bold.setWeight(QFont::DemiBold);
            title->setFont(bold);
            // Only titles after the first get the extra top margin.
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
        // A refusal belongs to the last attempt, whichever row it was on.
        connect(recorder, &ShortcutRecorderView::recordingStarted, this, [this, recorder] {
            // m_recorders is read when the signal fires, by which time it holds every row,
            // including rows appended after this connection was made.
            for (ShortcutRecorderView* other : std::as_const(m_recorders)) {
                if (other != recorder) {
                    other->dismissConflict();
                }
            }
        });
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
        // effectiveShortcut gives none for a cleared action. setShortcut only displays, so loading
        // never writes to the store.
        recorder->setShortcut(store.effectiveShortcut(recorder->action()));
    }
}

void ShortcutsSettingsView::resetToDefaults() {
    // The store is reset first so that loadShortcuts reads the defaults back into every row.
    KeyboardShortcutPreferences::shared().resetToDefaults();
    loadShortcuts();
}

QString ShortcutsSettingsView::statusText() const {
    // isVisibleTo(this) still reflects which block refreshPermission chose while the tab itself is
    // hidden, when isVisible would be false for both blocks.
    return (m_granted->isVisibleTo(this) ? m_grantedTitle : m_missingTitle)->text();
}

QString ShortcutsSettingsView::explanationText() const {
    return (m_granted->isVisibleTo(this) ? m_grantedDetail : m_missingDetail)->text();
}

void ShortcutsSettingsView::checkPermission() {
    using Capture = PermissionManager::SelectionCapture;
    // The alert tells what this check found, not the flag it sets later.
    const Capture capture = PermissionManager::shared().selectionCapture();
    const SelectionCaptureText words = SelectionCaptureText::of(capture);
    Alert alert;
    alert.buttons = {QStringLiteral("OK")};
    // Only a working capture gets the informational style; every other state shows as a warning.
    alert.style = capture == Capture::works ? Alert::Style::informational : Alert::Style::warning;
    alert.messageText = words.status;
    alert.informativeText = words.paragraphs();
    Desktop::current().runAlert(alert);
    // Refreshed after the alert so the card matches the state the alert just reported.
    refreshPermission();
}

void ShortcutsSettingsView::refreshPermission() {
    using Capture = PermissionManager::SelectionCapture;
    const Capture capture = PermissionManager::shared().selectionCapture();
    const SelectionCaptureText words = SelectionCaptureText::of(capture);
    const bool granted = capture == Capture::works;
    // Only the shown block's labels are written; the hidden block keeps its earlier text.
    QLabel* status = granted ? m_grantedTitle : m_missingTitle;
    QLabel* detail = granted ? m_grantedDetail : m_missingDetail;
    status->setText(words.status);
    detail->setText(words.explanation);
    m_command->setText(words.command);
    // The command and alternative lines are hidden when the state gives none, so empty labels take
    // no space.
    m_command->setVisible(!words.command.isEmpty());
    m_alternative->setText(words.alternative);
    m_alternative->setVisible(!words.alternative.isEmpty());
    m_granted->setVisible(granted);
    m_missing->setVisible(!granted);
    m_permissionSymbol->setSymbol(granted ? QStringLiteral("checkmark.circle.fill")
                                          : QStringLiteral("exclamationmark.triangle.fill"));
    m_permissionSymbol->setSystemColor(granted ? SystemColor::green : SystemColor::orange);
}

void ShortcutsSettingsView::showEvent(QShowEvent* event) {
    // Reloaded before the base handler, so the rows show the store's current combinations,
    // including changes made while the tab was hidden.
    loadShortcuts();
    QWidget::showEvent(event);
}
