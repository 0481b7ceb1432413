/*
 * Builds the voice settings page: a card for the preferred provider, filled from the static
 * provider table, and a list of voice rows grouped by provider or by frequent use. The filter box
 * drives rebuildList, which replaces every group and row and then calls refreshRows. refreshRows
 * alone updates each row's selected mark and preview state from the stored choice and the shared
 * preview loader, and it also runs whenever that loader or the stored voice changes. Each preview
 * gets a number in m_previewRun, so only the latest run's outcome can set the error banner.
 */
#include "ui/settings/voices/VoiceSettingsView.h"

#include "core/Async.h"
#include "core/Log.h"
#include "models/AppState.h"
#include "models/voices/VoiceChoice.h"
#include "models/voices/VoiceRegistry.h"
#include "platform/Preferences.h"
#include "services/account/SupabaseService.h"
#include "services/speech/VoicePreviewLoader.h"
#include "services/usage/VoiceUsageTracker.h"
#include "ui/player/FloatingPlayerAuxiliaryViews.h"
#include "ui/settings/SettingsStyle.h"

#include <QComboBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QMap>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

using namespace SettingsStyle;

namespace {

// These texts are both filter entries and the values groupedProviders compares the filter against,
// so the combo box labels must match them exactly.
const QString allProviders = QStringLiteral("All Providers");
const QString frequentlyUsed = QStringLiteral("Frequently Used");

struct ProviderRow {
    const char* tag;
    const char* title;
    const char* description;
    const char* latency;
};

// The order here is the order of the provider picker's items; the tag is what is stored as the
// preferred provider and what providerRow looks up.
constexpr ProviderRow providerRows[] = {
    {"Auto", "Auto (Recommended)",
     "Automatically routes requests to the best available provider based on quality, cost, "
     "and latency",
     "Optimized"},
    {"OpenAI", "OpenAI", "Premium voices with natural prosody and emotional expression", "~500ms"},
    {"Azure", "Azure", "High-quality neural voices with extensive language support", "~600ms"},
    {"Google", "Google", "Standard quality voices at lower cost", "~400ms"},
    {"Cartesia", "Cartesia", "Sonic voices with minimal latency for conversational AI", "~200ms"},
    {"Deepgram", "Deepgram", "Ultra-fast Aura voices optimized for real-time applications",
     "~300ms"},
};

// A linear search over the six rows; an unknown or empty tag gives nullptr, which callers turn
// into fallback text.
const ProviderRow* providerRow(const QString& tag) {
    for (const ProviderRow& row : providerRows) {
        if (tag == QLatin1String(row.tag)) {
            return &row;
        }
    }
    return nullptr;
}

// The tier badge: a small symbol and word on a tint of the tier's colour.
class TierBadge : public QWidget {
public:
    explicit TierBadge(VoiceTier tier)
        : m_tier(tier) {
        // The badge uses fixed 9-pixel semibold type, and the size below is measured with this
        // font.
        QFont small = SettingsStyle::font(Text::caption2);
        small.setPixelSize(9);
        small.setWeight(QFont::DemiBold);
        setFont(small);
        const QFontMetrics metrics(small);
        // The width is left padding 6, symbol 8, gap 2, the word, then right padding 6; a 40-pixel
        // word gives 62. The height is the taller of the text and the 8-pixel symbol, plus 4.
        setFixedSize(6 + 8 + 2 + metrics.horizontalAdvance(displayName(tier)) + 6,
                     std::max(metrics.height(), 8) + 4);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const bool dark = isDarkScheme(this);
        // Yellow for premium: the orange of the palette reads on both schemes.
        QColor color = m_tier == VoiceTier::premium ? systemColor(SystemColor::orange, dark)
                                                    : systemColor(SystemColor::blue, dark);
        QColor tint = color;
        tint.setAlphaF(0.2f);
        QPainterPath shape;
        shape.addRoundedRect(QRectF(rect()), 4, 4);
        painter.fillPath(shape, tint);
        const QString symbol = m_tier == VoiceTier::premium
                                   ? QStringLiteral("crown.fill")
                                   : QStringLiteral("checkmark.circle.fill");
        // Without the symbol the badge keeps its space and shows only the word.
        if (hasSymbol(symbol)) {
            drawSymbol(painter, QRectF(6, 0, 8, height()), symbol, 8, color);
        }
        painter.setPen(color);
        // The 16-pixel left inset equals the 6 + 8 + 2 reserved before the word in the
        // constructor.
        painter.drawText(rect().adjusted(16, 0, -6, 0), Qt::AlignVCenter | Qt::AlignLeft,
                         displayName(m_tier));
    }

private:
    VoiceTier m_tier;
};

} // namespace

// ---- EnhancedVoiceRow

EnhancedVoiceRow::EnhancedVoiceRow(const Voice& voice, std::function<void()> onSelect,
                                   std::function<void()> onPreview, QWidget* parent)
    : QWidget(parent)
    , m_voice(voice) {
    // Naming the row provider:id tells apart rows of voices that share a name under different
    // providers.
    setObjectName(voice.provider + QLatin1Char(':') + voice.id);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 10, 12, 10);
    row->setSpacing(12);

    auto* texts = new QVBoxLayout;
    texts->setSpacing(4);
    auto* title = new QHBoxLayout;
    title->setSpacing(8);
    m_name = label(voice.name, Text::body);
    title->addWidget(m_name);
    title->addWidget(new TierBadge(voice.tier));
    title->addStretch(1);
    texts->addLayout(title);
    QLabel* description = label(voice.description, Text::caption, true);
    description->setWordWrap(true);
    // Caps the wrapped description at two lines; longer text is cut off.
    description->setMaximumHeight(2 * description->fontMetrics().lineSpacing() + 2);
    texts->addWidget(description);
    // The accent line appears only when both accent and country are present.
    if (voice.accent && voice.country) {
        texts->addWidget(
            label(*voice.accent + QStringLiteral(" • ") + *voice.country, Text::caption2, true));
    }
    // Only voices that speech cannot use get the preview-only note.
    if (!VoiceChoice::isSpoken(voice)) {
        m_note = label(VoiceChoice::previewOnlyNote, Text::caption2, true);
        m_note->setObjectName(QStringLiteral("previewOnlyNote"));
        m_note->setWordWrap(true);
        texts->addWidget(m_note);
    }
    row->addLayout(texts, 1);

    m_previewButton = new QPushButton(QStringLiteral("Preview"));
    m_previewButton->setAccessibleName(QStringLiteral("Preview ") + voice.name);
    // The callbacks are copied into the lambdas, so the row keeps working after the caller's
    // copies are gone.
    connect(m_previewButton, &QPushButton::clicked, this, [onPreview] { onPreview(); });
    m_spinner = new ProgressIndicator;
    m_spinner->setFixedSize(16, 16);
    m_sounding = new SymbolView(QStringLiteral("speaker.wave.2.fill"), 14);
    m_sounding->setObjectName(QStringLiteral("soundingSymbol"));
    m_sounding->setFixedSize(16, 16);
    // What the preview does, then the button; neither moves as it changes.
    auto* previewSlot = new QWidget;
    auto* previewLayout = new QHBoxLayout(previewSlot);
    previewLayout->setContentsMargins(0, 0, 0, 0);
    previewLayout->setSpacing(6);
    // A fixed 16 by 16 box holds both the spinner and the speaker symbol. setPreview shows at most
    // one of them, and the empty box keeps the button in place.
    auto* state = new QWidget;
    state->setFixedSize(16, 16);
    auto* stateLayout = new QHBoxLayout(state);
    stateLayout->setContentsMargins(0, 0, 0, 0);
    stateLayout->addWidget(m_spinner);
    stateLayout->addWidget(m_sounding);
    previewLayout->addWidget(state);
    previewLayout->addWidget(m_previewButton);
    // Measures the button under both texts and fixes its width to the widest, at least 70, so
    // switching between Preview and Stop never resizes the row.
    m_previewButton->setText(QStringLiteral("Stop"));
    const int stopWidth = m_previewButton->sizeHint().width();
    m_previewButton->setText(QStringLiteral("Preview"));
    m_previewButton->setFixedWidth(std::max({70, stopWidth, m_previewButton->sizeHint().width()}));
    row->addWidget(previewSlot);

    m_select = new QPushButton(QStringLiteral("Select"));
    m_select->setAccessibleName(QStringLiteral("Select ") + voice.name);
    connect(m_select, &QPushButton::clicked, this, [onSelect] { onSelect(); });
    m_selectedMark = new QWidget;
    auto* mark = new QHBoxLayout(m_selectedMark);
    mark->setContentsMargins(0, 0, 0, 0);
    mark->setSpacing(4);
    auto* check = new SymbolView(QStringLiteral("checkmark.circle.fill"), 12);
    check->setObjectName(QStringLiteral("selectedSymbol"));
    QLabel* selectedText = label(QStringLiteral("Selected"), Text::caption);
    QFont bold = selectedText->font();
    bold.setWeight(QFont::DemiBold);
    selectedText->setFont(bold);
    selectedText->setForegroundRole(QPalette::Highlight);
    mark->addWidget(check);
    mark->addWidget(selectedText);
    auto* selectSlot = new QWidget;
    // The slot is fixed wide enough for the Select button, at least 85, so swapping in the
    // Selected mark keeps the column aligned across rows.
    selectSlot->setFixedWidth(std::max(85, m_select->sizeHint().width()));
    auto* selectLayout = new QHBoxLayout(selectSlot);
    selectLayout->setContentsMargins(0, 0, 0, 0);
    selectLayout->addWidget(m_select);
    selectLayout->addWidget(m_selectedMark, 0, Qt::AlignCenter);
    row->addWidget(selectSlot);

    // Sets which of the select button, selected mark, spinner and speaker symbol are visible
    // before the row is first shown.
    setSelected(false);
    setPreview(Preview::idle);
    applyColors();
}

void EnhancedVoiceRow::setSelected(bool selected) {
    m_selected = selected;
    QFont font = m_name->font();
    font.setWeight(selected ? QFont::DemiBold : QFont::Normal);
    m_name->setFont(font);
    m_select->setVisible(!selected);
    m_selectedMark->setVisible(selected);
    if (auto* check = m_selectedMark->findChild<SymbolView*>()) {
        // The check takes the accent colour each time, because the selection can change after the
        // palette does.
        check->setColor(palette().color(QPalette::Highlight));
    }
    // Repaints for the accent border and tint, which paintEvent draws only while the row is
    // selected.
    update();
}

void EnhancedVoiceRow::setPreview(Preview preview) {
    m_preview = preview;
    const bool idle = preview == Preview::idle;
    m_previewButton->setText(idle ? QStringLiteral("Preview") : QStringLiteral("Stop"));
    m_previewButton->setAccessibleName(
        (idle ? QStringLiteral("Preview ") : QStringLiteral("Stop the preview of ")) +
        m_voice.name);
    // Idle hides both indicators; preparing shows the spinner and sounding shows the speaker.
    m_spinner->setVisible(preview == Preview::preparing);
    m_sounding->setVisible(preview == Preview::sounding);
}

void EnhancedVoiceRow::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange) {
        // The symbol views hold explicit colours, so they are set again from the new palette.
        applyColors();
    }
}

void EnhancedVoiceRow::applyColors() {
    m_spinner->setColor(palette().color(QPalette::WindowText));
    m_sounding->setColor(palette().color(QPalette::Highlight));
}

void EnhancedVoiceRow::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    // The one-pixel inset keeps the 2-pixel border, which is centred on the path, inside the
    // widget.
    shape.addRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 8, 8);
    const QColor accent = palette().color(QPalette::Highlight);
    if (m_selected) {
        QColor tint = accent;
        tint.setAlphaF(0.1f);
        painter.fillPath(shape, tint);
        painter.setPen(QPen(accent, 2));
        painter.drawPath(shape);
    } else {
        painter.fillPath(shape, palette().color(QPalette::Base));
    }
}

// ---- VoiceSettingsView

VoiceSettingsView::VoiceSettingsView(QWidget* parent)
    : QWidget(parent) {
    setObjectName(QStringLiteral("VoiceSettingsView"));
    QVBoxLayout* column = nullptr;
    scrollingPage(this, &column);
    column->addWidget(makeProviderSection());
    column->addWidget(divider());

    // Counts the whole catalogue once, at construction, not the voices the filter shows.
    m_heading = label(QStringLiteral("Choose Your Default Voice (") +
                          QString::number(VoiceRegistry::shared().allVoices().size()) +
                          QStringLiteral(" available)"),
                      Text::headline);
    column->addWidget(m_heading);

    m_banner = new WarningBanner(SettingsStyle::font(Text::caption));
    m_banner->setObjectName(QStringLiteral("previewErrorBanner"));
    column->addWidget(m_banner);

    auto* filterRow = new QHBoxLayout;
    filterRow->addWidget(label(QStringLiteral("Filter by:"), Text::subheadline, true));
    m_filter = new QComboBox;
    m_filter->setAccessibleName(QStringLiteral("Filter by"));
    m_filter->addItems({allProviders, frequentlyUsed});
    // The separator follows the two fixed entries. The provider names after it must equal the
    // voices' provider values for the filter to match.
    m_filter->insertSeparator(2);
    m_filter->addItems({QStringLiteral("OpenAI"), QStringLiteral("Azure"), QStringLiteral("Google"),
                        QStringLiteral("Cartesia"), QStringLiteral("Deepgram")});
    m_filter->setFixedWidth(150);
    // Every change of filter text rebuilds the whole list.
    connect(m_filter, &QComboBox::currentTextChanged, this, &VoiceSettingsView::rebuildList);
    filterRow->addWidget(m_filter);
    filterRow->addStretch(1);
    column->addLayout(filterRow);

    m_groupsHost = new QWidget;
    m_groups = new QVBoxLayout(m_groupsHost);
    m_groups->setContentsMargins(0, 0, 0, 0);
    m_groups->setSpacing(16);
    column->addWidget(m_groupsHost);
    column->addStretch(1);

    // Needs m_filter and m_groups, so it comes after both are made.
    rebuildList();
    // A preview may also be started or stopped elsewhere (the onboarding).
    connect(&VoicePreviewLoader::shared(), &VoicePreviewLoader::previewingChanged, this,
            &VoiceSettingsView::refreshRows);
    // The voice may also be chosen elsewhere (the onboarding, the account's
    // sync).
    connect(&Preferences::shared(), &Preferences::preferredProviderChanged, this,
            &VoiceSettingsView::refreshProvider);
    connect(&Preferences::shared(), &Preferences::defaultVoiceChanged, this,
            &VoiceSettingsView::refreshRows);
}

QWidget* VoiceSettingsView::makeProviderSection() {
    auto* card =
        new Card(QStringLiteral("Provider Settings"), QStringLiteral("network"), SystemColor::blue);
    card->setObjectName(QStringLiteral("providerSection"));
    QVBoxLayout* body = card->body();
    body->addWidget(label(QStringLiteral("Preferred Provider"), Text::subheadline));
    m_providerPicker = new QComboBox;
    m_providerPicker->setAccessibleName(QStringLiteral("Preferred Provider"));
    for (const ProviderRow& row : providerRows) {
        m_providerPicker->addItem(QString::fromUtf8(row.title), QString::fromUtf8(row.tag));
    }
    // activated fires only on the user's choice, not on refreshProvider's setCurrentIndex, so
    // writing the preference here cannot loop back through preferredProviderChanged.
    connect(m_providerPicker, &QComboBox::activated, this, [this](int index) {
        Preferences::shared().setPreferredProvider(m_providerPicker->itemData(index).toString());
    });
    body->addWidget(m_providerPicker, 0, Qt::AlignLeft);
    m_description = label(QString(), Text::caption, true);
    m_description->setWordWrap(true);
    body->addWidget(m_description);
    body->addWidget(divider());
    body->addWidget(label(QStringLiteral("Typical Latency"), Text::caption, true));
    m_latency = label(QString(), Text::subheadline);
    QFont bold = m_latency->font();
    bold.setWeight(QFont::DemiBold);
    m_latency->setFont(bold);
    body->addWidget(m_latency);
    // Fills the picker, description and latency from the stored preference; m_description and
    // m_latency must exist by now.
    refreshProvider();
    return card;
}

QList<VoiceSettingsView::VoiceGroup> VoiceSettingsView::groupedProviders(const QString& filter) {
    const QList<Voice>& catalogue = VoiceRegistry::shared().allVoices();
    // Takes up to five of the most used voices, in the tracker's order. Voices missing from the
    // catalogue are dropped, so the group may be short or empty.
    if (filter == frequentlyUsed) {
        VoiceGroup group{frequentlyUsed, {}};
        for (const VoiceUsageCount& used : VoiceUsageTracker::shared().getMostFrequentVoices(5)) {
            const auto found =
                std::find_if(catalogue.begin(), catalogue.end(), [&](const Voice& v) {
                    return v.id == used.voiceId && v.provider == used.provider;
                });
            if (found != catalogue.end()) {
                group.voices.append(*found);
            }
        }
        // This filter always gives exactly one group, even when it has no voices.
        return {group};
    }
    QMap<QString, QList<Voice>> byProvider; // sorted by name, as the groups are
    for (const Voice& voice : catalogue) {
        // Any other filter text must equal a provider exactly; text that matches none gives no
        // groups.
        if (filter == allProviders || voice.provider == filter) {
            byProvider[voice.provider].append(voice);
        }
    }
    QList<VoiceGroup> groups;
    for (auto it = byProvider.begin(); it != byProvider.end(); ++it) {
        QList<Voice> voices = it.value();
        // The stable sort keeps catalogue order among voices with the same name.
        std::stable_sort(voices.begin(), voices.end(),
                         [](const Voice& a, const Voice& b) { return a.name < b.name; });
        groups.append({it.key(), voices});
    }
    return groups;
}

bool VoiceSettingsView::isVoiceSelected(const Voice& voice, const QString& stored) {
    // A stored value with a colon is a full voice key and is compared with this voice's key. A
    // bare id matches every voice with that id, whatever its provider.
    if (stored.contains(QLatin1Char(':'))) {
        return stored == VoiceChoice::voiceKey(voice);
    }
    return stored == voice.id;
}

QString VoiceSettingsView::providerDescription(const QString& provider) {
    const ProviderRow* row = providerRow(provider);
    return row ? QString::fromUtf8(row->description)
               : QStringLiteral("Select a provider to see details");
}

QString VoiceSettingsView::providerLatency(const QString& provider) {
    const ProviderRow* row = providerRow(provider);
    return row ? QString::fromUtf8(row->latency) : QStringLiteral("Unknown");
}

QStringList VoiceSettingsView::groupTitles() const {
    QStringList titles;
    for (const QLabel* title : m_groupTitles) {
        titles << title->text();
    }
    return titles;
}

void VoiceSettingsView::refreshProvider() {
    const QString provider = Preferences::shared().preferredProvider();
    // For an unknown tag, findData gives -1, which leaves the picker showing no item while the
    // texts fall back.
    m_providerPicker->setCurrentIndex(m_providerPicker->findData(provider));
    m_description->setText(providerDescription(provider));
    m_latency->setText(providerLatency(provider));
}

void VoiceSettingsView::rebuildList() {
    // Deleting each group block also deletes its rows and title labels, so both pointer lists are
    // cleared right after.
    while (QLayoutItem* item = m_groups->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    m_rows.clear();
    m_groupTitles.clear();
    for (const VoiceGroup& group : groupedProviders(m_filter->currentText())) {
        auto* block = new QWidget;
        auto* blockColumn = new QVBoxLayout(block);
        blockColumn->setContentsMargins(0, 8, 0, 8);
        blockColumn->setSpacing(12);
        auto* header = new QHBoxLayout;
        QLabel* title = label(group.name, Text::title3);
        m_groupTitles.append(title);
        header->addWidget(title);
        header->addWidget(label(QString::number(group.voices.size()) + QStringLiteral(" voices"),
                                Text::caption, true));
        header->addStretch(1);
        blockColumn->addLayout(header);
        for (const Voice& voice : group.voices) {
            // Each callback holds its own copy of the voice, so it stays valid for the life of the
            // row.
            auto* row = new EnhancedVoiceRow(
                voice, [this, voice] { selectVoice(voice); },
                [this, voice] { togglePreview(voice); });
            m_rows.append(row);
            blockColumn->addWidget(row);
        }
        m_groups->addWidget(block);
    }
    // A failure of a voice the filter has taken away is no longer the
    // list's.
    if (m_failedVoice &&
        std::none_of(m_rows.begin(), m_rows.end(),
                     [&](const EnhancedVoiceRow* row) { return row->voice() == *m_failedVoice; })) {
        // Clears both the message and the remembered voice.
        setPreviewError(std::nullopt, std::nullopt);
    }
    // New rows start unselected and idle; this call gives them the stored choice and the current
    // preview.
    refreshRows();
}

void VoiceSettingsView::refreshRows() {
    const QString stored = VoiceChoice::stored();
    const VoicePreviewLoader& previews = VoicePreviewLoader::shared();
    const std::optional<Voice> previewing = previews.previewingVoice();
    // Only the row equal to the loader's voice gets this state; every other row is idle.
    const auto sounding = previews.isPreviewSounding() ? EnhancedVoiceRow::Preview::sounding
                                                       : EnhancedVoiceRow::Preview::preparing;
    for (EnhancedVoiceRow* row : std::as_const(m_rows)) {
        row->setSelected(isVoiceSelected(row->voice(), stored));
        row->setPreview(previewing == row->voice() ? sounding : EnhancedVoiceRow::Preview::idle);
    }
}

void VoiceSettingsView::selectVoice(const Voice& voice) {
    // A voice speech cannot use is stored all the same; AppState keeps the
    // voice that speaks.
    VoiceChoice::choose(VoiceChoice::voiceKey(voice));
    // Records a use with zero duration, which feeds the Frequently Used list.
    VoiceUsageTracker::shared().trackVoiceUsage(voice.id, voice.provider, 0.0);
    const std::optional<QString> email = AppState::shared().userEmail();
    // The choice is sent to the account service only for a user with a non-empty email, and its
    // result is not awaited here.
    if (email && !email->isEmpty()) {
        (void)SupabaseService::shared().updateVoicePreference(*email, voice.provider, voice.id);
    }
}

void VoiceSettingsView::togglePreview(const Voice& voice) {
    // Clicking the row whose voice is previewing stops it; any other row starts its own preview.
    if (VoicePreviewLoader::shared().previewingVoice() == voice) {
        ++m_previewRun; // stopped, not failed: no banner
        VoicePreviewLoader::shared().stopPreview();
        return;
    }
    previewVoice(voice);
}

void VoiceSettingsView::previewVoice(const Voice& voice) {
    // Each preview takes a new number and clears the banner first. If A starts as run 3 and B as
    // run 4, A's late failure sees 3 is not 4 and leaves B's banner alone.
    const quint64 run = ++m_previewRun;
    setPreviewError(std::nullopt, std::nullopt);
    const auto failed = [this, voice](const std::optional<QString>& why) {
        setPreviewError(voice, VoicePreviewLoader::failureText(voice, why));
        Log::error(Log::Area::settings, QStringLiteral("❌ Preview failed for ") + voice.name);
    };
    whenFinished(
        VoicePreviewLoader::shared().playPreview(voice, previewSentence), this,
        [run, voice, failed, this](bool started) {
            if (run != m_previewRun) {
                return; // a later preview owns the banner
            }
            if (started) {
                Log::info(Log::Area::settings,
                          QStringLiteral("✅ Preview started for ") + voice.name);
                return;
            }
            // Finishing without starting counts as a failure with no reason given.
            failed(std::nullopt);
        },
        [run, failed, this](const QString& why) {
            // Which key the voice's provider needs, or that its keyring is
            // locked.
            if (run == m_previewRun) {
                failed(why);
            }
        });
}

void VoiceSettingsView::setPreviewError(const std::optional<Voice>& voice,
                                        const std::optional<QString>& error) {
    // Passing nullopt for both clears the banner and forgets the failed voice.
    m_failedVoice = voice;
    m_banner->setMessage(error);
}

QWidget* VoiceSettingsView::errorBanner() const {
    // Exposes the banner widget itself, and errorText its label, so their state can be read from
    // outside.
    return m_banner;
}

QLabel* VoiceSettingsView::errorText() const {
    return m_banner->text();
}

void VoiceSettingsView::showEvent(QShowEvent* event) {
    // Another window (the onboarding, the popover) may have chosen meanwhile.
    refreshProvider();
    // The frequent list depends on usage counts that may have changed while the page was hidden,
    // so it is rebuilt. Other filters only need the rows' state refreshed.
    if (m_filter->currentText() == frequentlyUsed) {
        rebuildList();
    } else {
        refreshRows();
    }
    QWidget::showEvent(event);
}
