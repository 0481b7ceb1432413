/*
 * Shows the saved-audio library as a LazyRowList of SavedAudioRow widgets, or an empty state when
 * there are no clips. The keys are rebuilt whenever SavedAudioManager reports a change. Each row
 * plays or deletes its clip through the manager and edits its notes in a panel that is made on
 * first expansion. m_editedNotes holds the typed text, and m_isEditingNotes marks it as work not
 * yet saved. LibraryView watches its top-level window for Close and, when rows hold unsaved notes,
 * asks whether to save them, discard them or cancel.
 */
#include "ui/settings/library/LibraryView.h"

#include "core/Async.h"
#include "core/Graphemes.h"
#include "core/Log.h"
#include "core/coding/Coding.h"
#include "platform/Desktop.h"
#include "services/library/SavedAudioManager.h"
#include "ui/desktop/WidgetDesktop.h"
#include "ui/player/FloatingPlayerAuxiliaryViews.h"
#include "ui/settings/TabPieces.h"
#include "ui/settings/library/LazyRowList.h"
#include "ui/settings/library/ListPieces.h"
#include "ui/settings/usage/UsageFormat.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSet>
#include <QStackedLayout>
#include <QToolButton>
#include <QVBoxLayout>

#include <memory>

using namespace TabPieces;

SavedAudioRow::SavedAudioRow(const SavedAudio& audio, QWidget* parent)
    : QFrame(parent)
    , m_audio(audio)
    , m_editedNotes(audio.notes)
    , m_title(new ClampedLabel(2))
    , m_play(new ListPieces::PlayButton(QStringLiteral("Play audio"), QStringLiteral("Stop audio"),
                                        [this] { playAudio(); }))
    , m_delete(ListPieces::deleteButton(QStringLiteral("Delete audio")))
    , m_toggle(new ListPieces::DisclosureButton)
    , m_count(secondaryText(QString(), Style::caption)) {
    setObjectName(QStringLiteral("SavedAudioRow"));
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(12);

    // detailsColumn fills m_date, m_duration and m_words through the pointers passed, before
    // setAudio writes into them.
    QWidget* details = ListPieces::detailsColumn(m_title, {{QStringLiteral("calendar"), &m_date},
                                                           {QStringLiteral("clock"), &m_duration},
                                                           {QStringLiteral("doc.text"), &m_words}});
    layout->addLayout(
        ListPieces::headerLine(QStringLiteral("bookmark.circle.fill"), details, m_play, m_delete));
    connect(m_delete, &QToolButton::clicked, this, &SavedAudioRow::confirmDelete);

    auto* notesLine = new QHBoxLayout;
    // The first expansion builds the notes panel; collapsing only hides it.
    connect(m_toggle, &QToolButton::clicked, this, [this] { setExpanded(!m_isExpanded); });
    notesLine->addWidget(m_toggle);
    notesLine->addStretch();
    m_count->setObjectName(QStringLiteral("CharacterCount"));
    notesLine->addWidget(m_count);
    layout->addLayout(notesLine);

    setAudio(audio);
    refreshNotes();
}

// The editor is made when the notes are first opened: a long library
// opens without a text editor per row.
void SavedAudioRow::ensurePanel() {
    if (m_panel) {
        return;
    }
    m_panel = new QWidget;
    m_editor = new QPlainTextEdit;
    m_noteButtons = new QWidget;
    m_cancelNotes = new QPushButton(QStringLiteral("Cancel"));
    m_saveNotes = new QPushButton(QStringLiteral("Save Notes"));
    m_hint = secondaryText(QStringLiteral("Add notes about this audio..."), Style::caption);
    auto* panel = new QVBoxLayout(m_panel);
    panel->setContentsMargins(0, 4, 0, 0);
    panel->setSpacing(8);
    m_editor->setObjectName(QStringLiteral("NotesEditor"));
    m_editor->setMinimumHeight(80);
    m_editor->setMaximumHeight(200);
    m_editor->setTabChangesFocus(true);
    // The editor starts from m_editedNotes, so it shows the same text the row already counts.
    m_editor->setPlainText(m_editedNotes);
    connect(m_editor, &QPlainTextEdit::textChanged, this, &SavedAudioRow::editorChanged);
    panel->addWidget(m_editor);
    auto* buttons = new QHBoxLayout(m_noteButtons);
    buttons->setContentsMargins(0, 0, 0, 0);
    m_saveNotes->setDefault(true);
    connect(m_cancelNotes, &QPushButton::clicked, this, &SavedAudioRow::cancelNotes);
    connect(m_saveNotes, &QPushButton::clicked, this, [this] { (void)saveNotes(); });
    buttons->addWidget(m_cancelNotes);
    buttons->addWidget(m_saveNotes);
    buttons->addStretch();
    panel->addWidget(m_noteButtons);
    QFont italic = m_hint->font();
    italic.setItalic(true);
    m_hint->setFont(italic);
    panel->addWidget(m_hint);
    // The panel follows the current expansion and goes into the row's own layout, below the notes
    // line.
    m_panel->setVisible(m_isExpanded);
    static_cast<QVBoxLayout*>(layout())->addWidget(m_panel);
}

// Replaces the clip but leaves m_editedNotes and m_isEditingNotes alone, so text typed in a row
// survives a library refresh that reuses the row through LazyRowList's update callback.
void SavedAudioRow::setAudio(const SavedAudio& audio) {
    m_audio = audio;
    m_title->setFullText(audio.title);
    m_date->setText(UsageFormat::mediumDateTime(audio.createdDate));
    m_duration->setText(audio.formattedDuration());
    m_words->setText(QString::number(audio.wordCount) + QStringLiteral(" words"));
    m_play->setFile(audio.audioURL);
    refreshNotes();
}

QString SavedAudioRow::titleText() const {
    return m_title->text();
}

void SavedAudioRow::paintEvent(QPaintEvent*) {
    ListPieces::paintRowBackground(this);
}

// Collapsing keeps the panel and its text; only expanding may create it.
void SavedAudioRow::setExpanded(bool expanded) {
    if (expanded) {
        ensurePanel();
    }
    m_isExpanded = expanded;
    refreshNotes();
}

bool SavedAudioRow::hasUnsavedNotes() const {
    // Typing "a" and then deleting it leaves m_isEditingNotes true, but the text equals the stored
    // notes, so nothing counts as unsaved.
    return m_isEditingNotes && m_editedNotes != m_audio.notes;
}

QString SavedAudioRow::characterCountText() const {
    // isVisibleTo(this) judges visibility relative to the row, so the count is reported even while
    // the window is not shown.
    return m_count->isVisibleTo(this) ? m_count->text() : QString();
}

void SavedAudioRow::editorChanged() {
    m_editedNotes = m_editor->toPlainText();
    m_isEditingNotes = true;
    refreshNotes();
}

void SavedAudioRow::refreshNotes() {
    m_toggle->setExpanded(m_isExpanded, QStringLiteral("Hide Notes"), QStringLiteral("Show Notes"));
    if (!m_panel) {
        m_count->setVisible(false);
        return;
    }
    m_panel->setVisible(m_isExpanded);
    // The count shows only when the panel is open and holds text; the hint shows only while the
    // text is empty.
    const bool counted = m_isExpanded && !m_editedNotes.isEmpty();
    m_count->setText(QString::number(Graphemes::count(m_editedNotes)) +
                     QStringLiteral(" characters"));
    m_count->setVisible(counted);
    m_noteButtons->setVisible(showsNoteButtons());
    m_hint->setVisible(m_editedNotes.isEmpty());
}

void SavedAudioRow::playAudio() {
    Log::info(Log::Area::settings,
              QStringLiteral("▶️ Playing saved audio: ") + Coding::encodeUUID(m_audio.id));
    SavedAudioManager::shared().play(m_audio);
}

// Saves a copy of the clip with the edited notes and disables Save until the update finishes. The
// future yields true on success, or false after a logged and shown failure.
QFuture<bool> SavedAudioRow::saveNotes() {
    ensurePanel();
    SavedAudio changed = m_audio;
    changed.notes = m_editedNotes;
    m_saveNotes->setEnabled(false);
    return continueOn(
        SavedAudioManager::shared().update(changed), this, [this, changed](QFuture<void> done) {
            m_saveNotes->setEnabled(true);
            try {
                // waitForFinished rethrows an exception stored in the future, which sends a failed
                // update into the catch.
                done.waitForFinished();
            } catch (...) {
                // The text stays in the editor, with its buttons.
                const QString error = describeFailure(std::current_exception());
                Log::error(Log::Area::settings, QStringLiteral("❌ Failed to save notes: ") + error);
                ListPieces::showFailure(QStringLiteral("Notes Not Saved"), error,
                                        QStringLiteral("Your notes on '") + m_audio.title +
                                            QStringLiteral("' stay in the editor: press Save "
                                                           "Notes to try again."));
                return false;
            }
            // m_audio changes only after success, so after a failure hasUnsavedNotes stays true.
            m_audio = changed;
            // Typed on meanwhile: that is still to be saved.
            m_isEditingNotes = m_editedNotes != changed.notes;
            refreshNotes();
            Log::info(Log::Area::settings, QStringLiteral("✅ Notes saved"));
            return true;
        });
}

// Puts the stored notes back. The blocker keeps editorChanged from marking the row as edited
// again.
void SavedAudioRow::cancelNotes() {
    ensurePanel();
    m_editedNotes = m_audio.notes;
    {
        const QSignalBlocker quiet(m_editor);
        m_editor->setPlainText(m_editedNotes);
    }
    m_isEditingNotes = false;
    refreshNotes();
}

void SavedAudioRow::confirmDelete() {
    Alert alert;
    alert.style = Alert::Style::warning;
    alert.messageText = QStringLiteral("Delete Audio?");
    alert.informativeText = QStringLiteral("Are you sure you want to delete '") + m_audio.title +
                            QStringLiteral("'? This action cannot be undone.");
    alert.buttons = {QStringLiteral("Cancel"), QStringLiteral("Delete")};
    // runAlert returns the index of the button pressed, and 1 is "Delete".
    if (Desktop::current().runAlert(alert) == 1) {
        deleteAudio();
    }
}

void SavedAudioRow::deleteAudio() {
    Log::info(Log::Area::settings,
              QStringLiteral("🗑️ Deleting audio: ") + Coding::encodeUUID(m_audio.id));
    // Nothing happens here on success; only a failure is logged and shown.
    whenFinished(
        SavedAudioManager::shared().deleteAudio(m_audio.id), this, [] {},
        [this](const QString& error) {
            Log::error(Log::Area::settings, QStringLiteral("❌ Failed to delete audio: ") + error);
            ListPieces::showFailure(QStringLiteral("Audio Not Deleted"), error,
                                    u'\'' + m_audio.title +
                                        QStringLiteral("' and its audio stay in your library."));
        });
}

LibraryView::LibraryView(QWidget* parent)
    : QWidget(parent) {
    setObjectName(QStringLiteral("LibraryView"));
    m_stack = new QStackedLayout(this);
    m_empty = ListPieces::emptyState(
        QStringLiteral("bookmark.slash"), QStringLiteral("No Saved Audio Yet"),
        QStringLiteral("Save audio clips from the floating player to access them later. Add notes "
                       "and organize your audio library."));
    // Both callbacks read the manager's current list through m_positions, which maps a list index
    // to the clip's position; showList rebuilds m_positions before setKeys, so the two agree.
    m_list = new LazyRowList(
        [this](int index) {
            return new SavedAudioRow(
                SavedAudioManager::shared().savedAudioList().at(m_positions.at(index)));
        },
        [this](QWidget* row, int index) {
            static_cast<SavedAudioRow*>(row)->setAudio(
                SavedAudioManager::shared().savedAudioList().at(m_positions.at(index)));
        },
        this);
    m_list->setObjectName(QStringLiteral("LibraryList"));
    m_stack->addWidget(m_empty);
    m_stack->addWidget(m_list);
    connect(&SavedAudioManager::shared(), &SavedAudioManager::savedAudioListChanged, this,
            &LibraryView::showList);
    showList();
}

// Ids [A, B, A, C] give keys [A, B, C] and positions [0, 1, 3].
void LibraryView::showList() {
    const QList<SavedAudio>& clips = SavedAudioManager::shared().savedAudioList();
    QList<QUuid> keys;
    QSet<QUuid> seen;
    m_positions.clear();
    for (int position = 0; position < clips.size(); ++position) {
        // One row per clip, should a clip be listed twice.
        if (!seen.contains(clips[position].id)) {
            seen.insert(clips[position].id);
            keys << clips[position].id;
            m_positions << position;
        }
    }
    m_list->setKeys(keys);
    m_stack->setCurrentWidget(clips.isEmpty() ? m_empty : static_cast<QWidget*>(m_list));
}

// Only built rows are checked: notes are edited only in a built row. Keys are visited in list
// order, which is the order of the titles in the alert.
QList<SavedAudioRow*> LibraryView::rowsWithUnsavedNotes() const {
    QList<SavedAudioRow*> rows;
    for (const QUuid& id : m_list->keys()) {
        auto* made = static_cast<SavedAudioRow*>(m_list->row(id));
        if (made && made->hasUnsavedNotes()) {
            rows << made;
        }
    }
    return rows;
}

void LibraryView::showEvent(QShowEvent* event) {
    // The window the view is in is known once it shows: it may close only
    // once it was asked about notes not saved.
    if (window() != m_watchedWindow) {
        if (m_watchedWindow) {
            m_watchedWindow->removeEventFilter(this);
        }
        // When the view moves into another window, the filter moves with it.
        m_watchedWindow = window();
        m_watchedWindow->installEventFilter(this);
    }
    QWidget::showEvent(event);
}

bool LibraryView::eventFilter(QObject* watched, QEvent* event) {
    // Ignoring the event and returning true keeps the window open.
    if (watched == m_watchedWindow && event->type() == QEvent::Close && !mayClose()) {
        event->ignore();
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

bool LibraryView::mayClose() {
    const QList<SavedAudioRow*> rows = rowsWithUnsavedNotes();
    if (rows.isEmpty()) {
        return true;
    }
    QStringList titles;
    for (const SavedAudioRow* row : rows) {
        titles << u'\'' + row->audio().title + u'\'';
    }
    // One title gives 'A'; three give 'A', 'B' and 'C'.
    const QString named = titles.size() == 1
                              ? titles.first()
                              : titles.mid(0, titles.size() - 1).join(QStringLiteral(", ")) +
                                    QStringLiteral(" and ") + titles.last();
    Alert alert;
    alert.style = Alert::Style::warning;
    alert.messageText = QStringLiteral("Save your notes before closing?");
    alert.informativeText = QStringLiteral("Your changes to the notes on ") + named +
                            QStringLiteral(" are not saved. If you close without saving, they "
                                           "are lost.");
    alert.buttons = {QStringLiteral("Save Notes"), QStringLiteral("Don't Save"),
                     QStringLiteral("Cancel")};
    // Read now, because the saves finish after this method has returned.
    const bool quitting = WidgetDesktop::isQuitting();
    switch (Desktop::current().runAlert(alert)) {
    case 0: {
        // The window closes once every note is stored, and Lectoria quits
        // if that is what closed it; one that fails says so, and the window
        // stays.
        auto left = std::make_shared<qsizetype>(rows.size());
        auto allSaved = std::make_shared<bool>(true);
        for (SavedAudioRow* row : rows) {
            whenFinished(
                row->saveNotes(), this,
                [this, left, allSaved, quitting](bool saved) {
                    *allSaved = *allSaved && saved;
                    // Only the last save to finish can reach zero, and the window closes only if
                    // every save succeeded.
                    if (--*left == 0 && *allSaved && m_watchedWindow) {
                        m_watchedWindow->close();
                        if (quitting) {
                            Desktop::current().terminate();
                        }
                    }
                },
                [left, allSaved](const QString&) {
                    *allSaved = false;
                    --*left;
                });
        }
        // The close waits for the saves.
        return false;
    }
    // "Don't Save" discards each row's edits, then lets the close go ahead.
    case 1:
        for (SavedAudioRow* row : rows) {
            row->cancelNotes();
        }
        return true;
    // Cancel, or any other answer, keeps the window open.
    default:
        return false;
    }
}

bool LibraryView::showsEmptyState() const {
    return m_stack->currentWidget() == m_empty;
}

// Null for a clip whose row has not been built yet.
SavedAudioRow* LibraryView::row(const QUuid& id) const {
    return static_cast<SavedAudioRow*>(m_list->row(id));
}
