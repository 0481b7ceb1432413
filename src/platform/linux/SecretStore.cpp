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

namespace {

class LibsecretStore final : public SecretStore {
public:
    Lookup lookup(const QString& service, const QString& account, bool unlock) override;
};

// Searches for the item; with unlock, libsecret asks the Secret Service to
// unlock a locked one, which shows its own prompt and waits for the user.
GList* search(GHashTable* attributes, bool unlock, bool* failed) {
    auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS);
    if (unlock) {
        flags = static_cast<SecretSearchFlags>(flags | SECRET_SEARCH_UNLOCK);
    }
    GError* error = nullptr;
    GList* items = secret_service_search_sync(nullptr, nullptr, attributes, flags, nullptr, &error);
    *failed = error != nullptr;
    if (error) {
        g_error_free(error);
        g_list_free_full(items, g_object_unref);
        return nullptr;
    }
    return items;
}

SecretStore::Lookup LibsecretStore::lookup(const QString& service, const QString& account,
                                           bool unlock) {
    if (!sessionBusAvailable()) {
        return {};
    }
    const QByteArray serviceUtf8 = service.toUtf8();
    const QByteArray accountUtf8 = account.toUtf8();

    GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attributes, const_cast<char*>("service"),
                        const_cast<char*>(serviceUtf8.constData()));
    g_hash_table_insert(attributes, const_cast<char*>("account"),
                        const_cast<char*>(accountUtf8.constData()));

    bool failed = false;
    GList* items = search(attributes, unlock, &failed);
    if (failed && unlock) {
        // A prompt that could not be shown: say at least whether the item
        // is there, locked.
        items = search(attributes, false, &failed);
    }
    g_hash_table_unref(attributes);
    if (failed) {
        return {};
    }
    Lookup result{Status::absent, {}};
    for (GList* item = items; item; item = item->next) {
        SecretItem* found = SECRET_ITEM(item->data);
        SecretValue* value =
            secret_item_get_locked(found) ? nullptr : secret_item_get_secret(found);
        if (!value) {
            if (secret_item_get_locked(found)) {
                result.status = Status::locked;
            }
            continue;
        }
        gsize length = 0;
        const gchar* bytes = secret_value_get(value, &length);
        // An item stored with an empty secret is present, and reads as "".
        result = {Status::found,
                  length > 0 ? QByteArray(bytes, static_cast<qsizetype>(length)) : QByteArray("")};
        secret_value_unref(value);
        break;
    }
    g_list_free_full(items, g_object_unref);
    return result;
}

} // namespace

std::unique_ptr<SecretStore> SecretStore::makeDefault() {
    return std::make_unique<LibsecretStore>();
}
