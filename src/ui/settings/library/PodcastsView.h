#pragma once

#include "models/library/Podcast.h"
#include "ui/settings/library/ListPieces.h"

#include <QFrame>
#include <QWidget>

class ClampedLabel;
class LazyRowList;
class QLabel;
class QStackedLayout;
class QToolButton;

// One podcast: its details, play and delete, and its summary on demand.
class PodcastRow : public QFrame {
    Q_OBJECT
public:
    explicit PodcastRow(const Podcast& podcast, QWidget* parent = nullptr);

    const Podcast& podcast() const { return m_podcast; }
    void setPodcast(const Podcast& podcast);

    bool isExpanded() const { return m_isExpanded; }
    void setExpanded(bool expanded);
    bool showsSummary() const;
    QString titleText() const;
    QString durationText() const;
    QString wordsText() const;
    ListPieces::PlayButton* playButton() const { return m_play; }
    ListPieces::IconButton* deleteButton() const { return m_delete; }

    void playPodcast();
    // Asks, then deletes through the podcast list.
    void confirmDelete();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void deletePodcast();
    void refresh();

    Podcast m_podcast;
    bool m_isExpanded = false;
    ClampedLabel* m_title;
    QLabel* m_date = nullptr;
    QLabel* m_duration = nullptr;
    QLabel* m_style = nullptr;
    ListPieces::PlayButton* m_play;
    ListPieces::IconButton* m_delete;
    ListPieces::DisclosureButton* m_toggle;
    QLabel* m_words;
    QLabel* m_summary;
};

// The Podcasts tab: the generated podcasts, newest first, or a hint while
// there are none. It follows PodcastManager's list.
class PodcastsView : public QWidget {
    Q_OBJECT
public:
    explicit PodcastsView(QWidget* parent = nullptr);

    bool showsEmptyState() const;
    LazyRowList* list() const { return m_list; }
    PodcastRow* row(const QUuid& id) const;

private:
    void showList();

    QStackedLayout* m_stack;
    QWidget* m_empty;
    LazyRowList* m_list;
    QList<int> m_positions;
};
