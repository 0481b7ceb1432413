/*
 * Puts the application's icon in the system tray and opens the popover next to it. setupStatusBar
 * creates the tray icon first and the popover after it, and togglePopover and showPopover do
 * nothing until both exist. The icon comes from PNG files in the resource folder, then from the
 * resource module, and otherwise is drawn from an embedded SVG. Each image passes through
 * templateIcon. The cursor position is stored just before each presentation, and presentPopover
 * places the popover from it together with iconGeometry().
 */
#include "ui/tray/StatusBarController.h"

#include "core/Log.h"
#include "platform/WindowHints.h"
#include "services/configuration/ResourceBundle.h"
#include "ui/tray/MenuBarPopover.h"

#include <QApplication>
#include <QCursor>
#include <QFileInfo>
#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <QSvgRenderer>
#include <QSystemTrayIcon>

namespace {

// A filled circle with five waveform bars cut out of it (even-odd fill).
const QByteArray waveformCircleSvg = R"svg(<svg xmlns="http://www.w3.org/2000/svg"
 width="36" height="36" viewBox="0 0 36 36">
 <path fill="#f2f2f2" stroke="#1a1a1a" stroke-width="1.2" fill-rule="evenodd"
  d="M18,1.5 A16.5,16.5 0 1,1 17.99,1.5 Z
     M8.2,15 h2.8 v6 h-2.8 Z
     M12.9,11 h2.8 v14 h-2.8 Z
     M17.6,7.5 h2.8 v21 h-2.8 Z
     M22.3,12 h2.8 v12 h-2.8 Z
     M27,15.5 h2.8 v5 h-2.8 Z"/>
</svg>)svg";

// The pixel picture for an icon of iconSize points, drawn at twice the size
// for sharp rendering on high-density screens.
QIcon templateIcon(const QImage& image) {
    // For example, if iconSize is 18, the pixmap is 36×36 pixels at ratio 2.0, which is 18×18
    // logical points. KeepAspectRatio fits a non-square image inside that square.
    constexpr int pixels = StatusBarController::iconSize * 2;
    QPixmap pixmap = QPixmap::fromImage(
        image.scaled(pixels, pixels, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    pixmap.setDevicePixelRatio(2.0);
    QIcon icon(pixmap);
    // Monochrome: a tray that tints symbolic icons may tint this one.
    icon.setIsMask(true);
    return icon;
}

// Every diagnostic line of this file goes through Log::system.
void log(const QString& line) {
    Log::system(line);
}

} // namespace

StatusBarController::StatusBarController() = default;

StatusBarController::~StatusBarController() = default;

// This is empty when there is no main resource directory. loadCustomMenuBarIcon then skips
// straight to the resource module.
QString StatusBarController::iconFolder() {
    const QString resources = ResourceBundle::mainResourceDirectory();
    return resources.isEmpty() ? QString() : resources + QStringLiteral("/icons");
}

QIcon StatusBarController::fallbackSymbol() {
    QSvgRenderer renderer(waveformCircleSvg);
    // The image is already at the doubled size, so the scaling in templateIcon keeps its size. The
    // render call fills the whole transparent image.
    QImage image(iconSize * 2, iconSize * 2, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    renderer.render(&painter);
    painter.end();
    return templateIcon(image);
}

void StatusBarController::setupStatusBar() {
    log(QStringLiteral("🚀 StatusBarController: setupStatusBar called"));
    m_statusItem = std::make_unique<QSystemTrayIcon>();
    log(QStringLiteral("🔍 StatusBarController: Attempting to load custom menu bar icon..."));
    // The order is custom image files first, then the drawn symbol. If both fail, the tray icon
    // stays without an icon.
    if (const auto icon = loadCustomMenuBarIcon()) {
        m_statusItem->setIcon(*icon);
        log(QStringLiteral("✅ StatusBarController: Custom menu bar icon set"));
    } else {
        log(QStringLiteral("⚠️ StatusBarController: Custom icon not found, using SF Symbol"));
        const QIcon symbol = fallbackSymbol();
        if (!symbol.isNull()) {
            m_statusItem->setIcon(symbol);
            log(QStringLiteral("✅ StatusBarController: SF Symbol icon set"));
        } else {
            log(QStringLiteral("❌ StatusBarController: Failed to load ANY icon"));
        }
    }
    m_statusItem->setToolTip(QStringLiteral("Lectoria"));
    connect(m_statusItem.get(), &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                // The icon has no menu of its own: a right-click opens the
                // popover as a left-click does.
                if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::Context) {
                    // Trays that give no icon rectangle open it at the pointer.
                    m_cursorAtActivation = QCursor::pos();
                    togglePopover();
                }
            });
    // Without a tray right now the icon appears once one starts.
    m_statusItem->show();
    // The popover must exist before the first activation, or togglePopover returns without showing
    // anything.
    setupPopover();
}

void StatusBarController::setupPopover() {
    m_popover = std::make_unique<MenuBarPopover>();
}

bool StatusBarController::isPopoverShown() const {
    // This is false before setupStatusBar has run.
    return m_popover && m_popover->isVisible();
}

void StatusBarController::togglePopover() {
    if (!m_statusItem || !m_popover) {
        return;
    }
    // A second click on the icon while the popover is open closes it.
    if (m_popover->isVisible()) {
        m_popover->close();
        return;
    }
    presentPopover();
}

void StatusBarController::showPopover() {
    // There is no activation event here, so the cursor position is captured at this point instead.
    // A popover that is already visible is left where it is.
    if (!m_statusItem || !m_popover || m_popover->isVisible()) {
        return;
    }
    m_cursorAtActivation = QCursor::pos();
    presentPopover();
}

QRect StatusBarController::iconGeometry() const {
    if (!m_statusItem) {
        return {};
    }
    // An icon embedded in an XEmbed tray is a window of ours that the tray
    // has adopted; Qt then reports its position inside the tray.
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        // Only visible top-level widgets of that class count. An invalid screen rectangle moves
        // the search on to the next one.
        if (widget->isVisible() &&
            qstrcmp(widget->metaObject()->className(), "QSystemTrayIconSys") == 0) {
            const QRect onScreen = WindowHints::screenGeometry(widget->windowHandle());
            if (onScreen.isValid()) {
                return onScreen;
            }
        }
    }
    // This can be empty on trays that report no rectangle. The popover then falls back to
    // m_cursorAtActivation.
    return m_statusItem->geometry();
}

void StatusBarController::presentPopover() {
    // This relies on the caller having just set m_cursorAtActivation.
    m_popover->showRelativeTo(iconGeometry(), m_cursorAtActivation);
}

std::optional<QIcon> StatusBarController::loadCustomMenuBarIcon() {
    log(QStringLiteral("🔍 StatusBarController.loadCustomMenuBarIcon: Starting..."));
    const QString folder = iconFolder();
    if (folder.isEmpty()) {
        log(QStringLiteral("❌ StatusBarController: Bundle.main.resourcePath is NIL"));
    } else {
        log(QStringLiteral("🔍 StatusBarController: Bundle.main.resourcePath = ") + folder);
        struct FileSource {
            QString name;
            QString lookingLine;
            QString loadedLine;
        };
        // The two names are tried in this order. The first file that exists and decodes wins, and
        // a file that exists but fails to decode falls through to the next name.
        const FileSource fileSources[] = {
            {QStringLiteral("LectoriaMenuBarBW.png"),
             QStringLiteral("🔍 StatusBarController: Looking for B&W icon at: "),
             QStringLiteral("✅ StatusBarController: Loaded B&W menu bar icon from ")},
            {QStringLiteral("StatusBarIconTemplateBW.png"),
             QStringLiteral("🔍 StatusBarController: Looking for B&W template icon at: "),
             QStringLiteral("✅ StatusBarController: Loaded B&W template menu bar icon from ")},
        };
        for (const FileSource& source : fileSources) {
            const QString path = folder + QLatin1Char('/') + source.name;
            log(source.lookingLine + path);
            if (!QFileInfo::exists(path)) {
                log(QStringLiteral("❌ StatusBarController: File does NOT exist at ") + path);
                continue;
            }
            log(QStringLiteral("✅ StatusBarController: File exists at ") + path);
            const QImage image(path);
            if (image.isNull()) {
                log(QStringLiteral("❌ StatusBarController: File exists but NSImage failed to "
                                   "load from ") +
                    path);
                continue;
            }
            log(source.loadedLine + path);
            return templateIcon(image);
        }
    }

    log(QStringLiteral("🔍 StatusBarController: Trying to load from bundle..."));
    // This second stage runs whether or not the resource folder was found or its files loaded.
    if (const auto bundle = ResourceBundle::module()) {
        log(QStringLiteral("✅ StatusBarController: Found bundle at ") + bundle->absolutePath());
        const std::pair<QString, QString> bundleSources[] = {
            {QStringLiteral("LectoriaMenuBarTL@2x"),
             QStringLiteral("✅ StatusBarController: Loaded LectoriaMenuBarTL@2x from bundle")},
            {QStringLiteral("LectoriaMenuBarTL"),
             QStringLiteral("✅ StatusBarController: Loaded LectoriaMenuBarTL from bundle")},
            {QStringLiteral("LectoriaMenuBarTLLight@2x"),
             QStringLiteral("✅ StatusBarController: Loaded LectoriaMenuBarTLLight@2x (fallback) "
                            "from bundle")},
            {QStringLiteral("LectoriaMenuBarWhite@2x"),
             QStringLiteral("✅ StatusBarController: Loaded LectoriaMenuBarWhite@2x (white "
                            "fallback) from bundle")},
            {QStringLiteral("LectoriaMenuBarBW@2x"),
             QStringLiteral("✅ StatusBarController: Loaded LectoriaMenuBarBW@2x from bundle")},
        };
        for (const auto& [name, loadedLine] : bundleSources) {
            // There is no existence check. A missing file gives a null QImage, which is skipped,
            // so the first of the five names that loads is used.
            const QImage image(bundle->filePath(name + QStringLiteral(".png")));
            if (!image.isNull()) {
                log(loadedLine);
                return templateIcon(image);
            }
        }
    }
    log(QStringLiteral(
        "⚠️ StatusBarController: Custom menu bar icon not found, falling back to SF Symbol"));
    // nullopt makes setupStatusBar draw the fallback symbol instead.
    return std::nullopt;
}
