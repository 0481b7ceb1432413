#pragma once

#include <QList>
#include <QWidget>

class QLabel;
class QPushButton;
class ShortcutRecorderView;

namespace SettingsStyle {
class ColoredSymbol;
}

// The Shortcuts tab: whether Lectoria can read other programs' selections
// (an X11 session with XTEST) and how to get there, in the onboarding's
// words, and one recorder row per action in four groups, with "Reset to
// Defaults". A clash message belongs to the last recording: it goes when
// any row records again or the rows are reset.
class ShortcutsSettingsView : public QWidget {
    Q_OBJECT
public:
    struct Row {
        const char* group;
        const char* action;
        const char* title;
    };
    static const QList<Row>& rowTable();

    explicit ShortcutsSettingsView(QWidget* parent = nullptr);

    QList<ShortcutRecorderView*> recorders() const { return m_recorders; }
    QStringList groupTitles() const;
    QWidget* grantedBlock() const { return m_granted; }
    QWidget* missingBlock() const { return m_missing; }
    // The status line and its explanation shown now.
    QString statusText() const;
    QString explanationText() const;
    QLabel* commandLabel() const { return m_command; }
    QPushButton* instructionsButton() const { return m_instructions; }
    QPushButton* checkButton() const { return m_check; }
    QPushButton* resetButton() const { return m_reset; }

    // The rows from the store: each action's combination, "Not set" when
    // cleared.
    void loadShortcuts();
    void resetToDefaults();
    void checkPermission();

protected:
    void showEvent(QShowEvent* event) override;

private:
    QWidget* makeAccessibilityCard();
    QWidget* makeShortcutsCard();
    void refreshPermission();

    QList<ShortcutRecorderView*> m_recorders;
    QList<QLabel*> m_groupTitles;
    SettingsStyle::ColoredSymbol* m_permissionSymbol = nullptr;
    QWidget* m_granted = nullptr;
    QWidget* m_missing = nullptr;
    QLabel* m_grantedTitle = nullptr;
    QLabel* m_grantedDetail = nullptr;
    QLabel* m_missingTitle = nullptr;
    QLabel* m_missingDetail = nullptr;
    QLabel* m_command = nullptr;
    QLabel* m_alternative = nullptr;
    QPushButton* m_instructions = nullptr;
    QPushButton* m_check = nullptr;
    QPushButton* m_reset = nullptr;
};
