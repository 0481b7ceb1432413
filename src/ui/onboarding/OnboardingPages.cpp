#include "ui/onboarding/OnboardingPages.h"

#include "core/Async.h"
#include "core/Log.h"
#include "core/MainThread.h"
#include "platform/Desktop.h"
#include "services/pipeline/PermissionManager.h"
#include "ui/player/FloatingPlayerAuxiliaryViews.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

using namespace Onboarding;

namespace {

QLabel* centredLabel(const QString& text, Style style, bool secondaryColour = false) {
    QLabel* result = label(text, style, secondaryColour);
    result->setAlignment(Qt::AlignHCenter);
    return result;
}

QLabel* pageTitle(const QString& text) {
    return centredLabel(text, Style::largeTitle);
}

// A column of widgets aligned to the leading edge, inside the default margin.
QWidget* leadingColumn(int spacing, const QList<QWidget*>& children) {
    auto* holder = new QWidget;
    auto* column = new QVBoxLayout(holder);
    column->setSpacing(spacing);
    column->setContentsMargins(defaultMargin, defaultMargin, defaultMargin, defaultMargin);
    // Full width, so that wrapped text gets its height; the text itself
    // starts at the leading edge.
    for (QWidget* child : children) {
        column->addWidget(child);
    }
    return holder;
}

// A green check mark and a text, in the title-3 style.
QWidget* grantedRow(const QString& text) {
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* mark = new QLabel;
    mark->setPixmap(symbolPixmap(QStringLiteral("checkmark.circle.fill"), 20,
                                 QColor(0x34, 0xC7, 0x59), row->devicePixelRatioF()));
    layout->addWidget(mark);
    QLabel* words = label(text, Style::title3);
    QFont semibold = words->font();
    semibold.setWeight(QFont::DemiBold);
    words->setFont(semibold);
    words->setWordWrap(false);
    layout->addWidget(words);
    row->setObjectName(QStringLiteral("grantedRow"));
    return row;
}

QPushButton* prominentButton(const QString& title) {
    auto* button = new QPushButton(title);
    button->setObjectName(QStringLiteral("requestButton"));
    button->setFont(Onboarding::font(Style::headline));
    button->setMinimumHeight(36);
    button->setStyleSheet(QStringLiteral(
        "QPushButton { background: palette(highlight); color: palette(highlighted-text);"
        " border: none; border-radius: 8px; padding: 8px 20px; }"
        "QPushButton:focus { border: 2px solid palette(window-text); }"
        "QPushButton:disabled { background: palette(mid); }"));
    return button;
}

// Replaces what `holder` shows by `content`.
void replaceContent(QWidget* holder, QWidget* content) {
    QLayout* layout = holder->layout();
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            widget->deleteLater();
        }
        delete item;
    }
    layout->addWidget(content);
}

QWidget* statusHolder() {
    auto* holder = new QWidget;
    auto* layout = new QVBoxLayout(holder);
    layout->setContentsMargins(0, 0, 0, 0);
    return holder;
}

} // namespace

// Welcome ----------------------------------------------------------------------

WelcomePage::WelcomePage(QWidget* parent)
    : OnboardingPage(parent) {
    setObjectName(QStringLiteral("WelcomePage"));
    column()->addSpacing(16);
    addCentered(pageLogo(80, {}, QStringLiteral("Lectoria")));
    column()->addWidget(pageTitle(QStringLiteral("Welcome to Lectoria")));
    addWide(new AudioPromptView(QStringLiteral("to hear a message from the founder")));
    addWide(new ReadSummarySection(
        QStringLiteral("Sam, who made Lectoria, welcomes you and explains why he built it: "
                       "for people who learn better by listening than by reading, and who "
                       "would rather hear a long text at their own pace. He invites your "
                       "questions and ideas at any time."),
        true));
    column()->addWidget(
        leadingColumn(
            12,
            {
                new OnboardingFeatureRow(
                    QStringLiteral("text.cursor"), QStringLiteral("Read Aloud"),
                    QStringLiteral("Select any text and have it read to you with AI voices")),
                new OnboardingFeatureRow(
                    QStringLiteral("sparkles"), QStringLiteral("Summarize Selection"),
                    QStringLiteral("Get AI-generated audio summaries so you don't have to read")),
                new OnboardingFeatureRow(
                    QStringLiteral("mic.fill"), QStringLiteral("Create Podcasts"),
                    QStringLiteral("Generate conversational podcasts from any text")),
                new OnboardingFeatureRow(
                    QStringLiteral("keyboard"), QStringLiteral("Powerful Shortcuts"),
                    QStringLiteral("Quick access with customizable keyboard shortcuts")),
                new OnboardingFeatureRow(QStringLiteral("gauge.with.dots.needle.67percent"),
                                         QStringLiteral("Speed Control"),
                                         QStringLiteral("Listen at your preferred pace (0.5x-3x)")),
            }),
        0, Qt::AlignHCenter);
    column()->addStretch(1);
}

// Accessibility ----------------------------------------------------------------

PermissionsPage::PermissionsPage(QWidget* parent)
    : OnboardingPage(parent) {
    setObjectName(QStringLiteral("PermissionsPage"));
    column()->addSpacing(16);
    addCentered(pageLogo(64, QStringLiteral("hand.raised.fill")));
    column()->addWidget(pageTitle(QStringLiteral("Permission Required")));
    addWide(new AudioPromptView(QStringLiteral("to hear why this helps")));
    m_status = statusHolder();
    addCentered(m_status);
    addWide(new ReadSummarySection(
        QStringLiteral("Lectoria needs accessibility permission to read text you select in any "
                       "app. This allows the app to see what you've highlighted - nothing more. "
                       "On Linux that means an X11 session with the XTEST extension; under "
                       "Wayland, bind lectoria --read-aloud to a key in your desktop's settings "
                       "instead. It only takes 10 seconds."),
        true));
    column()->addWidget(leadingColumn(
        12,
        {
            label(QStringLiteral("Accessibility permission is essential for Lectoria to:"),
                  Style::headline),
            label(QStringLiteral("• Read text you select in any application"), Style::body),
            label(QStringLiteral("• Work seamlessly across Firefox, Thunderbird, PDFs, and more"),
                  Style::body),
            label(QStringLiteral("• Provide instant audio narration with keyboard shortcuts"),
                  Style::body),
            label(QStringLiteral("\nYour privacy is protected - Lectoria only reads text when you "
                                 "explicitly select it."),
                  Style::caption, true),
        }));
    column()->addStretch(1);

    Log::system(QStringLiteral("🔍 PermissionsPage.onAppear - initializing PermissionManager"));
    m_permissionManager = &PermissionManager::shared();
    connect(m_permissionManager, &PermissionManager::accessibilityGrantedChanged, this,
            &PermissionsPage::refreshStatus);
    refreshStatus();
}

void PermissionsPage::refreshStatus() {
    if (m_permissionManager && m_permissionManager->accessibilityGranted()) {
        m_requestButton = nullptr;
        replaceContent(m_status, grantedRow(QStringLiteral("Permission Granted")));
        return;
    }
    auto* block = new QWidget;
    auto* layout = new QVBoxLayout(block);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(16);
    m_requestButton = prominentButton(QStringLiteral("Click Here to Grant Permissions"));
    connect(m_requestButton, &QPushButton::clicked, this, [this] {
        if (m_permissionManager) {
            m_permissionManager->requestAccessibilityPermission();
        }
    });
    layout->addWidget(m_requestButton, 0, Qt::AlignHCenter);
    layout->addWidget(centredLabel(QStringLiteral("This opens the instructions for an X11 session"),
                                   Style::caption, true));
    replaceContent(m_status, block);
}

// Microphone -------------------------------------------------------------------

MicrophonePermissionPage::MicrophonePermissionPage(QWidget* parent)
    : OnboardingPage(parent) {
    setObjectName(QStringLiteral("MicrophonePermissionPage"));
    column()->setSpacing(32);
    column()->setContentsMargins(24, 24, 24, 24);
    addCentered(pageLogo(64, QStringLiteral("mic.fill")));
    column()->addWidget(pageTitle(QStringLiteral("Ask Questions While Learning")));
    QLabel* subtitle = centredLabel(
        QStringLiteral("Use voice commands to ask questions about what you're listening to"),
        Style::title3, true);
    subtitle->setFixedWidth(400);
    subtitle->setMinimumHeight(subtitle->heightForWidth(400));
    addCentered(subtitle);
    addWide(new AudioPromptView(QStringLiteral("to hear why this helps")));
    m_status = statusHolder();
    addCentered(m_status);
    auto* summary = new ReadSummarySection(
        QStringLiteral("Microphone access is optional but enables a cool feature: you can ask "
                       "questions about what you're listening to using ") +
            shortcutKeys(QStringLiteral("askQuestion")) +
            QStringLiteral(". It's like having a conversation with your content."),
        false);
    addWide(summary);
    column()->addStretch(1);

    Log::system(
        QStringLiteral("🔍 MicrophonePermissionPage.onAppear - initializing PermissionManager"));
    m_permissionManager = &PermissionManager::shared();
    refreshStatus();
}

void MicrophonePermissionPage::refreshStatus() {
    if (m_permissionManager && m_permissionManager->microphoneGranted() &&
        m_permissionManager->speechRecognitionGranted()) {
        m_requestButton = nullptr;
        m_skipButton = nullptr;
        replaceContent(m_status, grantedRow(QStringLiteral("Microphone Access Granted")));
        return;
    }
    auto* block = new QWidget;
    auto* layout = new QVBoxLayout(block);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(16);
    m_requestButton = prominentButton(m_isRequestingPermission
                                          ? QStringLiteral("Requesting Permission...")
                                          : QStringLiteral("Click Here to Grant Permissions"));
    m_requestButton->setEnabled(!m_isRequestingPermission);
    connect(m_requestButton, &QPushButton::clicked, this,
            &MicrophonePermissionPage::requestPermission);
    layout->addWidget(m_requestButton, 0, Qt::AlignHCenter);
    QLabel* note = centredLabel(
        QStringLiteral("This checks for a microphone and the speech recognition model"),
        Style::caption, true);
    note->setWordWrap(false);
    layout->addWidget(note);
    m_skipButton = new QPushButton(QStringLiteral("Skip for Now"));
    m_skipButton->setObjectName(QStringLiteral("skipButton"));
    m_skipButton->setFlat(true);
    m_skipButton->setForegroundRole(QPalette::PlaceholderText);
    connect(m_skipButton, &QPushButton::clicked, this, &MicrophonePermissionPage::skipRequested);
    layout->addWidget(m_skipButton, 0, Qt::AlignHCenter);
    replaceContent(m_status, block);
}

void MicrophonePermissionPage::requestPermission() {
    if (m_isRequestingPermission) {
        return;
    }
    m_isRequestingPermission = true;
    Log::console(QStringLiteral("🎤 Requesting microphone permission..."));
    refreshStatus();
    const auto finished = [this](bool granted) {
        m_isRequestingPermission = false;
        QString message;
        if (granted) {
            Log::console(QStringLiteral("✅ Microphone permission granted"));
            message = QStringLiteral(
                "Microphone access has been granted! You can now use the Q&A feature.");
        } else {
            Log::console(QStringLiteral("❌ Microphone permission denied"));
            message = QStringLiteral(
                "Microphone access was denied. Lectoria needs a microphone and the speech "
                "recognition model (the package pocketsphinx-en-us); you can try again later "
                "from the settings.");
        }
        refreshStatus();
        // After the page shows the new state.
        MainThread::post(this, [message] {
            Alert alert;
            alert.style = Alert::Style::informational;
            alert.messageText = QStringLiteral("Microphone Permission");
            alert.informativeText = message;
            alert.buttons = {QStringLiteral("OK")};
            Desktop::current().runAlert(alert);
        });
    };
    if (!m_permissionManager) {
        finished(false);
        return;
    }
    PermissionManager* manager = m_permissionManager;
    continueOn(
        manager->requestMicrophonePermission(), this, [this, manager, finished](bool microphone) {
            // Asked whatever the microphone's answer was.
            continueOn(manager->requestSpeechRecognitionPermission(), this,
                       [microphone, finished](bool speech) { finished(microphone && speech); });
        });
}

// How to use -------------------------------------------------------------------

TutorialPage1::TutorialPage1(QWidget* parent)
    : OnboardingPage(parent) {
    setObjectName(QStringLiteral("TutorialPage1"));
    const QString readAloud = shortcutKeys(QStringLiteral("readAloud"));
    column()->addSpacing(16);
    addCentered(pageLogo(64, QStringLiteral("cursorarrow.click.2")));
    column()->addWidget(pageTitle(QStringLiteral("How to Use Lectoria")));
    addWide(new AudioPromptView(QStringLiteral("to hear how to use Lectoria")));
    addWide(new ReadSummarySection(
        QStringLiteral("Learn the essential keyboard shortcuts: %1 for Read Aloud, %2 for "
                       "Summarize, %3 for Create Podcast. While playing, use %4 and %5 to adjust "
                       "speed.")
            .arg(readAloud, shortcutKeys(QStringLiteral("readSummary")),
                 shortcutKeys(QStringLiteral("generatePodcast")),
                 shortcutKeys(QStringLiteral("speedUp")),
                 shortcutKeys(QStringLiteral("speedDown"))),
        true));

    auto* steps = new RoundedBox(QPalette::WindowText, 0.1, 12);
    auto* stepsColumn = new QVBoxLayout(steps);
    stepsColumn->setSpacing(20);
    stepsColumn->setContentsMargins(defaultMargin, defaultMargin, defaultMargin, defaultMargin);
    stepsColumn->addWidget(new StepRow(1, QStringLiteral("Select Any Text"),
                                       QStringLiteral("Highlight text in any app")));
    stepsColumn->addWidget(
        new StepRow(2, QStringLiteral("Press ") + readAloud,
                    QStringLiteral("Or hand it over with lectoria --read-aloud")));
    stepsColumn->addWidget(
        new StepRow(3, QStringLiteral("Listen"), QStringLiteral("Control playback from the tray")));
    addWide(steps);

    auto* playback = label(QStringLiteral("\nPlayback controls:"), Style::headline);
    addWide(leadingColumn(
        12, {
                label(QStringLiteral("Works everywhere:"), Style::headline),
                label(QStringLiteral("• Firefox, Chrome, and all web browsers"), Style::body),
                label(QStringLiteral("• Email, chat, and communication apps"), Style::body),
                label(QStringLiteral("• PDFs, documents, and text editors"), Style::body),
                label(QStringLiteral("• Any app where you can select text"), Style::body),
                playback,
                label(QStringLiteral("• Adjust speed (0.5x-3x) during playback"), Style::body),
                label(QStringLiteral("• Pause/resume anytime"), Style::body),
                label(QStringLiteral("• Skip forward or backward"), Style::body),
            }));
    column()->addStretch(1);
}

// Keyboard shortcuts -----------------------------------------------------------

KeyboardShortcutsPage::KeyboardShortcutsPage(QWidget* parent)
    : OnboardingPage(parent) {
    setObjectName(QStringLiteral("KeyboardShortcutsPage"));
    column()->addSpacing(16);
    addCentered(pageLogo(64, QStringLiteral("keyboard")));
    column()->addWidget(pageTitle(QStringLiteral("Keyboard Shortcuts & Speed")));
    addWide(new AudioPromptView(QStringLiteral("to hear about keyboard shortcuts")));
    addWide(new ReadSummarySection(
        QStringLiteral("Discover Lectoria's top features: AI podcasts that turn articles into "
                       "structured conversations, interactive Q&A to ask questions while "
                       "listening, and speed controls to listen at 1.7x or 2x speed."),
        true));

    const auto row = [](const char* action, const QString& title, const QString& description) {
        return new ShortcutRow(shortcutKeys(QLatin1String(action)), title, description);
    };
    const auto divider = [] {
        auto* line = new QFrame;
        line->setFrameShape(QFrame::HLine);
        line->setFrameShadow(QFrame::Plain);
        line->setForegroundRole(QPalette::Mid);
        line->setContentsMargins(0, 4, 0, 4);
        return line;
    };
    auto* list = new QWidget;
    auto* listColumn = new QVBoxLayout(list);
    listColumn->setSpacing(16);
    listColumn->setContentsMargins(defaultMargin, defaultMargin, defaultMargin, defaultMargin);
    for (QWidget* child : std::initializer_list<QWidget*>{
             row("readAloud", QStringLiteral("Read Aloud"),
                 QStringLiteral("Convert selected text to AI audio narration")),
             row("readSummary", QStringLiteral("Summarize Selection"),
                 QStringLiteral("Generate audio summary with key highlights")),
             row("generatePodcast", QStringLiteral("Create Podcast"),
                 QStringLiteral("Create conversational podcast from text")),
             divider(),
             label(QStringLiteral("Playback Controls"), Style::headline, true),
             row("speedUp", QStringLiteral("Speed Up"),
                 QStringLiteral("Increase playback speed (while playing)")),
             row("speedDown", QStringLiteral("Speed Down"),
                 QStringLiteral("Decrease playback speed (while playing)")),
             divider(),
             label(QStringLiteral("Audio Management"), Style::headline, true),
             row("downloadAudio", QStringLiteral("Download Audio"),
                 QStringLiteral("Save generated audio to downloads")),
             row("saveAudio", QStringLiteral("Save Audio"),
                 QStringLiteral("Choose where to save audio file")),
         }) {
        listColumn->addWidget(child);
    }
    addWide(list);

    auto* tip = new RoundedBox(QPalette::Highlight, 0.1, 8);
    auto* tipLayout = new QVBoxLayout(tip);
    tipLayout->setContentsMargins(defaultMargin, defaultMargin, defaultMargin, defaultMargin);
    tipLayout->addWidget(
        label(QStringLiteral("Tip: Customize these in Settings > Keyboard Shortcuts"),
              Style::callout, true));
    addWide(tip);
    column()->addStretch(1);
}
