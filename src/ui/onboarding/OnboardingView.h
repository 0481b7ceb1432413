#pragma once

#include <QPointer>
#include <QPushButton>
#include <QWidget>

class QParallelAnimationGroup;

// The onboarding window's content: one of six pages (0 welcome, 1
// accessibility, 2 microphone, 3 how to use, 4 keyboard shortcuts, 5 voice
// choice) above a bar with Back, the page marks and Continue / Get Started.
// While it is on screen Lectoria is in onboarding mode: each page parks its
// narration for the read-aloud shortcut. Get Started on the last page
// finishes the onboarding and hands over to the tray.
class OnboardingView : public QWidget {
    Q_OBJECT
public:
    inline static constexpr int totalPages = 6;
    inline static constexpr int popoverDelayMs = 300;

    explicit OnboardingView(QWidget* parent = nullptr);
    ~OnboardingView() override;

    int currentPage() const { return m_currentPage; }
    // The page shown now (made anew on each visit).
    QWidget* currentPageWidget() const { return m_page; }
    QPushButton* backButton() const { return m_backButton; }
    QPushButton* forwardButton() const { return m_forwardButton; }

    QString getButtonTitle() const;
    // The forward button: stops what plays and closes the player, then the
    // next page, or the finish on the last one.
    void handleNavigation();
    void goBack();
    void finishOnboarding();
    // Parks the page's narration in AppState (see OnboardingAudioMapper).
    static void loadAudioForPage(int page);

    // The page's widget for a position; any other position is the welcome.
    static QWidget* makePage(int page);

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void setCurrentPage(int page);
    void showPage(int page, bool animated);
    void comeOnScreen();
    void leaveScreen();
    void stopPagePreviews();

    int m_currentPage = 0;
    bool m_onScreen = false;
    QWidget* m_pageFrame = nullptr;
    QWidget* m_page = nullptr;
    QPointer<QWidget> m_leaving;
    QPointer<QParallelAnimationGroup> m_animation;
    QPushButton* m_backButton = nullptr;
    QPushButton* m_forwardButton = nullptr;
    class PageIndicator* m_indicator = nullptr;
};

// The marks under the pages: a wide bar for the current one, dots for the
// others.
class PageIndicator : public QWidget {
    Q_OBJECT
public:
    explicit PageIndicator(int count, QWidget* parent = nullptr);
    void setCurrent(int current);
    int current() const { return m_current; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int m_count;
    int m_current = 0;
};
