#pragma once

#include <QObject>

class Singletons;

// How present the application is on the desktop. "regular" is an ordinary
// application; "accessory" lives in the tray and keeps its windows off the
// taskbar and pager. The policy is only recorded until set() is called.
class ActivationPolicy : public QObject {
    Q_OBJECT
public:
    enum class Policy { regular, accessory };

    static void set(Policy policy);
    static Policy current();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    friend class Singletons;
    ActivationPolicy() = default;
    static ActivationPolicy& shared();

    Policy m_policy = Policy::regular;
    bool m_filtering = false;
};
