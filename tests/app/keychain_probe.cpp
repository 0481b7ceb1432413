// Prints what KeychainService reads, for tests that run it against a Secret
// Service of their own: "value:<text>" or "none".
#include "services/app/KeychainService.h"

#include <QCoreApplication>

#include <cstdio>
#include <optional>

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 2) {
        std::fprintf(stderr, "usage: keychain_probe KEY [SERVICE]\n");
        return 2;
    }
    const std::optional<QString> service =
        args.size() > 2 ? std::optional<QString>(args[2]) : std::nullopt;
    const auto value = KeychainService().get(args[1], service);
    const QByteArray out = value ? "value:" + value->toUtf8() : QByteArray("none");
    std::fwrite(out.constData(), 1, static_cast<size_t>(out.size()), stdout);
    return 0;
}
