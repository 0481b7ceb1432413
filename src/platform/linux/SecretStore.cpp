#include "platform/SecretStore.h"

#include <QDir>
#include <QFileInfo>

// GLib uses "signals" as an identifier, which Qt defines as a keyword.
#pragma push_macro("signals")
#undef signals
#include <libsecret/secret.h>
#pragma pop_macro("signals")

namespace {

// Without a session bus GLib would try to autolaunch one, which is slow and
// leaves a daemon behind; treat that as "no Secret Service".
bool sessionBusAvailable() {
    if (!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) {
        return true;
    }
    const QString runtimeDir = qEnvironmentVariable("XDG_RUNTIME_DIR");
    return !runtimeDir.isEmpty() && QFileInfo::exists(runtimeDir + QStringLiteral("/bus"));
}

} // namespace

namespace SecretStore {

std::optional<QByteArray> lookup(const QString& service, const QString& account) {
    if (!sessionBusAvailable()) {
        return std::nullopt;
    }
    const QByteArray serviceUtf8 = service.toUtf8();
    const QByteArray accountUtf8 = account.toUtf8();

    GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attributes, const_cast<char*>("service"),
                        const_cast<char*>(serviceUtf8.constData()));
    g_hash_table_insert(attributes, const_cast<char*>("account"),
                        const_cast<char*>(accountUtf8.constData()));

    // A search that does not unlock: a locked collection would otherwise ask
    // for its password and keep the caller waiting. Its items read as absent.
    GError* error = nullptr;
    GList* items = secret_service_search_sync(nullptr, nullptr, attributes,
                                              SECRET_SEARCH_LOAD_SECRETS, nullptr, &error);
    g_hash_table_unref(attributes);
    if (error) {
        g_error_free(error);
        g_list_free_full(items, g_object_unref);
        return std::nullopt;
    }
    SecretValue* value = nullptr;
    for (GList* item = items; item && !value; item = item->next) {
        value = secret_item_get_secret(SECRET_ITEM(item->data));
    }
    g_list_free_full(items, g_object_unref);
    if (!value) {
        return std::nullopt;
    }
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    // An item stored with an empty secret is present, and reads as "".
    QByteArray result =
        length > 0 ? QByteArray(bytes, static_cast<qsizetype>(length)) : QByteArray("");
    secret_value_unref(value);
    return result;
}

} // namespace SecretStore
