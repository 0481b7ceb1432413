#pragma once

#include "platform/Desktop.h"

// The desktop as Lectoria's windows meet it: alerts are message boxes, run
// or only opened, the file to save to comes from a file dialog that does not
// block.
class WidgetDesktop : public Desktop {
public:
    int runAlert(const Alert& alert) override;
    void openAlert(const Alert& alert) override;
    QFuture<QString> chooseSaveFile(const SaveFileRequest& request) override;
    bool openUrl(const QUrl& url) override;
    void terminate() override;
    // While terminate() closes the windows: a window that closes only later
    // (once it has saved) terminates again then.
    static bool isQuitting();

    // Makes this the desktop that Desktop::current() gives from now on.
    static void install();
};
