#pragma once

#include "platform/linux/X11Desktop.h"
#include "support/Wait.h"
#include "ui/tray/StatusBarController.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QSystemTrayIcon>

#include <memory>

// A system tray (trayer, at the top right) for as long as the object lives.
class TrayHost {
public:
    // False when no tray came up.
    bool start() {
        m_process.start(
            QStringLiteral("trayer"),
            {QStringLiteral("--edge"), QStringLiteral("top"), QStringLiteral("--align"),
             QStringLiteral("right"), QStringLiteral("--widthtype"), QStringLiteral("request"),
             QStringLiteral("--height"), QStringLiteral("28"), QStringLiteral("--transparent"),
             QStringLiteral("false"), QStringLiteral("--tint"), QStringLiteral("0x444444")});
        return m_process.waitForStarted(5000) &&
               waitUntil([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 10000);
    }

    ~TrayHost() {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.terminate();
            if (!m_process.waitForFinished(3000)) {
                m_process.kill();
                m_process.waitForFinished(3000);
            }
        }
    }

private:
    QProcess m_process;
};

// A test on `Base` with a tray of its own and room for a status item; skipped
// without an X11 display.
template <typename Base> class WithTray : public Base {
protected:
    void SetUp() override {
        Base::SetUp();
        if (!X11Desktop::isAvailable()) {
            GTEST_SKIP() << "needs an X11 display";
        }
        // The resources as the build lays them out, the bundle's logos and
        // narration included.
        this->setEnv("LECTORIA_RESOURCE_DIR",
                     QFile::encodeName(QCoreApplication::applicationDirPath() + "/resources"));
        tray = std::make_unique<TrayHost>();
        ASSERT_TRUE(tray->start());
    }

    void TearDown() override {
        controller.reset();
        tray.reset();
        Base::TearDown();
    }

    // Sets the status item up; whether the tray shows it.
    bool showStatusItem() {
        controller = std::make_unique<StatusBarController>();
        controller->setupStatusBar();
        return waitUntil(
            [this] {
                return controller->statusItem()->isVisible() &&
                       controller->iconGeometry().isValid();
            },
            10000);
    }

    std::unique_ptr<TrayHost> tray;
    std::unique_ptr<StatusBarController> controller;
};
