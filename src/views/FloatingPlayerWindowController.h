#pragma once

#include <QObject>

class Singletons;

// Owns the floating player window and opens or closes it as AppState asks.
class FloatingPlayerWindowController : public QObject {
    Q_OBJECT
public:
    static FloatingPlayerWindowController& shared();
    ~FloatingPlayerWindowController() override;

private:
    friend class Singletons;
    FloatingPlayerWindowController();
};
