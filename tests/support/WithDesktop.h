#pragma once

#include "support/Wait.h"
#include "support/WithTray.h"

#include <QProcess>

// A desktop as users see it, for screenshots: a tray, the status item in it
// and a window manager (openbox).
template <typename Base> class WithDesktop : public WithTray<Base> {
protected:
    void SetUp() override {
        WithTray<Base>::SetUp();
        if (this->HasFatalFailure() || this->IsSkipped()) {
            return;
        }
        windowManager.start(QStringLiteral("openbox"), {});
        ASSERT_TRUE(windowManager.waitForStarted(5000));
        // A window shown before openbox has taken the display over has the
        // focus without it, and loses it when openbox starts managing.
        ASSERT_TRUE(waitUntil(windowManagerRunning, 20000)) << "openbox did not start";
        ASSERT_TRUE(this->showStatusItem());
    }

    void TearDown() override {
        if (windowManager.state() != QProcess::NotRunning) {
            windowManager.terminate();
            windowManager.waitForFinished(3000);
        }
        WithTray<Base>::TearDown();
    }

    static bool windowManagerRunning() {
        QProcess xprop;
        xprop.start(QStringLiteral("xprop"),
                    {QStringLiteral("-root"), QStringLiteral("_NET_SUPPORTING_WM_CHECK")});
        return xprop.waitForFinished(5000) && xprop.readAllStandardOutput().contains("window id");
    }

    // Lets the X server draw what changed.
    static void settle() {
        waitUntil([] { return false; }, 400);
    }

    QProcess windowManager;
};
