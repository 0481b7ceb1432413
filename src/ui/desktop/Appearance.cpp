#include "ui/desktop/Appearance.h"

#include "models/AppState.h"
#include "platform/DesktopColorScheme.h"
#include "ui/player/FloatingPlayerAuxiliaryViews.h"

#include <QApplication>
#include <QWidget>

namespace Appearance {

namespace {

QColor withAlpha(QColor color, float alpha) {
    color.setAlphaF(alpha);
    return color;
}

// Every text reaches 4.5:1 on the grounds it is drawn on (the window,
// fields, cards, buttons, tints): secondary text at 75 % of the text in
// dark and 70 % in light, in dark a light accent under dark selected text
// and button faces no lighter than the cards (the style lightens them).
QPalette fixedPalette(bool dark) {
    const QColor window = dark ? QColor(0x32, 0x32, 0x32) : QColor(0xEC, 0xEC, 0xEC);
    const QColor text = dark ? QColor(0xF2, 0xF2, 0xF2) : QColor(0x1D, 0x1D, 0x1F);
    const QColor base = dark ? QColor(0x1E, 0x1E, 0x1E) : QColor(0xFF, 0xFF, 0xFF);
    const QColor button = dark ? QColor(0x2E, 0x2E, 0x2E) : QColor(0xFA, 0xFA, 0xFA);
    QPalette result(button, window);
    result.setColor(QPalette::WindowText, text);
    result.setColor(QPalette::Text, text);
    result.setColor(QPalette::ButtonText, text);
    result.setColor(QPalette::BrightText, dark ? Qt::white : Qt::black);
    result.setColor(QPalette::Base, base);
    result.setColor(QPalette::AlternateBase,
                    dark ? QColor(0x2A, 0x2A, 0x2A) : QColor(0xF4, 0xF5, 0xF5));
    result.setColor(QPalette::ToolTipBase, base);
    result.setColor(QPalette::ToolTipText, text);
    result.setColor(QPalette::PlaceholderText, withAlpha(text, dark ? 0.75f : 0.7f));
    result.setColor(QPalette::Highlight, systemColor(SystemColor::blue, dark));
    result.setColor(QPalette::HighlightedText, dark ? Qt::black : Qt::white);
    result.setColor(QPalette::Link, systemColor(SystemColor::blue, dark));
    for (const auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
        result.setColor(QPalette::Disabled, role, withAlpha(text, 0.35f));
    }
    return result;
}

// Qt's own palette, from before Lectoria set one for the application.
const QPalette& qtPalette() {
    static const QPalette original = QApplication::palette();
    return original;
}

// Windows of their own (menus, drop-downs, alerts, dialogs) take the
// application's palette, not their parent's: it is the drawn one too.
void applyToApplication(std::optional<AppearanceMode> drawn) {
    // Kept before the first palette of ours replaces it (a start in Dark).
    qtPalette();
    const QPalette wanted = drawn ? fixedPalette(*drawn == AppearanceMode::dark) : qtPalette();
    if (QApplication::palette() != wanted) {
        QApplication::setPalette(wanted);
    }
}

// Style sheets resolve "palette(role)" once, when they are applied: those of
// the widget's descendants are applied again so that they take the new
// colours (a focus ring in the old text colour vanishes on the new window).
void restyleDescendants(QWidget* widget) {
    for (QWidget* child : widget->findChildren<QWidget*>()) {
        const QString sheet = child->styleSheet();
        if (sheet.contains(QLatin1String("palette("))) {
            child->setStyleSheet(sheet);
        }
    }
}

} // namespace

std::optional<AppearanceMode> scheme(AppearanceMode mode) {
    if (mode != AppearanceMode::system) {
        return mode;
    }
    switch (DesktopColorScheme::shared().preference()) {
    case DesktopColorScheme::Preference::dark:
        return AppearanceMode::dark;
    case DesktopColorScheme::Preference::light:
        return AppearanceMode::light;
    case DesktopColorScheme::Preference::none:
        break;
    }
    return std::nullopt;
}

QPalette palette(std::optional<AppearanceMode> scheme) {
    if (!scheme) {
        return qtPalette();
    }
    return fixedPalette(*scheme == AppearanceMode::dark);
}

void follow(QWidget* widget, std::function<void(std::optional<AppearanceMode>)> changed) {
    const auto apply = [widget, changed] {
        const std::optional<AppearanceMode> drawn = scheme(AppState::shared().appearanceMode());
        // Without a scheme of its own the widget inherits the application's
        // palette again, and follows it.
        applyToApplication(drawn);
        widget->setPalette(drawn ? palette(drawn) : QPalette());
        restyleDescendants(widget);
        if (changed) {
            changed(drawn);
        }
    };
    apply();
    QObject::connect(&AppState::shared(), &AppState::appearanceModeChanged, widget, apply);
    QObject::connect(&DesktopColorScheme::shared(), &DesktopColorScheme::preferenceChanged, widget,
                     apply);
}

} // namespace Appearance
