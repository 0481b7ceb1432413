#pragma once

#include "models/library/SavedAudio.h"
#include "ui/settings/library/ListPieces.h"

#include <QFrame>
#include <QFuture>
#include <QPointer>
#include <QWidget>

class ClampedLabel;
class LazyRowList;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QStackedLayout;
class QToolButton;

// One saved clip: its details, play and delete, and a notes panel that
// opens under it.
class SavedAudioRow : public QFrame {
    Q_OBJECT
public:
    explicit SavedAudioRow(const SavedAudio& audio, QWidget* parent = nullptr);

    const SavedAudio& audio() const { return m_audio; }
    // A new version of the same clip; what is typed into the notes stays.
    void setAudio(const SavedAudio& audio);

    bool isExpanded() const { return m_isExpanded; }
    void setExpanded(bool expanded);
    const QString& editedNotes() const { return m_editedNotes; }
    bool isEditingNotes() const { return m_isEditingNotes; }
    // Whether notes were typed that the library does not hold yet.
    bool hasUnsavedNotes() const;
    // Whether "Cancel" and "Save Notes" are offered: while notes are unsaved.
    bool showsNoteButtons() const { return hasUnsavedNotes(); }
    QString characterCountText() const;

    // The notes panel's parts, made when first asked for.
    QPlainTextEdit* notesEditor() {
        ensurePanel();
        return m_editor;
    }
    ListPieces::PlayButton* playButton() const { return m_play; }
    ListPieces::IconButton* deleteButton() const { return m_delete; }
    QPushButton* cancelNotesButton() {
        ensurePanel();
        return m_cancelNotes;
    }
    QPushButton* saveNotesButton() {
        ensurePanel();
        return m_saveNotes;
    }
    QString titleText() const;

    void playAudio();
    // Stores the notes typed; whether they were stored. One that fails says
    // so and keeps the text in the editor.
    QFuture<bool> saveNotes();
    void cancelNotes();
    // Asks, then deletes through the library.
    void confirmDelete();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void ensurePanel();
    void deleteAudio();
    void editorChanged();
    void refreshNotes();

    SavedAudio m_audio;
    bool m_isExpanded = false;
    QString m_editedNotes;
    bool m_isEditingNotes = false;

    ClampedLabel* m_title;
    QLabel* m_date = nullptr;
    QLabel* m_duration = nullptr;
    QLabel* m_words = nullptr;
    ListPieces::PlayButton* m_play;
    ListPieces::IconButton* m_delete;
    ListPieces::DisclosureButton* m_toggle;
    QLabel* m_count;
    QWidget* m_panel = nullptr;
    QPlainTextEdit* m_editor = nullptr;
    QWidget* m_noteButtons = nullptr;
    QPushButton* m_cancelNotes = nullptr;
    QPushButton* m_saveNotes = nullptr;
    QLabel* m_hint = nullptr;
};

// The Library tab: the saved clips, newest first, or a hint while there
// are none. It follows SavedAudioManager's list. Its window does not close
// over notes not saved without asking whether to save them.
class LibraryView : public QWidget {
    Q_OBJECT
public:
    explicit LibraryView(QWidget* parent = nullptr);

    bool showsEmptyState() const;
    LazyRowList* list() const { return m_list; }
    SavedAudioRow* row(const QUuid& id) const;
    // The rows whose notes are not saved, in list order.
    QList<SavedAudioRow*> rowsWithUnsavedNotes() const;

protected:
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void showList();
    // Asks what becomes of notes not saved; whether the window may close now.
    bool mayClose();

    QStackedLayout* m_stack;
    QWidget* m_empty;
    LazyRowList* m_list;
    // Where each row's clip is in the library's list.
    QList<int> m_positions;
    QPointer<QWidget> m_watchedWindow;
};
