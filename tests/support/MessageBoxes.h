#pragma once

#include <QApplication>
#include <QMessageBox>
#include <QTimer>

#include <functional>
#include <memory>

// Calls `look` once, from the box's own event loop, as soon as a message box
// is open and shown: a modal alert blocks the caller until it is answered,
// so whatever looks at it (and answers it) has to run inside. Keep the
// returned timer alive while the box may open.
inline std::unique_ptr<QTimer> whenMessageBoxShows(std::function<void(QMessageBox*)> look) {
    auto poll = std::make_unique<QTimer>();
    poll->setInterval(10);
    QTimer* timer = poll.get();
    QObject::connect(timer, &QTimer::timeout, [timer, look = std::move(look)] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || !box->isVisible()) {
            return;
        }
        timer->stop();
        look(box);
    });
    timer->start();
    return poll;
}
