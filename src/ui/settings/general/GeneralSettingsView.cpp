/*
 * Builds the General settings page as four cards in a scrolling column, and each control writes
 * its value to Preferences or AppState as soon as it is used. Stored values come back through
 * refresh and its three parts, which the constructor connects to the change signals of AppState
 * and Preferences, so a change made elsewhere also reaches the controls. Signals are blocked while
 * a stored value is shown, so showing a value never writes it back. ElidedPathLabel keeps the full
 * download path and shortens it again on each resize. The folder chooser is a parentless dialog
 * held in a QPointer, so only one is open at a time.
 */
#include "ui/settings/general/GeneralSettingsView.h"

#include "core/Log.h"
#include "models/AppState.h"
#include "platform/Autostart.h"
#include "platform/Preferences.h"
#include "ui/settings/SettingsStyle.h"
#include "ui/settings/TabPieces.h"
#include "ui/tray/MenuBarPopoverView.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>

using namespace SettingsStyle;

namespace {

// Finds a value's position in allCases<E>() by linear search, so list index and case index agree
// (the third case gives 2); a value absent from the list gives the list's size, one past the last
// index.
template <typename E> int caseIndex(E value) {
    const auto& cases = allCases<E>();
    return static_cast<int>(std::find(cases.begin(), cases.end(), value) - cases.begin());
}

// Titles come in allCases<PlaybackSpeed>() order, so segment i is case i; the activated handler
// and refreshPreferences both rely on that.
QStringList speedTitles() {
    QStringList titles;
    for (const PlaybackSpeed speed : allCases<PlaybackSpeed>()) {
        titles << displayName(speed);
    }
    return titles;
}

} // namespace

// ---- ElidedPathLabel

ElidedPathLabel::ElidedPathLabel(QWidget* parent)
    : QLabel(parent) {
    // Plain text, so characters in a path are never read as markup.
    setTextFormat(Qt::PlainText);
    // An ignored horizontal policy lets the layout shrink the label below the path's width; elide
    // then fits the text to whatever width it is given.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

// The full path is kept for path(), the tooltip and later re-elision, while only the shortened
// form is shown.
void ElidedPathLabel::setPath(const QString& path) {
    m_path = path;
    setToolTip(plainToolTip(path));
    elide();
}

// Zero minimum width, so a long path never forces the card wider; the height stays the label's
// own.
QSize ElidedPathLabel::minimumSizeHint() const {
    return {0, QLabel::minimumSizeHint().height()};
}

// The base class applies the new size first, because elide reads width().
void ElidedPathLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    elide();
}

void ElidedPathLabel::elide() {
    // ElideMiddle keeps the start and end of the path and replaces the middle with an ellipsis;
    // std::max keeps the width passed from going negative.
    setText(fontMetrics().elidedText(m_path, Qt::ElideMiddle, std::max(0, width())));
}

// ---- GeneralSettingsView

GeneralSettingsView::GeneralSettingsView(QWidget* parent)
    : QWidget(parent)
    , m_appState(&AppState::shared()) {
    setObjectName(QStringLiteral("GeneralSettingsView"));
    QVBoxLayout* column = nullptr;
    // scrollingPage hands back the page's column through the out parameter; the sections are added
    // in display order.
    scrollingPage(this, &column);
    column->addWidget(makePlaybackSection());
    column->addWidget(makePodcastSection());
    column->addWidget(makeApplicationSection());
    column->addWidget(makeDownloadsSection());

    auto* footer = new QHBoxLayout;
    footer->setSpacing(6);
    footer->addWidget(new ColoredSymbol(QStringLiteral("info.circle"), 12, SystemColor::blue));
    footer->addWidget(
        label(QStringLiteral("Changes are saved automatically"), Text::caption, true));
    footer->addStretch(1);
    column->addLayout(footer);
    column->addStretch(1);

    // The combo box and the folder label follow AppState, so a choice made anywhere shows here.
    connect(m_appState, &AppState::selectedPodcastTypeChanged, this,
            &GeneralSettingsView::refreshPodcastType);
    connect(m_appState, &AppState::downloadLocationChanged, this,
            &GeneralSettingsView::refreshDownloadLocation);
    // The popover sets the default speed too: the segments follow at once.
    Preferences& preferences = Preferences::shared();
    // Each of these four signals leads to refreshPreferences, which reads all four values again at
    // once.
    for (const auto changed :
         {&Preferences::defaultSpeedChanged, &Preferences::autoPlayOnGenerationChanged,
          &Preferences::showNotificationsChanged, &Preferences::autoStartOnLoginChanged}) {
        connect(&preferences, changed, this, &GeneralSettingsView::refreshPreferences);
    }
    // Runs after every section exists, because refresh dereferences every control.
    refresh();
}

GeneralSettingsView::~GeneralSettingsView() {
    // The QPointer is already null if the dialog closed and deleted itself, and then this deletes
    // nothing.
    delete m_folderDialog; // a window of its own, not a child
}

QWidget* GeneralSettingsView::makePlaybackSection() {
    auto* card = new Card(QStringLiteral("Playback Settings"), QStringLiteral("play.circle.fill"),
                          SystemColor::blue);
    card->setObjectName(QStringLiteral("playbackSection"));
    QVBoxLayout* body = card->body();
    body->addWidget(label(QStringLiteral("Default Playback Speed"), Text::subheadline));
    m_speedPicker = new SegmentedPicker(speedTitles(), 1);
    m_speedPicker->setAccessibleName(QStringLiteral("Default Playback Speed"));
    // The segment index maps back to its case through the same order speedTitles used; Preferences
    // stores the case's raw value, which refreshPreferences converts back with fromRawValue.
    connect(m_speedPicker, &SegmentedPicker::activated, this, [](int index) {
        const PlaybackSpeed speed = allCases<PlaybackSpeed>()[static_cast<size_t>(index)];
        Preferences::shared().setDefaultSpeed(rawValue(speed));
    });
    body->addWidget(m_speedPicker);
    body->addWidget(
        label(QStringLiteral("Choose your preferred playback speed for audio generation"),
              Text::caption, true));
    body->addWidget(divider());
    auto* autoPlay = new SwitchRow(QStringLiteral("Auto-play on generation"),
                                   QStringLiteral("Automatically start playing audio after "
                                                  "generation completes"));
    // The toggle writes at once; refreshPreferences blocks its signals, so showing the stored
    // value does not write it again.
    m_autoPlay = autoPlay->toggle();
    connect(m_autoPlay, &QCheckBox::toggled, this,
            [](bool on) { Preferences::shared().setAutoPlayOnGeneration(on); });
    body->addWidget(autoPlay);
    return card;
}

QWidget* GeneralSettingsView::makePodcastSection() {
    auto* card = new Card(QStringLiteral("Podcast Generation"), QStringLiteral("mic.fill"),
                          SystemColor::purple);
    card->setObjectName(QStringLiteral("podcastSection"));
    QVBoxLayout* body = card->body();
    body->addWidget(label(QStringLiteral("Default Podcast Type"), Text::subheadline));
    m_podcastType = new QComboBox;
    m_podcastType->setAccessibleName(QStringLiteral("Default Podcast Type"));
    // Items are added in allCases order, so the combo index is the case index.
    for (const PodcastType type : allCases<PodcastType>()) {
        m_podcastType->addItem(rawValue(type));
    }
    // activated fires only for a choice the user makes, so setCurrentIndex in refreshPodcastType
    // does not write the type back.
    connect(m_podcastType, &QComboBox::activated, this, [this](int index) {
        m_appState->setSelectedPodcastType(allCases<PodcastType>()[static_cast<size_t>(index)]);
    });
    body->addWidget(m_podcastType, 0, Qt::AlignLeft);
    // Stays empty until refreshPodcastType fills it for the current type.
    m_podcastHelp = label(QString(), Text::caption, true);
    m_podcastHelp->setWordWrap(true);
    body->addWidget(m_podcastHelp);
    return card;
}

QWidget* GeneralSettingsView::makeApplicationSection() {
    auto* card =
        new Card(QStringLiteral("Application"), QStringLiteral("app.fill"), SystemColor::green);
    card->setObjectName(QStringLiteral("applicationSection"));
    QVBoxLayout* body = card->body();
    auto* login = new SwitchRow(QStringLiteral("Launch at login"),
                                QStringLiteral("Automatically start Lectoria when you log in"));
    m_launchAtLogin = login->toggle();
    // Goes through setLaunchAtLogin rather than straight to Preferences, because the autostart
    // entry has to change first.
    connect(m_launchAtLogin, &QCheckBox::toggled, this, &GeneralSettingsView::setLaunchAtLogin);
    body->addWidget(login);
    m_launchAtLoginProblem = label(QString(), Text::caption);
    m_launchAtLoginProblem->setObjectName(QStringLiteral("launchAtLoginProblem"));
    m_launchAtLoginProblem->setWordWrap(true);
    // The problem text is drawn in orange and stays hidden until a change fails.
    QPalette warning = m_launchAtLoginProblem->palette();
    warning.setColor(QPalette::WindowText, systemColor(SystemColor::orange, false));
    m_launchAtLoginProblem->setPalette(warning);
    m_launchAtLoginProblem->hide();
    body->addWidget(m_launchAtLoginProblem);
    body->addWidget(divider());
    auto* notifications =
        new SwitchRow(QStringLiteral("Show notifications"),
                      QStringLiteral("Display system notifications for downloads and saves"));
    m_notifications = notifications->toggle();
    connect(m_notifications, &QCheckBox::toggled, this,
            [](bool on) { Preferences::shared().setShowNotifications(on); });
    body->addWidget(notifications);
    return card;
}

// Changes the autostart entry first and stores the preference only if that worked. If asking to
// enable fails, the switch goes back off and the label reads "could not be added to the programs
// started at login (entry path): error".
void GeneralSettingsView::setLaunchAtLogin(bool on) {
    QString error;
    if (Autostart::setEnabled(on, &error)) {
        Preferences::shared().setAutoStartOnLogin(on);
        m_launchAtLoginProblem->hide();
        return;
    }
    Log::error(Log::Area::settings, QStringLiteral("❌ Failed to update launch at login: ") + error);
    // The switch shows what the session will do, not what was asked.
    const QSignalBlocker quiet(m_launchAtLogin);
    m_launchAtLogin->setChecked(!on);
    m_launchAtLoginProblem->setText(
        (on ? QStringLiteral("Lectoria could not be added to the programs started at login")
            : QStringLiteral("Lectoria could not be removed from the programs started at login")) +
        QStringLiteral(" (") + Autostart::entryPath() + QStringLiteral("): ") + error);
    m_launchAtLoginProblem->show();
}

QWidget* GeneralSettingsView::makeDownloadsSection() {
    auto* card = new Card(QStringLiteral("Downloads"), QStringLiteral("arrow.down.circle.fill"),
                          SystemColor::cyan);
    card->setObjectName(QStringLiteral("downloadsSection"));
    QVBoxLayout* body = card->body();
    body->addWidget(label(QStringLiteral("Download Location"), Text::subheadline));
    auto* row = new QHBoxLayout;
    row->setSpacing(12);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(4);
    // The path label and the "No location selected" label share the column;
    // refreshDownloadLocation shows exactly one of them.
    m_downloadPath = new ElidedPathLabel;
    m_downloadPath->setFont(SettingsStyle::font(Text::caption));
    m_noLocation = label(QStringLiteral("No location selected"), Text::caption, true);
    texts->addWidget(m_downloadPath);
    texts->addWidget(m_noLocation);
    texts->addWidget(label(QStringLiteral("Choose where downloaded MP3 files will be saved"),
                           Text::caption, true));
    row->addLayout(texts, 1);
    m_choose = new QPushButton(QStringLiteral("Choose..."));
    connect(m_choose, &QPushButton::clicked, this, &GeneralSettingsView::chooseDownloadLocation);
    row->addWidget(m_choose, 0, Qt::AlignVCenter);
    body->addLayout(row);
    return card;
}

// typeIndex is a position in allCases<PodcastType>(), not a raw value; each case has its own
// sentence, and the empty string after the switch is returned only for a value that matches no
// case.
QString GeneralSettingsView::podcastTypeHelpText(int typeIndex) {
    switch (allCases<PodcastType>()[static_cast<size_t>(typeIndex)]) {
    case PodcastType::educational:
        return QStringLiteral("Clear, structured teaching approach with key concepts and examples");
    case PodcastType::fictional:
        return QStringLiteral(
            "Engaging storytelling that makes content entertaining and memorable");
    case PodcastType::business:
        return QStringLiteral("Professional insights with strategic analysis and recommendations");
    case PodcastType::conversational:
        return QStringLiteral("Casual dialogue format making complex topics accessible");
    case PodcastType::deepDive:
        return QStringLiteral("Comprehensive, detailed exploration of all aspects");
    case PodcastType::quickSummary:
        return QStringLiteral("Condensed key points for quick overview and review");
    }
    return {};
}

// The three parts are independent, so their order does not matter.
void GeneralSettingsView::refresh() {
    refreshPreferences();
    refreshPodcastType();
    refreshDownloadLocation();
}

void GeneralSettingsView::refreshPreferences() {
    const Preferences& preferences = Preferences::shared();
    // A rate that is no case selects no segment.
    const auto speed = fromRawValue<PlaybackSpeed>(preferences.defaultSpeed());
    m_speedPicker->setCurrentIndex(speed ? caseIndex(*speed) : -1);
    // Every pair is a switch and the stored flag it shows.
    for (const auto& [toggle, on] : {std::pair{m_autoPlay, preferences.autoPlayOnGeneration()},
                                     std::pair{m_launchAtLogin, preferences.autoStartOnLogin()},
                                     std::pair{m_notifications, preferences.showNotifications()}}) {
        // Showing the stored value writes nothing.
        const QSignalBlocker quiet(toggle);
        toggle->setChecked(on);
    }
}

void GeneralSettingsView::refreshPodcastType() {
    // One index serves both the combo box and the help text, since both follow allCases order.
    const int index = caseIndex(m_appState->selectedPodcastType());
    m_podcastType->setCurrentIndex(index);
    m_podcastHelp->setText(podcastTypeHelpText(index));
}

void GeneralSettingsView::refreshDownloadLocation() {
    const QUrl& folder = m_appState->downloadLocation();
    // An empty URL means no folder has been chosen: the label gets an empty path and is hidden,
    // and the placeholder shows instead.
    const bool known = !folder.isEmpty();
    m_downloadPath->setPath(known ? folder.toLocalFile() : QString());
    m_downloadPath->setVisible(known);
    m_noLocation->setVisible(!known);
}

void GeneralSettingsView::chooseDownloadLocation() {
    // A second click brings the open chooser to the front instead of making another.
    if (m_folderDialog) {
        m_folderDialog->raise();
        m_folderDialog->activateWindow();
        return;
    }
    // Not attached to the settings window: it stays usable meanwhile.
    m_folderDialog = new QFileDialog(nullptr, QStringLiteral("Choose where to save downloaded "
                                                             "audio files"));
    // The dialog deletes itself when it closes, which clears m_folderDialog, so the next click
    // makes a new one.
    m_folderDialog->setAttribute(Qt::WA_DeleteOnClose);
    m_folderDialog->setFileMode(QFileDialog::Directory);
    m_folderDialog->setOption(QFileDialog::ShowDirsOnly);
    m_folderDialog->setLabelText(QFileDialog::Accept, QStringLiteral("Choose"));
    // An empty selection is ignored. A chosen folder goes to AppState, whose
    // downloadLocationChanged signal brings it back into the label through
    // refreshDownloadLocation.
    connect(m_folderDialog, &QFileDialog::fileSelected, this, [this](const QString& folder) {
        if (!folder.isEmpty()) {
            m_appState->setDownloadLocation(QUrl::fromLocalFile(folder));
        }
    });
    // open() returns at once; the choice arrives later through fileSelected.
    m_folderDialog->open();
}
