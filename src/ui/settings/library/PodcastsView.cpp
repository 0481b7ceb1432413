/*
 * Shows the generated podcasts as rows built on demand and keeps them in step with
 * PodcastManager's saved list. PodcastsView stacks the empty page over a LazyRowList; on each
 * savedPodcastsChanged it rebuilds the row keys and m_positions, which the list's make and update
 * callbacks use to find each row's podcast. A PodcastRow copies its podcast, fills its labels in
 * setPodcast, and sends play and delete to PodcastManager. refresh keeps the disclosure text and
 * the summary's visibility in step with m_isExpanded.
 */
#include "ui/settings/library/PodcastsView.h"

#include "core/Async.h"
#include "core/Log.h"
#include "core/coding/Coding.h"
#include "platform/Desktop.h"
#include "services/library/PodcastManager.h"
#include "ui/player/FloatingPlayerAuxiliaryViews.h"
#include "ui/settings/TabPieces.h"
#include "ui/settings/library/LazyRowList.h"
#include "ui/settings/library/ListPieces.h"
#include "ui/settings/usage/UsageFormat.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QSet>
#include <QStackedLayout>
#include <QToolButton>
#include <QVBoxLayout>

using namespace TabPieces;

PodcastRow::PodcastRow(const Podcast& podcast, QWidget* parent)
    : QFrame(parent)
    , m_podcast(podcast)
    , m_title(new ClampedLabel(2))
    , m_play(new ListPieces::PlayButton(QStringLiteral("Play podcast"),
                                        QStringLiteral("Stop podcast"), [this] { playPodcast(); }))
    , m_delete(ListPieces::deleteButton(QStringLiteral("Delete podcast")))
    , m_toggle(new ListPieces::DisclosureButton)
    , m_words(secondaryText(QString(), Style::caption))
    , m_summary(text(QString(), Style::body)) {
    setObjectName(QStringLiteral("PodcastRow"));
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(12);
    // m_date, m_duration and m_style start null and are passed by address for detailsColumn to
    // fill, so setPodcast, which writes to them, runs last in the constructor.
    QWidget* details = ListPieces::detailsColumn(m_title, {{QStringLiteral("calendar"), &m_date},
                                                           {QStringLiteral("clock"), &m_duration},
                                                           {QStringLiteral("tag"), &m_style}});
    layout->addLayout(
        ListPieces::headerLine(QStringLiteral("waveform.circle.fill"), details, m_play, m_delete));
    connect(m_delete, &QToolButton::clicked, this, &PodcastRow::confirmDelete);

    auto* line = new QHBoxLayout;
    // The toggle flips the stored state; refresh then rewrites its text and shows or hides the
    // summary.
    connect(m_toggle, &QToolButton::clicked, this, [this] { setExpanded(!m_isExpanded); });
    line->addWidget(m_toggle);
    line->addStretch();
    m_words->setObjectName(QStringLiteral("WordCount"));
    line->addWidget(m_words);
    layout->addLayout(line);

    m_summary->setObjectName(QStringLiteral("Summary"));
    m_summary->setWordWrap(true);
    m_summary->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_summary->setContentsMargins(0, 4, 0, 0);
    layout->addWidget(m_summary);
    // This also runs refresh, which hides the summary since m_isExpanded starts false.
    setPodcast(podcast);
}

void PodcastRow::setPodcast(const Podcast& podcast) {
    // The list calls this again on a reused row, so every label and the play button's file are
    // rewritten from the new value, while the expanded state is kept.
    m_podcast = podcast;
    m_title->setFullText(podcast.title);
    m_date->setText(UsageFormat::mediumDateTime(podcast.generationDate));
    m_duration->setText(podcast.formattedDuration());
    m_style->setText(rawValue(podcast.podcastType));
    m_words->setText(QString::number(podcast.wordCount) + QStringLiteral(" words"));
    m_summary->setText(podcast.summary);
    // The play button compares this URL with the player's current one to choose between the play
    // and stop symbols.
    m_play->setFile(podcast.audioURL);
    refresh();
}

void PodcastRow::paintEvent(QPaintEvent*) {
    ListPieces::paintRowBackground(this);
}

void PodcastRow::setExpanded(bool expanded) {
    m_isExpanded = expanded;
    refresh();
}

void PodcastRow::refresh() {
    m_toggle->setExpanded(m_isExpanded, QStringLiteral("Hide Summary"),
                          QStringLiteral("Show Summary"));
    m_summary->setVisible(m_isExpanded);
}

bool PodcastRow::showsSummary() const {
    // isVisibleTo reports the row's own choice even while the row itself is hidden.
    return m_summary->isVisibleTo(this);
}

QString PodcastRow::titleText() const {
    return m_title->text();
}

QString PodcastRow::durationText() const {
    return m_duration->text();
}

QString PodcastRow::wordsText() const {
    return m_words->text();
}

void PodcastRow::playPodcast() {
    Log::info(Log::Area::settings,
              QStringLiteral("▶️ Playing podcast: ") + Coding::encodeUUID(m_podcast.id));
    PodcastManager::shared().playPodcast(m_podcast);
}

void PodcastRow::confirmDelete() {
    Alert alert;
    alert.style = Alert::Style::warning;
    alert.messageText = QStringLiteral("Delete Podcast?");
    alert.informativeText = QStringLiteral("Are you sure you want to delete '") + m_podcast.title +
                            QStringLiteral("'? This action cannot be undone.");
    alert.buttons = {QStringLiteral("Cancel"), QStringLiteral("Delete")};
    // Answers follow the order of buttons, 0 for Cancel and 1 for Delete, so any other answer
    // leaves the podcast in place.
    if (Desktop::current().runAlert(alert) == 1) {
        deletePodcast();
    }
}

void PodcastRow::deletePodcast() {
    Log::info(Log::Area::settings,
              QStringLiteral("🗑️ Deleting podcast: ") + Coding::encodeUUID(m_podcast.id));
    // The success handler does nothing; only a failure acts, logging the error and showing it with
    // the podcast's title.
    whenFinished(
        PodcastManager::shared().deletePodcast(m_podcast.id), this, [] {},
        [this](const QString& error) {
            Log::error(Log::Area::settings, QStringLiteral("❌ Failed to delete podcast: ") + error);
            ListPieces::showFailure(QStringLiteral("Podcast Not Deleted"), error,
                                    u'\'' + m_podcast.title +
                                        QStringLiteral("' and its audio stay in your podcasts."));
        });
}

PodcastsView::PodcastsView(QWidget* parent)
    : QWidget(parent) {
    setObjectName(QStringLiteral("PodcastsView"));
    m_stack = new QStackedLayout(this);
    m_empty = ListPieces::emptyState(
        QStringLiteral("mic.slash"), QStringLiteral("No Podcasts Yet"),
        QStringLiteral("Generate podcasts from any text using the 'Generate Podcast' button in "
                       "the floating player."));
    m_list = new LazyRowList(
        [this](int index) {
            // The index is the row's place among the keys, mapped through m_positions to the
            // podcast's place in the manager's list; the two differ once a repeated id has been
            // skipped.
            return new PodcastRow(
                PodcastManager::shared().savedPodcasts().at(m_positions.at(index)));
        },
        [this](QWidget* row, int index) {
            // Reused rows are refilled through the same mapping instead of being built again.
            static_cast<PodcastRow*>(row)->setPodcast(
                PodcastManager::shared().savedPodcasts().at(m_positions.at(index)));
        },
        this);
    m_list->setObjectName(QStringLiteral("PodcastList"));
    m_stack->addWidget(m_empty);
    m_stack->addWidget(m_list);
    connect(&PodcastManager::shared(), &PodcastManager::savedPodcastsChanged, this,
            &PodcastsView::showList);
    showList();
}

void PodcastsView::showList() {
    const QList<Podcast>& podcasts = PodcastManager::shared().savedPodcasts();
    QList<QUuid> keys;
    QSet<QUuid> seen;
    // m_positions is rebuilt alongside the keys, before setKeys, so any callback that setKeys runs
    // reads positions that match the new keys.
    m_positions.clear();
    for (int position = 0; position < podcasts.size(); ++position) {
        // A podcast whose id already appeared is skipped, so keys stay unique and the first one
        // wins. Example: ids A, B, A give keys A, B and positions 0, 1.
        if (!seen.contains(podcasts[position].id)) {
            seen.insert(podcasts[position].id);
            keys << podcasts[position].id;
            m_positions << position;
        }
    }
    m_list->setKeys(keys);
    // The page is chosen from the manager's list, not the keys; a list that is not empty always
    // yields at least one key.
    m_stack->setCurrentWidget(podcasts.isEmpty() ? m_empty : static_cast<QWidget*>(m_list));
}

bool PodcastsView::showsEmptyState() const {
    return m_stack->currentWidget() == m_empty;
}

PodcastRow* PodcastsView::row(const QUuid& id) const {
    // Every row the list builds comes from the factory above, which makes a PodcastRow; the result
    // is whatever the list holds for that id.
    return static_cast<PodcastRow*>(m_list->row(id));
}
