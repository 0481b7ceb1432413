#pragma once

#include "platform/Desktop.h"
#include "platform/PermissionProbe.h"
#include "platform/UserDefaults.h"
#include "support/DesktopFakes.h"
#include "support/TestEnvironment.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

#include <QColor>
#include <QDir>
#include <QImage>
#include <QPoint>
#include <QProcess>
#include <QStringList>
#include <QVariant>

#include <algorithm>
#include <map>
#include <memory>
#include <utility>

// `expected` appears in `lines` in this order (other lines may come between).
inline ::testing::AssertionResult appearInOrder(const QStringList& lines,
                                                const QStringList& expected) {
    qsizetype from = 0;
    for (const QString& line : expected) {
        const qsizetype at = lines.indexOf(line, from);
        if (at < 0) {
            return ::testing::AssertionFailure()
                   << "missing (in order): \"" << line.toStdString() << "\"\nlines:\n"
                   << lines.join(QLatin1Char('\n')).toStdString();
        }
        from = at + 1;
    }
    return ::testing::AssertionSuccess();
}

// Whether the colour most of a picture shows (its ground) is dark; every
// other pixel of every other line is looked at.
inline bool groundIsDark(const QImage& picture) {
    std::map<QRgb, int> counts;
    for (int y = 0; y < picture.height(); y += 2) {
        for (int x = 0; x < picture.width(); x += 2) {
            ++counts[picture.pixel(x, y)];
        }
    }
    if (counts.empty()) {
        return false;
    }
    const auto ground =
        std::max_element(counts.begin(), counts.end(),
                         [](const auto& a, const auto& b) { return a.second < b.second; });
    return QColor(ground->first).lightness() < 128;
}

// Runs a helper program to its end while our event loop keeps running (it
// may have to answer that program's selection requests); returns its output.
inline QString runTool(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForStarted(5000)) {
        return {};
    }
    process.closeWriteChannel();
    waitUntil([&] { return process.state() == QProcess::NotRunning; }, 15000);
    return QString::fromUtf8(process.readAllStandardOutput());
}

// Clicks a mouse button (the first unless told) at a point of the screen,
// through XTest.
inline void clickOnScreen(const QPoint& at, int button = 1) {
    runTool(QStringLiteral("xdotool"),
            {QStringLiteral("mousemove"), QString::number(at.x()), QString::number(at.y()),
             QStringLiteral("click"), QString::number(button)});
}

#ifdef LECTORIA_SCREENSHOT_DIR
// The whole display as the user sees it, saved under the screenshot folder.
inline QString screenshotOfScreen(const QString& name) {
    QDir().mkpath(QStringLiteral(LECTORIA_SCREENSHOT_DIR));
    const QString path = QStringLiteral(LECTORIA_SCREENSHOT_DIR "/") + name;
    runTool(QStringLiteral("import"), {QStringLiteral("-window"), QStringLiteral("root"), path});
    return path;
}
#endif

// Installs a fake for the rest of the test (until the singletons reset).
template <typename Interface, typename Fake> Fake& installFake() {
    auto fake = std::make_unique<Fake>();
    Fake& ref = *fake;
    Replaceable<Interface>::replace(std::move(fake));
    return ref;
}

inline void store(const QList<std::pair<QString, QVariant>>& values) {
    for (const auto& [key, value] : values) {
        UserDefaults::standard().set(key, value);
    }
}
