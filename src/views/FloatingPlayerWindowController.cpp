/*
 * Reaches the one shared FloatingPlayerWindowController through Singletons, whose friendship gives
 * it the private constructor.
 */
#include "views/FloatingPlayerWindowController.h"

#include "platform/Singletons.h"

FloatingPlayerWindowController& FloatingPlayerWindowController::shared() {
    return Singletons::get<FloatingPlayerWindowController>();
}

FloatingPlayerWindowController::FloatingPlayerWindowController() = default;

FloatingPlayerWindowController::~FloatingPlayerWindowController() = default;
