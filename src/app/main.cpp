/*
 * Runs the whole program through LectoriaApp::run and returns its exit status.
 */
#include "app/LectoriaApp.h"

int main(int argc, char* argv[]) {
    return LectoriaApp::run(argc, argv);
}
