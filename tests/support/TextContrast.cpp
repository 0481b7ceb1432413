/*
 * Measures how well each text in a rendered window reads against its ground, using the WCAG
 * luminance and ratio defined first. readTexts turns antialiasing off, collects targets (labels,
 * buttons, line edits, combo boxes, list items) through targetsOf, scrolls each one into sight and
 * reads it. A reading renders the target's visible area to an image, takes the ground from the
 * colour most common on a ring near the area's edge, and takes the text from the most frequent
 * inner colour that stands out from that ground by at least 1.25. Buttons and combo boxes are read
 * again while hovered, and buttons also while pressed. below formats the readings that fall under
 * a bound.
 */
#include "support/TextContrast.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QHash>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPixmap>
#include <QRegularExpression>
#include <QScrollArea>
#include <QWidget>

#include <algorithm>
#include <cmath>

namespace TextContrast {

double luminance(const QColor& color) {
    const auto channel = [](double c) {
        // Turns an sRGB channel into linear light: 0.5 gives ((0.5 + 0.055) / 1.055)^2.4 ≈ 0.214,
        // while values up to 0.04045 are only divided by 12.92.
        return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(color.redF()) + 0.7152 * channel(color.greenF()) +
           0.0722 * channel(color.blueF());
}

double ratio(const QColor& a, const QColor& b) {
    const double first = luminance(a);
    const double second = luminance(b);
    // The result does not depend on argument order. White (1) on black (0) gives 1.05 / 0.05 = 21,
    // and the added 0.05 keeps black on black at 1 instead of dividing by zero.
    return (std::max(first, second) + 0.05) / (std::min(first, second) + 0.05);
}

QColor over(const QColor& color, const QColor& ground) {
    // A plain alpha blend whose result is opaque, and the ground's own alpha is ignored. For
    // example, black at alpha 0.5 over white gives 0.5 in each channel.
    const double a = color.alphaF();
    return QColor::fromRgbF(color.redF() * a + ground.redF() * (1 - a),
                            color.greenF() * a + ground.greenF() * (1 - a),
                            color.blueF() * a + ground.blueF() * (1 - a));
}

namespace {

// The least a text's colour stands out from its ground to count as the text.
constexpr double standsOut = 1.25;

// isButton marks targets that are read again while hovered; it is also set for combo boxes, which
// readTexts never presses.
struct Target {
    QWidget* widget;
    QRect area; // in the widget's coordinates
    QString what;
    bool isButton = false;
};

// Only the first 60 characters of the text are kept, so each failure line stays short.
QString describe(const QWidget* widget, const QString& text) {
    QString name = QString::fromLatin1(widget->metaObject()->className());
    if (!widget->objectName().isEmpty()) {
        name += u'#' + widget->objectName();
    }
    return name + QStringLiteral(" \"") + text.left(60) + u'"';
}

// Fonts drawn without antialiasing: every pixel of a glyph is its colour.
void drawTextSharp(QWidget* window) {
    // Both the application font and every widget's own font get NoAntialias, and each font is
    // rewritten only when the flag is missing.
    QFont application = QApplication::font();
    if (!(application.styleStrategy() & QFont::NoAntialias)) {
        application.setStyleStrategy(QFont::NoAntialias);
        QApplication::setFont(application);
    }
    QList<QWidget*> widgets = window->findChildren<QWidget*>();
    widgets.prepend(window);
    for (QWidget* widget : widgets) {
        QFont font = widget->font();
        if (!(font.styleStrategy() & QFont::NoAntialias)) {
            font.setStyleStrategy(QFont::NoAntialias);
            widget->setFont(font);
        }
    }
}

QList<Target> targetsOf(QWidget* window) {
    QList<Target> targets;
    for (QWidget* widget : window->findChildren<QWidget*>()) {
        if (!widget->isVisibleTo(window) || !widget->isEnabled()) {
            continue; // a disabled control is not held to the bound
        }
        // Trims 3 pixels from each side: a 100x30 button becomes a 94x24 area at (3,3). Labels use
        // contentsRect, and list items use their rect on the viewport.
        const QRect inside = widget->rect().adjusted(3, 3, -3, -3);
        if (auto* label = qobject_cast<QLabel*>(widget)) {
            // A label that shows a pixmap has no text colour to measure, so it is skipped.
            if (!label->text().isEmpty() && label->pixmap().isNull()) {
                targets.append({label, label->contentsRect(), describe(label, label->text())});
            }
        } else if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
            if (!button->text().isEmpty()) {
                targets.append({button, inside, describe(button, button->text()), true});
            }
        } else if (auto* field = qobject_cast<QLineEdit*>(widget)) {
            const QString shown =
                field->text().isEmpty() ? field->placeholderText() : field->text();
            if (!shown.isEmpty()) {
                targets.append({field, inside, describe(field, shown)});
            }
        } else if (auto* combo = qobject_cast<QComboBox*>(widget)) {
            if (!combo->currentText().isEmpty()) {
                targets.append({combo, inside, describe(combo, combo->currentText()), true});
            }
        } else if (auto* list = qobject_cast<QListWidget*>(widget)) {
            // Every row becomes a target. A row scrolled outside the list's viewport has no
            // visible part, reads as out of sight and is dropped by readTexts.
            for (int row = 0; row < list->count(); ++row) {
                QListWidgetItem* item = list->item(row);
                targets.append(
                    {list->viewport(), list->visualItemRect(item),
                     describe(list, item->text()) +
                         (item->isSelected() ? QStringLiteral(" (selected)") : QString())});
            }
        }
    }
    return targets;
}

// Scrolls every scroll area around the widget so that it is in sight.
void bringIntoSight(QWidget* widget) {
    // Walks every ancestor, so nested scroll areas each scroll. The isAncestorOf check makes sure
    // the area scrolls only for widgets inside its content.
    for (QWidget* parent = widget->parentWidget(); parent; parent = parent->parentWidget()) {
        if (auto* area = qobject_cast<QScrollArea*>(parent)) {
            if (area->widget() && area->widget()->isAncestorOf(widget)) {
                area->ensureWidgetVisible(widget, 0, 0);
            }
        }
    }
}

Reading read(QWidget* window, const Target& target, const QString& state) {
    // Only the part of the area that is neither covered nor clipped is read. When that part is
    // empty, the ratio is -1, which readTexts drops.
    const QRect visible = target.widget->visibleRegion().boundingRect() & target.area;
    Reading reading;
    reading.what = target.what + state;
    if (visible.isEmpty()) {
        reading.ratio = -1.0; // out of sight
        return reading;
    }
    // Moved into the window's coordinates, because the picture is rendered from the window and not
    // from the widget.
    const QRect inWindow(target.widget->mapTo(window, visible.topLeft()), visible.size());
    // Sharp glyphs of a translucent colour are written, not blended: the
    // picture keeps their alpha, and they are laid on the ground here, as
    // the screen blends them.
    QImage picture(inWindow.size(), QImage::Format_ARGB32_Premultiplied);
    // Pixels that nothing paints keep alpha 0, so they can never count as the ground.
    picture.fill(Qt::transparent);
    window->render(&picture, QPoint(), QRegion(inWindow));
    // Converted to straight alpha, so the colour and alpha of a translucent glyph go into over()
    // unscaled.
    const QImage image = picture.convertToFormat(QImage::Format_ARGB32);
    // The ground is what a ring just inside the area's edge shows most: a
    // bold word may cover more of a tight button than its ground does, and
    // a selected entry's outline is not its ground.
    const int inset = std::clamp((std::min(image.width(), image.height()) - 1) / 2, 0, 2);
    const QRect ring = image.rect().adjusted(inset, inset, -inset, -inset);
    QHash<QRgb, int> edge;
    for (int y = ring.top(); y <= ring.bottom(); ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = ring.left(); x <= ring.right(); ++x) {
            // Only the ring's border pixels are counted, not its inside.
            if (y == ring.top() || y == ring.bottom() || x == ring.left() || x == ring.right()) {
                ++edge[line[x]];
            }
        }
    }
    // The text is looked for inside the ring, off any outline.
    const QRect inner = ring.width() > 2 && ring.height() > 2 ? ring.adjusted(1, 1, -1, -1) : ring;
    QHash<QRgb, int> counts;
    for (int y = inner.top(); y <= inner.bottom(); ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = inner.left(); x <= inner.right(); ++x) {
            ++counts[line[x]];
        }
    }
    QRgb ground = 0;
    int most = -1;
    for (auto it = edge.cbegin(); it != edge.cend(); ++it) {
        // Only opaque edge pixels can be the ground. With equal counts, the colour the hash yields
        // first wins, because the comparison is strict.
        if (qAlpha(it.key()) == 255 && it.value() > most) {
            most = it.value();
            ground = it.key();
        }
    }
    QColor text = QColor(ground);
    int textCount = -1;
    double best = 1.0;
    QColor bestColor = text;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
        // Each inner colour is laid over the ground before it is measured, so a translucent glyph
        // is judged as the screen shows it.
        const QColor seen = over(QColor::fromRgba(it.key()), QColor(ground));
        const double r = ratio(seen, QColor(ground));
        // The ground itself has a ratio of 1 and is never chosen. best tracks the highest ratio of
        // any colour, standing out or not, for the fallback below.
        if (r >= standsOut && it.value() > textCount) {
            textCount = it.value();
            text = seen;
        }
        if (r > best) {
            best = r;
            bestColor = seen;
        }
    }
    if (textCount < 0) {
        // When every inner pixel is the ground, bestColor stays the ground and the ratio is 1.
        text = bestColor; // nothing stands out: the text is (nearly) gone
    }
    reading.text = text;
    reading.ground = QColor(ground);
    reading.ratio = ratio(reading.text, reading.ground);
    // Where to look at what was read, when a reading surprises.
    if (const QString folder = qEnvironmentVariable("LECTORIA_CONTRAST_PICTURES");
        !folder.isEmpty()) {
        QString name = reading.what;
        // For example, QLabel#title "Hi!" is saved as QLabel-title-Hi-.png, with the name cut to
        // 80 characters.
        name.replace(QRegularExpression(QStringLiteral("[^A-Za-z0-9]+")), QStringLiteral("-"));
        image.save(folder + u'/' + name.left(80) + QStringLiteral(".png"));
    }
    return reading;
}

} // namespace

QList<Reading> readTexts(QWidget* window) {
    drawTextSharp(window);
    // Lets the font change relayout and repaint before anything is rendered.
    QCoreApplication::processEvents();
    QList<Reading> readings;
    for (const Target& target : targetsOf(window)) {
        bringIntoSight(target.widget);
        // Lets the scroll take effect before the target is rendered.
        QCoreApplication::processEvents();
        Reading normal = read(window, target, QString());
        // Out-of-sight targets also skip their hovered and pressed readings.
        if (normal.ratio < 0) {
            continue;
        }
        readings.append(normal);
        auto* button = qobject_cast<QAbstractButton*>(target.widget);
        // Combo boxes pass this check but get no pressed reading, because their cast to
        // QAbstractButton is null.
        if (!target.isButton) {
            continue;
        }
        // The pointer on it, then pressed.
        target.widget->setAttribute(Qt::WA_UnderMouse, true);
        target.widget->update();
        readings.append(read(window, target, QStringLiteral(" (hovered)")));
        if (button) {
            // setDown only changes how the button looks and does not click it.
            button->setDown(true);
            readings.append(read(window, target, QStringLiteral(" (pressed)")));
            button->setDown(false);
        }
        target.widget->setAttribute(Qt::WA_UnderMouse, false);
        target.widget->update();
    }
    return readings;
}

QString below(const QList<Reading>& readings, double minimum) {
    QStringList lines;
    for (const Reading& reading : readings) {
        // Example output: QPushButton "OK": #777777 on #ffffff = 4.48:1.
        if (reading.ratio < minimum) {
            lines << QStringLiteral("%1: %2 on %3 = %4:1")
                         .arg(reading.what, reading.text.name(), reading.ground.name())
                         .arg(reading.ratio, 0, 'f', 2);
        }
    }
    return lines.join(u'\n');
}

} // namespace TextContrast
