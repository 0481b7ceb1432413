#pragma once

// The process entry: the Qt application, running without windows until it
// is quit.
class LectoriaApp {
public:
    static int run(int argc, char* argv[]);
};
