#include "platform/linux/GStreamer.h"

#include <mutex>

// GLib uses "signals" as an identifier, which Qt defines as a keyword.
#pragma push_macro("signals")
#undef signals
#include <gst/gst.h>
#pragma pop_macro("signals")

namespace {

// Speech arrives as MP3. Debian ranks libmpg123's decoder no higher than
// libav's, which then wins, and loading libav with its libraries costs the
// first playback about 70 ms and the process about 35 MB. libmpg123 decodes
// the same audio and is loaded already; AAC still goes to libav.
void preferMpg123Decoder() {
    GstPluginFeature* decoder = gst_registry_lookup_feature(gst_registry_get(), "mpg123audiodec");
    if (!decoder) {
        return;
    }
    if (gst_plugin_feature_get_rank(decoder) < GST_RANK_PRIMARY) {
        gst_plugin_feature_set_rank(decoder, GST_RANK_PRIMARY);
    }
    gst_object_unref(decoder);
}

} // namespace

namespace GStreamer {

QString initialise() {
    static std::once_flag once;
    static QString error;
    std::call_once(once, [] {
        GError* gerror = nullptr;
        if (!gst_init_check(nullptr, nullptr, &gerror)) {
            error = gerror ? QString::fromUtf8(gerror->message)
                           : QStringLiteral("GStreamer could not be initialised");
            g_clear_error(&gerror);
            return;
        }
        preferMpg123Decoder();
    });
    return error;
}

} // namespace GStreamer
