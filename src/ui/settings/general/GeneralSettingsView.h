#pragma once

#include <QFileDialog>
#include <QLabel>
#include <QPointer>
#include <QWidget>

class AppState;
class QCheckBox;
class QComboBox;
class QPushButton;
class SegmentedPicker;

// A path on one line, shortened in the middle when it does not fit.
class ElidedPathLabel : public QLabel {
    Q_OBJECT
public:
    explicit ElidedPathLabel(QWidget* parent = nullptr);
    void setPath(const QString& path);
    QString path() const { return m_path; }

    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void elide();
    QString m_path;
};

// The General tab: the default playback speed (shared with the popover),
// auto-play after a generation, launch at login (with its autostart entry)
// and notifications, all Preferences that the controls follow as they
// change; the podcast style for the next podcast (AppState) and the
// download folder. Every control writes at once.
class GeneralSettingsView : public QWidget {
    Q_OBJECT
public:
    explicit GeneralSettingsView(QWidget* parent = nullptr);
    ~GeneralSettingsView() override;

    SegmentedPicker* speedPicker() const { return m_speedPicker; }
    QCheckBox* autoPlaySwitch() const { return m_autoPlay; }
    QComboBox* podcastTypePicker() const { return m_podcastType; }
    QLabel* podcastTypeHelp() const { return m_podcastHelp; }
    QCheckBox* launchAtLoginSwitch() const { return m_launchAtLogin; }
    // Why the last change of the switch could not be made; hidden when it
    // could.
    QLabel* launchAtLoginProblem() const { return m_launchAtLoginProblem; }
    QCheckBox* notificationsSwitch() const { return m_notifications; }
    ElidedPathLabel* downloadPathLabel() const { return m_downloadPath; }
    QPushButton* chooseButton() const { return m_choose; }
    // The folder chooser while it is open.
    QFileDialog* folderDialog() const { return m_folderDialog; }

    // The help text of a podcast style.
    static QString podcastTypeHelpText(int typeIndex);

    // Reads every stored value into the controls.
    void refresh();
    void chooseDownloadLocation();

private:
    QWidget* makePlaybackSection();
    QWidget* makePodcastSection();
    QWidget* makeApplicationSection();
    QWidget* makeDownloadsSection();
    void refreshPreferences();
    void refreshDownloadLocation();
    void refreshPodcastType();
    void setLaunchAtLogin(bool on);

    AppState* m_appState;
    SegmentedPicker* m_speedPicker = nullptr;
    QCheckBox* m_autoPlay = nullptr;
    QComboBox* m_podcastType = nullptr;
    QLabel* m_podcastHelp = nullptr;
    QCheckBox* m_launchAtLogin = nullptr;
    QLabel* m_launchAtLoginProblem = nullptr;
    QCheckBox* m_notifications = nullptr;
    ElidedPathLabel* m_downloadPath = nullptr;
    QLabel* m_noLocation = nullptr;
    QPushButton* m_choose = nullptr;
    QPointer<QFileDialog> m_folderDialog;
};
