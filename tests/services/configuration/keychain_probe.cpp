// Prints what KeychainService reads, for tests that run it against a Secret
// Service of their own: "value:<text>", "locked" or "none". With --unlock, a
// locked keyring is asked to unlock first.
#include "services/configuration/KeychainService.h"

#include <QCoreApplication>

#include <cstdio>
#include <optional>

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments();
    const bool unlock = args.removeAll(QStringLiteral("--unlock")) > 0;
    if (args.size() < 2) {
        std::fprintf(stderr, "usage: keychain_probe [--unlock] KEY [SERVICE]\n");
        return 2;
    }
    const std::optional<QString> service =
        args.size() > 2 ? std::optional<QString>(args[2]) : std::nullopt;
    const KeychainRead read = KeychainService().read(args[1], unlock, service);
    QByteArray out("none");
    if (read.isFound()) {
        out = "value:" + read.value.toUtf8();
    } else if (read.isLocked()) {
        out = "locked";
    }
    std::fwrite(out.constData(), 1, static_cast<size_t>(out.size()), stdout);
    return 0;
}
