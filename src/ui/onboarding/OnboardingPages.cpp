/*
 * Builds the onboarding pages (welcome, selection reading, microphone check, how-to and shortcut
 * list) from the pieces in OnboardingElements; each page fills its column in its constructor. The
 * permissions and microphone pages have a status holder whose content refreshStatus rebuilds as a
 * whole through replaceContent instead of editing it in place, and their getters read the block
 * that is currently first in the holder. The permissions page refreshes whenever the permission
 * manager signals a change. The microphone page refreshes before and after a chained asynchronous
 * check, then posts an alert once the new state is laid out. Shortcut keys in the page texts are
 * read once, when each page is built.
 */
#include "ui/onboarding/OnboardingPages.h"

#include "core/Async.h"
#include "core/Log.h"
#include "core/MainThread.h"
#include "platform/Desktop.h"
#include "services/pipeline/PermissionManager.h"
#include "services/pipeline/SelectionCaptureText.h"
#include "ui/player/FloatingPlayerAuxiliaryViews.h"

#include <QFontDatabase>
#include <QFrame>
#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

using namespace Onboarding;

namespace {

QLabel* centredLabel(const QString& text, Style style, bool secondaryColour = false) {
    QLabel* result = label(text, style, secondaryColour);
    // Centres the wrapped lines inside the label; the label's own width still comes from where it
    // is placed.
    result->setAlignment(Qt::AlignHCenter);
    return result;
}

QLabel* pageTitle(const QString& text) {
    return centredLabel(text, Style::largeTitle);
}

// A column of widgets aligned to the leading edge, inside the default margin.
QWidget* leadingColumn(int spacing, const QList<QWidget*>& children) {
    // The holder has no parent and keeps its children in the order given, with the default margin
    // on all four sides.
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

QPushButton* prominentButton(const QString& title) {
    auto* button = new QPushButton(title);
    button->setObjectName(QStringLiteral("requestButton"));
    button->setFont(Onboarding::font(Style::headline));
    button->setMinimumHeight(36);
    // The colours refer to palette entries, so the button follows the scheme. The 2 px border is
    // always there, transparent until focus, so focus changes only its colour and never the
    // button's size.
    button->setStyleSheet(QStringLiteral(
        "QPushButton { background: palette(highlight); color: palette(highlighted-text);"
        " border: 2px solid transparent; border-radius: 8px; padding: 6px 18px; }"
        "QPushButton:focus { border-color: palette(window-text); }"
        "QPushButton:disabled { background: palette(mid); }"));
    return button;
}

// Replaces what `holder` shows by `content`.
void replaceContent(QWidget* holder, QWidget* content) {
    // The holder must already have a layout, as statusHolder provides.
    QLayout* layout = holder->layout();
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            // deleteLater, not delete: this can run from inside a click on a button in the old
            // block (Check Again → requestPermission → refreshStatus), and deleting that button
            // during its own signal is not allowed. Until the deletion happens, the old widgets
            // are still children of the holder, which is why the getters read layout item 0
            // instead of searching the children.
            widget->deleteLater();
        }
        // Frees only the layout item; the widget it held is handled by the deleteLater above.
        delete item;
    }
    layout->addWidget(content);
}

QWidget* statusHolder() {
    // Starts empty, so layout item 0 does not exist until a refreshStatus has run. Both pages
    // therefore call it in their constructors.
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
    // The column's top margin is 0 (OnboardingPage sets 24, 0, 24, 24), so each page adds its own
    // top gap.
    column()->addSpacing(16);
    // Gives fallback text and no symbol, so without the logo image the welcome page shows the name
    // as large text.
    addCentered(pageLogo(80, {}, QStringLiteral("Lectoria")));
    column()->addWidget(pageTitle(QStringLiteral("Welcome to Lectoria")));
    addWide(new AudioPromptView(QStringLiteral("to hear a message from the founder")));
    addWide(new ReadSummarySection(
        QStringLiteral("Sam, who made Lectoria, welcomes you and explains why he built it: "
                       "for people who learn better by listening than by reading, and who "
                       "would rather hear a long text at their own pace. He invites your "
                       "questions and ideas at any time."),
        true));
    // Placed with AlignHCenter, the block is as wide as its widest row and is centred, while each
    // row's text starts at the block's leading edge. The feature rows do not wrap, so the widest
    // text sets the width.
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
    // Pushes the content to the top when the page is taller than what it holds.
    column()->addStretch(1);
}

// Accessibility ----------------------------------------------------------------

namespace {

// Fixed colours rather than palette roles, so the meanings of granted and warning look the same in
// light and dark schemes.
const QColor green(0x34, 0xC7, 0x59);
const QColor orange(0xFF, 0x95, 0x00);

// A symbol and a semibold text in the title-3 style.
QWidget* statusRow(const QString& symbol, const QColor& color, const QString& text,
                   const QString& name) {
    // The mark's colour is built into its pixmap when the row is created. The text is named
    // "statusText" so that PermissionsPage::statusText can find it, and the row's own name tells
    // granted and warning rows apart.
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* mark = new QLabel;
    mark->setPixmap(symbolPixmap(symbol, 20, color, row->devicePixelRatioF()));
    layout->addWidget(mark);
    QLabel* words = label(text, Style::title3);
    QFont semibold = words->font();
    semibold.setWeight(QFont::DemiBold);
    words->setFont(semibold);
    // Kept on one line, so the centred row is as wide as its text.
    words->setWordWrap(false);
    words->setObjectName(QStringLiteral("statusText"));
    layout->addWidget(words);
    row->setObjectName(name);
    return row;
}

QWidget* grantedRow(const QString& text) {
    return statusRow(QStringLiteral("checkmark.circle.fill"), green, text,
                     QStringLiteral("grantedRow"));
}

QWidget* warningRow(const QString& text) {
    return statusRow(QStringLiteral("exclamationmark.triangle.fill"), orange, text,
                     QStringLiteral("warningRow"));
}

// A centred paragraph 520 wide: centred in the column, a wrapping label
// given only a maximum shrinks to a sliver.
QLabel* explanation(const QString& text, bool secondary = true) {
    QLabel* result = centredLabel(text, Style::callout, secondary);
    // A fixed width makes heightForWidth(520) below the height for the width the label really
    // gets.
    result->setFixedWidth(520);
    // Placed with an alignment, a label gets its hint's height, not the
    // height its wrapped lines need.
    result->setMinimumHeight(result->heightForWidth(520));
    // Lets the user select and copy the explanation.
    result->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return result;
}

} // namespace

PermissionsPage::PermissionsPage(QWidget* parent)
    : OnboardingPage(parent) {
    setObjectName(QStringLiteral("PermissionsPage"));
    column()->addSpacing(16);
    addCentered(pageLogo(64, QStringLiteral("hand.raised.fill")));
    // Starts empty; refreshStatus sets the title from the capture state, so the title and the
    // status area always change together.
    m_title = pageTitle(QString());
    column()->addWidget(m_title);
    addWide(new AudioPromptView(QStringLiteral("to hear why this helps")));
    // Holds the block that refreshStatus rebuilds: a granted row or a warning row with its
    // details.
    m_status = statusHolder();
    addWide(m_status);
    addWide(new ReadSummarySection(
        QStringLiteral("Lectoria needs to read the text you select in any app - what you've "
                       "highlighted, nothing more. On Linux an X11 session allows that without "
                       "anything to grant; under Wayland, bind lectoria --read-aloud to a key in "
                       "your desktop's settings instead."),
        true));
    column()->addWidget(leadingColumn(
        12,
        {
            label(QStringLiteral("Reading your selection lets Lectoria:"), Style::headline),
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
    // The shared manager is borrowed, not owned. Every later access goes through this pointer.
    m_permissionManager = &PermissionManager::shared();
    // Each change of the accessibility state rebuilds the title and the status block. The call
    // right after it fills them for the first time, because the signal might never fire while the
    // page is open.
    connect(m_permissionManager, &PermissionManager::accessibilityGrantedChanged, this,
            &PermissionsPage::refreshStatus);
    refreshStatus();
}

QString PermissionsPage::title() const {
    return m_title->text();
}

QString PermissionsPage::statusText() const {
    // Item 0 is the current block: replaceContent takes the old one out of the layout straight
    // away, even though its deletion is deferred. Both branches of refreshStatus add a status row,
    // so the statusText label is normally found.
    const QWidget* shown = m_status->layout()->itemAt(0)->widget();
    const auto* text = shown->findChild<QLabel*>(QStringLiteral("statusText"));
    return text ? text->text() : QString();
}

void PermissionsPage::refreshStatus() {
    using Capture = PermissionManager::SelectionCapture;
    // Asked now, not read from the flag: that is set only after the
    // manager's first check, which may not have run yet.
    const Capture capture =
        m_permissionManager ? m_permissionManager->selectionCapture() : Capture::unavailable;
    const SelectionCaptureText words = SelectionCaptureText::of(capture);
    // All of the page's text for the state, namely title, status, explanation, command and
    // alternative, comes from SelectionCaptureText, so refreshStatus only decides the layout.
    m_title->setText(words.title);
    auto* block = new QWidget;
    auto* layout = new QVBoxLayout(block);
    layout->setContentsMargins(0, 0, 0, 0);
    if (capture == Capture::works) {
        // The old button is inside the block about to be replaced and will be deleted, so the
        // pointer is cleared. In this state no button exists.
        m_requestButton = nullptr;
        layout->setSpacing(12);
        layout->addWidget(grantedRow(words.status), 0, Qt::AlignHCenter);
        layout->addWidget(explanation(words.explanation), 0, Qt::AlignHCenter);
        replaceContent(m_status, block);
        return;
    }
    // The warning layout is looser than the granted one (16 against 12), since it stacks more
    // parts.
    layout->setSpacing(16);
    layout->addWidget(warningRow(words.status), 0, Qt::AlignHCenter);
    layout->addWidget(explanation(words.explanation), 0, Qt::AlignHCenter);
    if (!words.command.isEmpty()) {
        // The command uses the system's fixed-width font and can be selected, so it can be copied
        // exactly. It appears only when the state has a command.
        QLabel* command = centredLabel(words.command, Style::body);
        command->setObjectName(QStringLiteral("commandText"));
        command->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
        command->setTextInteractionFlags(Qt::TextSelectableByMouse);
        layout->addWidget(command, 0, Qt::AlignHCenter);
    }
    if (!words.alternative.isEmpty()) {
        layout->addWidget(explanation(words.alternative), 0, Qt::AlignHCenter);
    }
    // A new button is made on each rebuild and its click is connected each time. The old button's
    // connection goes away with the old block.
    m_requestButton = prominentButton(QStringLiteral("Open Instructions"));
    connect(m_requestButton, &QPushButton::clicked, this, [this] {
        if (m_permissionManager) {
            m_permissionManager->requestAccessibilityPermission();
        }
    });
    layout->addWidget(m_requestButton, 0, Qt::AlignHCenter);
    layout->addWidget(centredLabel(QStringLiteral("Opens Lectoria's notes on Linux sessions"),
                                   Style::caption, true));
    replaceContent(m_status, block);
}

// Microphone -------------------------------------------------------------------

MicrophonePermissionPage::MicrophonePermissionPage(QWidget* parent)
    : OnboardingPage(parent) {
    setObjectName(QStringLiteral("MicrophonePermissionPage"));
    // This page sets its own 32 spacing and 24 px margins on all sides, replacing the page
    // defaults, so it needs no top spacing.
    column()->setSpacing(32);
    column()->setContentsMargins(24, 24, 24, 24);
    addCentered(pageLogo(64, QStringLiteral("mic.fill")));
    column()->addWidget(pageTitle(QStringLiteral("Ask Questions While Learning")));
    QLabel* subtitle = centredLabel(
        QStringLiteral("Use voice commands to ask questions about what you're listening to"),
        Style::title3, true);
    // A fixed width of 400, with the minimum height taken from heightForWidth(400), keeps the
    // centred subtitle from shrinking to a sliver, for the reason given above explanation().
    subtitle->setFixedWidth(400);
    subtitle->setMinimumHeight(subtitle->heightForWidth(400));
    addCentered(subtitle);
    addWide(new AudioPromptView(QStringLiteral("to hear why this helps")));
    m_status = statusHolder();
    addWide(m_status);
    // The key for "askQuestion" is read once here; if the user changes it later, this text does
    // not follow.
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
    // Nothing is asked on Linux: the page looks for what is there.
    m_microphoneFound = m_permissionManager->checkMicrophonePermission();
    m_speechModelFound = m_permissionManager->checkSpeechRecognitionPermission();
    refreshStatus();
}

QStringList MicrophonePermissionPage::findings() const {
    // The block shown now; the one it replaced may not be deleted yet.
    const QWidget* shown = m_status->layout()->itemAt(0)->widget();
    QStringList lines;
    // Lists the text of every label named "finding" in the current block. When everything was
    // found, the block has none and the list is empty.
    for (const QLabel* line : shown->findChildren<QLabel*>(QStringLiteral("finding"))) {
        lines << line->text();
    }
    return lines;
}

void MicrophonePermissionPage::refreshStatus() {
    if (m_microphoneFound && m_speechModelFound) {
        // Both pointers refer to buttons in the block being replaced, so they are cleared; the
        // granted state shows no buttons.
        m_requestButton = nullptr;
        m_skipButton = nullptr;
        auto* block = new QWidget;
        auto* layout = new QVBoxLayout(block);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(grantedRow(QStringLiteral("Microphone and Speech Model Found")), 0,
                          Qt::AlignHCenter);
        replaceContent(m_status, block);
        return;
    }
    auto* block = new QWidget;
    auto* layout = new QVBoxLayout(block);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(16);
    // What was found, and for what is missing how to get it.
    constexpr int findingWidth = 480;
    const auto finding = [](bool found, const QString& yes, const QString& no) {
        auto* row = new QWidget;
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(0, 0, 0, 0);
        line->setSpacing(8);
        auto* mark = new QLabel;
        // A check mark in green when found, a cross in orange when missing, 16 px and aligned to
        // the top of wrapped text.
        mark->setPixmap(symbolPixmap(found ? QStringLiteral("checkmark.circle.fill")
                                           : QStringLiteral("xmark.circle.fill"),
                                     16, found ? green : orange, row->devicePixelRatioF()));
        line->addWidget(mark, 0, Qt::AlignTop);
        QLabel* text = label(found ? yes : no, Style::body);
        text->setObjectName(QStringLiteral("finding"));
        // The text is 480 − 24 = 456 wide, because the 16 px mark and the 8 px spacing take 24 of
        // the row. Its height for that width is reserved so that wrapped advice is not clipped.
        text->setMinimumHeight(text->heightForWidth(findingWidth - 24));
        text->setTextInteractionFlags(Qt::TextSelectableByMouse);
        line->addWidget(text, 1);
        return row;
    };
    auto* findings = new QWidget;
    auto* findingsColumn = new QVBoxLayout(findings);
    findingsColumn->setContentsMargins(0, 0, 0, 0);
    findingsColumn->setSpacing(8);
    findingsColumn->addWidget(finding(m_microphoneFound, QStringLiteral("A microphone was found."),
                                      QStringLiteral("No microphone was found. Connect one, or "
                                                     "turn it on in your sound settings.")));
    findingsColumn->addWidget(
        finding(m_speechModelFound, QStringLiteral("The speech recognition model is installed."),
                QStringLiteral("The speech recognition model is not installed: sudo apt install "
                               "pocketsphinx-en-us")));
    // The fixed width makes the heights reserved in finding() match the width the texts really
    // get.
    findings->setFixedWidth(findingWidth);
    layout->addWidget(findings, 0, Qt::AlignHCenter);
    // While a check is running, the rebuilt button reads "Checking..." and is disabled, so a
    // second click cannot start another check.
    m_requestButton = prominentButton(m_isRequestingPermission ? QStringLiteral("Checking...")
                                                               : QStringLiteral("Check Again"));
    m_requestButton->setEnabled(!m_isRequestingPermission);
    connect(m_requestButton, &QPushButton::clicked, this,
            &MicrophonePermissionPage::requestPermission);
    layout->addWidget(m_requestButton, 0, Qt::AlignHCenter);
    QLabel* note = centredLabel(
        QStringLiteral("Looks again for a microphone and the speech recognition model"),
        Style::caption, true);
    // Kept on one line, so the note is as wide as its text.
    note->setWordWrap(false);
    layout->addWidget(note);
    m_skipButton = new QPushButton(QStringLiteral("Skip for Now"));
    m_skipButton->setObjectName(QStringLiteral("skipButton"));
    m_skipButton->setFlat(true);
    m_skipButton->setForegroundRole(QPalette::PlaceholderText);
    // Skipping is left to whoever listens to skipRequested; the page itself does nothing more.
    connect(m_skipButton, &QPushButton::clicked, this, &MicrophonePermissionPage::skipRequested);
    layout->addWidget(m_skipButton, 0, Qt::AlignHCenter);
    replaceContent(m_status, block);
}

void MicrophonePermissionPage::requestPermission() {
    // Ignores clicks while a check is in progress.
    if (m_isRequestingPermission) {
        return;
    }
    m_isRequestingPermission = true;
    Log::info(Log::Area::onboarding, QStringLiteral("🎤 Requesting microphone permission..."));
    // Rebuilds at once so that the button shows its checking state. This replaces the block
    // holding the button that was just clicked, which replaceContent allows.
    refreshStatus();
    // Runs once with both answers: it stores them, clears the checking state, rebuilds the status
    // and then posts the alert.
    const auto finished = [this](bool microphone, bool speech) {
        m_isRequestingPermission = false;
        m_microphoneFound = microphone;
        m_speechModelFound = speech;
        QString message;
        if (microphone && speech) {
            Log::info(Log::Area::onboarding, QStringLiteral("✅ Microphone permission granted"));
            message = QStringLiteral("A microphone and the speech recognition model were found. "
                                     "You can now use the Q&A feature.");
        } else {
            Log::error(Log::Area::onboarding, QStringLiteral("❌ Microphone permission denied"));
            // The advice for each missing piece, with a blank line between pieces.
            message = PermissionManager::qaMissing(microphone, speech).join(QStringLiteral("\n\n"));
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
    // With no manager, both are reported missing, and the page finishes synchronously in the same
    // call.
    if (!m_permissionManager) {
        finished(false, false);
        return;
    }
    PermissionManager* manager = m_permissionManager;
    // The two checks run one after the other: the speech model is looked for only once the
    // microphone's answer has arrived, and finished receives both answers together.
    continueOn(
        manager->requestMicrophonePermission(), this, [this, manager, finished](bool microphone) {
            // Looked for whatever the microphone's answer was.
            continueOn(manager->requestSpeechRecognitionPermission(), this,
                       [microphone, finished](bool speech) { finished(microphone, speech); });
        });
}

// How to use -------------------------------------------------------------------

TutorialPage1::TutorialPage1(QWidget* parent)
    : OnboardingPage(parent) {
    setObjectName(QStringLiteral("TutorialPage1"));
    // Read once and used both in the summary and in step 2.
    const QString readAloud = shortcutKeys(QStringLiteral("readAloud"));
    column()->addSpacing(16);
    addCentered(pageLogo(64, QStringLiteral("cursorarrow.click.2")));
    column()->addWidget(pageTitle(QStringLiteral("How to Use Lectoria")));
    addWide(new AudioPromptView(QStringLiteral("to hear how to use Lectoria")));
    // QString::arg with several arguments replaces %1 to %5 in one pass, so a key string that
    // itself contains "%2" is not substituted again.
    addWide(new ReadSummarySection(
        QStringLiteral("Learn the essential keyboard shortcuts: %1 for Read Aloud, %2 for "
                       "Summarize, %3 for Create Podcast. While playing, use %4 and %5 to adjust "
                       "speed.")
            .arg(readAloud, shortcutKeys(QStringLiteral("readSummary")),
                 shortcutKeys(QStringLiteral("generatePodcast")),
                 shortcutKeys(QStringLiteral("speedUp")),
                 shortcutKeys(QStringLiteral("speedDown"))),
        true));

    // WindowText at 0.1 gives a faint neutral card in both light and dark schemes, with corners of
    // radius 12.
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

    // The leading newline adds a blank line above this heading within the list.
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

    // Looks up each row's keys by the action's name when the row is built.
    const auto row = [](const char* action, const QString& title, const QString& description) {
        return new ShortcutRow(shortcutKeys(QLatin1String(action)), title, description);
    };
    // A plain horizontal rule in the palette's Mid colour, so it follows the scheme.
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
    // The elements of a braced list are evaluated from left to right, so the rows are created and
    // added in the order listed.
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

    // A faint accent card (Highlight at 0.1, radius 8) that points to where the shortcuts can be
    // changed.
    auto* tip = new RoundedBox(QPalette::Highlight, 0.1, 8);
    auto* tipLayout = new QVBoxLayout(tip);
    tipLayout->setContentsMargins(defaultMargin, defaultMargin, defaultMargin, defaultMargin);
    tipLayout->addWidget(
        label(QStringLiteral("Tip: Customize these in Settings > Keyboard Shortcuts"),
              Style::callout, true));
    addWide(tip);
    column()->addStretch(1);
}
