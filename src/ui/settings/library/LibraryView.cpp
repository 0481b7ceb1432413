#include "ui/settings/library/LibraryView.h"

#include "core/Async.h"
#include "core/Graphemes.h"
#include "core/Log.h"
#include "core/coding/Coding.h"
#include "platform/Desktop.h"
#include "services/library/SavedAudioManager.h"
#include "ui/player/FloatingPlayerAuxiliaryViews.h"
#include "ui/settings/TabPieces.h"
#include "ui/settings/library/LazyRowList.h"
#include "ui/settings/library/ListPieces.h"
#include "ui/settings/usage/UsageFormat.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSet>
#include <QStackedLayout>
#include <QToolButton>
#include <QVBoxLayout>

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

    QWidget* details = ListPieces::detailsColumn(m_title, {{QStringLiteral("calendar"), &m_date},
                                                           {QStringLiteral("clock"), &m_duration},
                                                           {QStringLiteral("doc.text"), &m_words}});
    layout->addLayout(
        ListPieces::headerLine(QStringLiteral("bookmark.circle.fill"), details, m_play, m_delete));
    connect(m_delete, &QToolButton::clicked, this, &SavedAudioRow::confirmDelete);

    auto* notesLine = new QHBoxLayout;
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
    m_editor->setPlainText(m_editedNotes);
    connect(m_editor, &QPlainTextEdit::textChanged, this, &SavedAudioRow::editorChanged);
    panel->addWidget(m_editor);
    auto* buttons = new QHBoxLayout(m_noteButtons);
    buttons->setContentsMargins(0, 0, 0, 0);
    m_saveNotes->setDefault(true);
    connect(m_cancelNotes, &QPushButton::clicked, this, &SavedAudioRow::cancelNotes);
    connect(m_saveNotes, &QPushButton::clicked, this, &SavedAudioRow::saveNotes);
    buttons->addWidget(m_cancelNotes);
    buttons->addWidget(m_saveNotes);
    buttons->addStretch();
    panel->addWidget(m_noteButtons);
    QFont italic = m_hint->font();
    italic.setItalic(true);
    m_hint->setFont(italic);
    panel->addWidget(m_hint);
    m_panel->setVisible(m_isExpanded);
    static_cast<QVBoxLayout*>(layout())->addWidget(m_panel);
}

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

void SavedAudioRow::setExpanded(bool expanded) {
    if (expanded) {
        ensurePanel();
    }
    m_isExpanded = expanded;
    refreshNotes();
}

bool SavedAudioRow::showsNoteButtons() const {
    return m_isEditingNotes && m_editedNotes != m_audio.notes;
}

QString SavedAudioRow::characterCountText() const {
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

void SavedAudioRow::saveNotes() {
    ensurePanel();
    SavedAudio changed = m_audio;
    changed.notes = m_editedNotes;
    m_saveNotes->setEnabled(false);
    whenFinished(
        SavedAudioManager::shared().update(changed), this,
        [this, changed] {
            m_saveNotes->setEnabled(true);
            m_audio = changed;
            m_isEditingNotes = false;
            refreshNotes();
            Log::info(Log::Area::settings, QStringLiteral("✅ Notes saved"));
        },
        [this](const QString& error) {
            m_saveNotes->setEnabled(true);
            Log::error(Log::Area::settings, QStringLiteral("❌ Failed to save notes: ") + error);
        });
}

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
    if (Desktop::current().runAlert(alert) == 1) {
        deleteAudio();
    }
}

void SavedAudioRow::deleteAudio() {
    Log::info(Log::Area::settings,
              QStringLiteral("🗑️ Deleting audio: ") + Coding::encodeUUID(m_audio.id));
    whenFinished(
        SavedAudioManager::shared().deleteAudio(m_audio.id), this, [] {},
        [](const QString& error) {
            Log::error(Log::Area::settings, QStringLiteral("❌ Failed to delete audio: ") + error);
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

bool LibraryView::showsEmptyState() const {
    return m_stack->currentWidget() == m_empty;
}

SavedAudioRow* LibraryView::row(const QUuid& id) const {
    return static_cast<SavedAudioRow*>(m_list->row(id));
}
