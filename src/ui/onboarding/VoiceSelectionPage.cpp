/*
 * Builds the last onboarding page and its voice rows. The constructor lays out the title, the
 * preview-failure banner, a scrolling list grouped by voicesByProvider, the "all set" box and the
 * missing-key banner. Rows only emit requests: selectRequested goes to select, which stores the
 * choice and re-marks every row, and previewRequested goes to preview, which asks
 * VoicePreviewLoader to play. Each row also follows the loader's previewingChanged to redraw its
 * own button. A timer, running only while the page shows, repeats lookForKey until the OpenAI key
 * is held, and each changed answer refreshes the rows' tooltips.
 */
#include "ui/onboarding/VoiceSelectionPage.h"

#include "core/Async.h"
#include "core/Log.h"
#include "models/voices/VoiceChoice.h"
#include "models/voices/VoiceRegistry.h"
#include "services/speech/OpenAIKey.h"
#include "services/speech/VoicePreviewLoader.h"
#include "ui/player/FloatingPlayerAuxiliaryViews.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>

using namespace Onboarding;

namespace {

// Handed to each PaletteSymbol below; gives the Highlight colour of the widget it is passed.
QColor highlightColor(const QWidget* widget) {
    return widget->palette().color(QPalette::Highlight);
}

// A symbol button without chrome; the symbol follows the palette.
class SymbolButton : public QAbstractButton {
public:
    SymbolButton(const QString& symbol, qreal points)
        : m_symbol(symbol)
        , m_points(points) {
        // A square of the symbol's size plus 8: 22 points gives 30 × 30, room for the focus ring
        // drawn around the symbol.
        setFixedSize(qRound(points) + 8, qRound(points) + 8);
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::StrongFocus);
    }
    void setSymbol(const QString& symbol) {
        m_symbol = symbol;
        update();
    }
    QString symbol() const { return m_symbol; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        // A row disables its button while a preview loads, so the symbol then turns to the
        // placeholder colour.
        const QColor color = isEnabled() ? palette().color(QPalette::Highlight)
                                         : palette().color(QPalette::PlaceholderText);
        drawSymbol(painter, QRectF(rect()), m_symbol, m_points, color);
        if (hasFocus()) {
            painter.setRenderHint(QPainter::Antialiasing);
            painter.setPen(QPen(palette().color(QPalette::Highlight), 1.5));
            // Inset by 1 px so the 1.5 px pen stays inside the widget.
            painter.drawEllipse(QRectF(rect()).adjusted(1, 1, -1, -1));
        }
    }

private:
    QString m_symbol;
    qreal m_points;
};

// The voice's card: a button whose background shows the selection.
class CardButton : public QAbstractButton {
public:
    CardButton() {
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::StrongFocus);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    }
    void setSelectedLook(bool selected) {
        m_selected = selected;
        update();
    }
    // Both hints come from the layout the row puts on the card; a card without one has no hint.
    QSize sizeHint() const override { return layout() ? layout()->sizeHint() : QSize(); }
    QSize minimumSizeHint() const override { return layout() ? layout()->minimumSize() : QSize(); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()), 8, 8);
        // Selected: Highlight at 0.1 alpha; otherwise WindowText at 0.05.
        painter.fillPath(path, m_selected ? withAlpha(palette().color(QPalette::Highlight), 0.1)
                                          : withAlpha(palette().color(QPalette::WindowText), 0.05));
        if (hasFocus()) {
            painter.setPen(QPen(palette().color(QPalette::Highlight), 1.5));
            painter.drawPath(path);
        }
    }

private:
    bool m_selected = false;
};

// A small rounded badge: caption-2 text on a tinted background.
class Badge : public QLabel {
public:
    Badge(const QString& text, bool accented)
        : QLabel(text)
        , m_accented(accented) {
        setTextFormat(Qt::PlainText);
        setFont(Onboarding::font(Style::caption2));
        setContentsMargins(6, 2, 6, 2);
        setForegroundRole(accented ? QPalette::Highlight : QPalette::PlaceholderText);
    }

protected:
    void paintEvent(QPaintEvent* event) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()), 4, 4);
        // The tint follows the same choice as the text's role, so an accented badge is Highlight
        // on Highlight.
        const QColor tint = m_accented ? palette().color(QPalette::Highlight)
                                       : palette().color(QPalette::PlaceholderText);
        painter.fillPath(path, withAlpha(tint, 0.1));
        // The painter ends before QLabel paints, since a widget takes only one active painter at a
        // time.
        painter.end();
        QLabel::paintEvent(event);
    }

private:
    bool m_accented;
};

QString capitalised(const QString& text) {
    // "female" gives "Female"; an empty text comes back as is.
    return text.isEmpty() ? text : text.left(1).toUpper() + text.mid(1);
}

} // namespace

// The page ----------------------------------------------------------------------

QList<VoiceSelectionPage::ProviderGroup>
VoiceSelectionPage::voicesByProvider(const QList<Voice>& voices) {
    // Groups first appear in catalogue order, each voice found its group by a linear search;
    // sorting comes after.
    QList<ProviderGroup> groups;
    for (const Voice& voice : voices) {
        auto group = std::find_if(groups.begin(), groups.end(), [&](const ProviderGroup& g) {
            return g.first == voice.provider;
        });
        if (group == groups.end()) {
            groups.append({voice.provider, {}});
            group = groups.end() - 1;
        }
        group->second.append(voice);
    }
    const QString openAI = QStringLiteral("OpenAI");
    // Plain text order: compared by code point, capitals before small letters.
    std::sort(groups.begin(), groups.end(), [&](const ProviderGroup& a, const ProviderGroup& b) {
        // OpenAI before any other name, and two OpenAI groups compare equal. Example: "azure",
        // "OpenAI", "ElevenLabs" end as OpenAI, ElevenLabs, azure.
        if (a.first == openAI) {
            return b.first != openAI;
        }
        if (b.first == openAI) {
            return false;
        }
        // NFC first, so a name typed with a composed or a decomposed accent sorts alike.
        return a.first.normalized(QString::NormalizationForm_C) <
               b.first.normalized(QString::NormalizationForm_C);
    });
    for (ProviderGroup& group : groups) {
        // Voices whose names are equal after normalising keep their catalogue order.
        std::stable_sort(group.second.begin(), group.second.end(),
                         [](const Voice& a, const Voice& b) {
                             return a.name.normalized(QString::NormalizationForm_C) <
                                    b.name.normalized(QString::NormalizationForm_C);
                         });
    }
    return groups;
}

VoiceSelectionPage::VoiceSelectionPage(QWidget* parent)
    : OnboardingPage(parent) {
    setObjectName(QStringLiteral("VoiceSelectionPage"));
    // The list scrolls on its own, so the page fits without scrolling.
    column()->setContentsMargins(defaultMargin, defaultMargin, defaultMargin, defaultMargin);
    column()->setSpacing(16);
    // With the stretch at the end of the column, the content sits in the vertical middle.
    column()->addStretch(1);
    addCentered(new PaletteSymbol(QStringLiteral("person.wave.2.fill"), 56, &highlightColor));
    QLabel* title = label(QStringLiteral("Choose Your Voice"), Style::largeTitle);
    title->setAlignment(Qt::AlignHCenter);
    column()->addWidget(title);
    QLabel* subtitle =
        label(QStringLiteral("Select your preferred voice (you can change this later)"),
              Style::title3, true);
    subtitle->setAlignment(Qt::AlignHCenter);
    column()->addWidget(subtitle);
    addWide(new AudioPromptView(QStringLiteral("to hear about voice selection")));
    m_banner = new WarningBanner(Onboarding::font(Style::callout));
    m_banner->setObjectName(QStringLiteral("previewErrorBanner"));
    addWide(m_banner);

    auto* list = new QScrollArea;
    list->setObjectName(QStringLiteral("voiceList"));
    list->setWidgetResizable(true);
    list->setFrameShape(QFrame::NoFrame);
    list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    list->setMaximumHeight(300);
    list->setMinimumHeight(200);
    // It takes the room there is, up to its maximum: with the failure
    // banner shown it gets shorter, and the page still fits.
    list->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Ignored);
    auto* groupsHolder = new QWidget;
    auto* groupsColumn = new QVBoxLayout(groupsHolder);
    groupsColumn->setSpacing(20);
    groupsColumn->setContentsMargins(defaultMargin, defaultMargin, defaultMargin, defaultMargin);
    // Read once; the rows start marked by comparing each voice's key with it.
    const QString chosen = VoiceChoice::stored();
    for (const auto& [provider, voices] : voicesByProvider(VoiceRegistry::shared().allVoices())) {
        auto* block = new QVBoxLayout;
        block->setSpacing(8);
        QLabel* name = label(provider, Style::headline);
        name->setForegroundRole(QPalette::Highlight);
        name->setContentsMargins(4, 0, 0, 0);
        block->addWidget(name);
        for (const Voice& voice : voices) {
            auto* row = new OnboardingVoiceRow(voice, VoiceChoice::voiceKey(voice) == chosen);
            connect(row, &OnboardingVoiceRow::selectRequested, this,
                    [this, voice] { select(voice); });
            connect(row, &OnboardingVoiceRow::previewRequested, this,
                    [this, row] { preview(row); });
            block->addWidget(row);
            m_rows.append(row);
        }
        groupsColumn->addLayout(block);
    }
    groupsColumn->addStretch(1);
    list->setWidget(groupsHolder);
    // Stretch 10 against the two 1s: the list takes nearly all spare room.
    column()->addWidget(list, 10);

    m_ready = new RoundedBox(QPalette::Highlight, 0.1, 8);
    m_ready->setObjectName(QStringLiteral("allSet"));
    auto* readyLayout = new QVBoxLayout(m_ready);
    readyLayout->setContentsMargins(defaultMargin, defaultMargin, defaultMargin, defaultMargin);
    QLabel* allSet =
        label(QStringLiteral("You're all set! Click Get Started to begin."), Style::headline);
    allSet->setForegroundRole(QPalette::Highlight);
    // Unwrapped and centred, the box is only as wide as its sentence.
    allSet->setWordWrap(false);
    readyLayout->addWidget(allSet);
    m_ready->hide();
    column()->addWidget(m_ready, 0, Qt::AlignHCenter);
    m_missingKey = new WarningBanner(Onboarding::font(Style::callout));
    m_missingKey->setObjectName(QStringLiteral("missingKeyBanner"));
    addWide(m_missingKey);
    column()->addStretch(1);
    m_keyLook.setInterval(keyLookMs);
    connect(&m_keyLook, &QTimer::timeout, this, &VoiceSelectionPage::lookForKey);
    // One look at construction; the timer itself starts only on show.
    lookForKey();
}

void VoiceSelectionPage::showEvent(QShowEvent* event) {
    OnboardingPage::showEvent(event);
    // No answer yet, or the key not held: keep looking.
    if (!m_keyShown || !m_keyShown->first) {
        m_keyLook.start();
    }
}

void VoiceSelectionPage::hideEvent(QHideEvent* event) {
    // A hidden page does not look.
    m_keyLook.stop();
    OnboardingPage::hideEvent(event);
}

// Nothing reads aloud without the OpenAI key: the page says so, and how to
// add it, in the words of the refusal a read would meet, until the key is
// stored; then the previews that needed it are offered too.
void VoiceSelectionPage::lookForKey() {
    whenFinished(
        OpenAIKey::shared().lookAgain(), this,
        [this](bool held) {
            const std::optional<QString> missing =
                held ? std::nullopt
                     : std::optional(OpenAIKey::shared().missingKeyError().description());
            // Same state as last shown: nothing redrawn, so a look every keyLookMs leaves the
            // banners and tooltips alone.
            if (m_keyShown && m_keyShown->first == held && m_keyShown->second == missing) {
                return;
            }
            m_keyShown = {held, missing};
            m_ready->setVisible(held);
            m_missingKey->setMessage(missing);
            refreshKeys();
            if (held) {
                // Once held, the looks stop, and a later show does not restart them.
                m_keyLook.stop();
            }
        },
        [](const QString&) {});
}

VoiceSelectionPage::~VoiceSelectionPage() {
    stopPreviews();
}

void VoiceSelectionPage::stopPreviews() {
    // Only when this page asked for a preview since the last stop.
    if (m_startedPreview) {
        m_startedPreview = false;
        VoicePreviewLoader::shared().stopPreview();
    }
}

void VoiceSelectionPage::preview(OnboardingVoiceRow* row) {
    // Each request numbers itself. Example: preview A is run 1, preview B run 2; if A's failure
    // comes after B was asked, it is logged but the banner stays as B left it.
    const quint64 run = ++m_previewRun;
    m_startedPreview = true;
    // A new request hides the last failure.
    m_banner->setMessage(std::nullopt);
    // Copied, so the failure text does not read the row later.
    const Voice voice = row->voice();
    const auto failed = [this, run, voice](const std::optional<QString>& why) {
        Log::error(Log::Area::onboarding,
                   QStringLiteral("❌ Failed to preview voice: ") + voice.name);
        if (run == m_previewRun) {
            m_banner->setMessage(VoicePreviewLoader::failureText(voice, why));
        }
    };
    whenFinished(
        VoicePreviewLoader::shared().playPreview(voice, VoicePreviewLoader::previewSentence), row,
        [failed](bool started) {
            if (!started) {
                // Not started without an error: no reason is given, and failureText picks the
                // text.
                failed(std::nullopt);
            }
        },
        [row, failed](const QString& why) {
            // The reason also goes into the row's tooltip.
            row->setPreviewUnavailable(why);
            failed(why);
        });
}

void VoiceSelectionPage::refreshKeys() {
    whenFinished(
        VoicePreviewLoader::providersWithKey(), this,
        [this](const QSet<QString>& held) {
            for (OnboardingVoiceRow* row : std::as_const(m_rows)) {
                const QString provider = row->voice().provider;
                // Key sets are compared lower-cased ("OpenAI" looks up "openai"); a provider with
                // no keyName is never marked.
                const bool missing = !held.contains(provider.toLower()) &&
                                     VoicePreviewLoader::keyName(provider).has_value();
                row->setPreviewUnavailable(
                    missing ? std::optional(VoicePreviewLoader::missingKeyText(row->voice()))
                            : std::nullopt);
            }
        },
        [](const QString&) {});
}

void VoiceSelectionPage::select(const Voice& voice) {
    // Stored first, then every row re-marked from the stored key, so a row is marked only when its
    // key matches what VoiceChoice holds.
    VoiceChoice::choose(VoiceChoice::voiceKey(voice));
    refreshSelection();
}

void VoiceSelectionPage::refreshSelection() {
    const QString chosen = VoiceChoice::stored();
    for (OnboardingVoiceRow* row : std::as_const(m_rows)) {
        row->setSelected(VoiceChoice::voiceKey(row->voice()) == chosen);
    }
}

// One row ----------------------------------------------------------------------

OnboardingVoiceRow::OnboardingVoiceRow(const Voice& voice, bool isSelected, QWidget* parent)
    : QWidget(parent)
    , m_voice(voice)
    , m_isSelected(isSelected) {
    setObjectName(QStringLiteral("voiceRow"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);

    auto* preview = new SymbolButton(QStringLiteral("play.circle.fill"), 22);
    preview->setToolTip(previewToolTip);
    preview->setAccessibleName(QStringLiteral("Preview ") + voice.name);
    // Clicks go to previewVoice, which decides between asking, stopping and ignoring.
    connect(preview, &QAbstractButton::clicked, this, &OnboardingVoiceRow::previewVoice);
    row->addWidget(preview, 0, Qt::AlignVCenter);
    m_previewButton = preview;

    auto* card = new CardButton;
    card->setToolTip(QStringLiteral("Select this voice"));
    card->setAccessibleName(voice.name);
    auto* cardRow = new QHBoxLayout(card);
    cardRow->setContentsMargins(12, 12, 12, 12);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(4);
    auto* nameLine = new QHBoxLayout;
    nameLine->setSpacing(6);
    QLabel* name = label(voice.name, Style::headline);
    name->setWordWrap(false);
    nameLine->addWidget(name);
    if (voice.gender) {
        nameLine->addWidget(new Badge(capitalised(rawValue(*voice.gender)), false));
    }
    // Accented only for premium voices; a gender badge comes first when the voice has one.
    nameLine->addWidget(new Badge(displayName(voice.tier), voice.tier == VoiceTier::premium));
    nameLine->addStretch(1);
    texts->addLayout(nameLine);
    QLabel* description = label(voice.description, Style::caption, true);
    // At most two lines: a line spacing of 15 px gives 32 px.
    description->setMaximumHeight(description->fontMetrics().lineSpacing() * 2 + 2);
    texts->addWidget(description);
    // The note exists only for voices speech cannot use; otherwise previewOnlyNote() is null.
    if (!VoiceChoice::isSpoken(voice)) {
        m_note = label(VoiceChoice::previewOnlyNote, Style::caption2, true);
        m_note->setObjectName(QStringLiteral("previewOnlyNote"));
        texts->addWidget(m_note);
    }
    cardRow->addLayout(texts, 1);
    auto* check = new PaletteSymbol(QStringLiteral("checkmark.circle.fill"), 18, &highlightColor);
    cardRow->addWidget(check, 0, Qt::AlignVCenter);
    m_check = check;
    // The card's click goes out as the row's selectRequested.
    connect(card, &QAbstractButton::clicked, this, &OnboardingVoiceRow::selectRequested);
    row->addWidget(card, 1);
    m_selectButton = card;

    // Every row listens, so one change in the loader redraws all rows.
    connect(&VoicePreviewLoader::shared(), &VoicePreviewLoader::previewingChanged, this,
            &OnboardingVoiceRow::refresh);
    refresh();
}

bool OnboardingVoiceRow::isPlaying() const {
    const VoicePreviewLoader& previews = VoicePreviewLoader::shared();
    // Both need the loader to be on this voice; with it on another voice, or on none, the row is
    // neither playing nor loading.
    return previews.previewingVoice() == m_voice && previews.isPreviewSounding();
}

bool OnboardingVoiceRow::isLoadingPreview() const {
    const VoicePreviewLoader& previews = VoicePreviewLoader::shared();
    return previews.previewingVoice() == m_voice && !previews.isPreviewSounding();
}

void OnboardingVoiceRow::setPreviewUnavailable(const std::optional<QString>& why) {
    m_previewButton->setToolTip(why.value_or(previewToolTip));
}

void OnboardingVoiceRow::setSelected(bool selected) {
    m_isSelected = selected;
    refresh();
}

void OnboardingVoiceRow::refresh() {
    // The buttons are always the CardButton and SymbolButton made in the constructor.
    static_cast<CardButton*>(m_selectButton)->setSelectedLook(m_isSelected);
    m_check->setVisible(m_isSelected);
    auto* preview = static_cast<SymbolButton*>(m_previewButton);
    const bool playing = isPlaying();
    preview->setSymbol(playing ? QStringLiteral("stop.circle.fill")
                               : QStringLiteral("play.circle.fill"));
    preview->setAccessibleName(
        (playing ? QStringLiteral("Stop the preview of ") : QStringLiteral("Preview ")) +
        m_voice.name);
    // Disabled while loading, so no second request can be made meanwhile.
    preview->setEnabled(!isLoadingPreview());
}

void OnboardingVoiceRow::previewVoice() {
    // Also checked here, as previewVoice can be called directly.
    if (isLoadingPreview()) {
        return;
    }
    if (isPlaying()) {
        // Stopped directly; the page is not told.
        VoicePreviewLoader::shared().stopPreview();
        return;
    }
    emit previewRequested();
}
