#include "platform/linux/GstAudioEngine.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

#include <QUrl>

// GLib uses "signals" as an identifier, which Qt defines as a keyword.
#pragma push_macro("signals")
#undef signals
#include <gst/gst.h>
#pragma pop_macro("signals")

// What the audio engine leaves in memory after playing speech.

namespace {

const QUrl speechAudio = QUrl::fromLocalFile(LECTORIA_TESTS_DIR "/data/audio/speech-3s.mp3");
const QUrl toneAudio = QUrl::fromLocalFile(LECTORIA_TESTS_DIR "/data/audio/tone-440hz-10s.mp3");

// Loads the file and waits until it could play.
bool loadAndWait(GstAudioEngine& engine, const QUrl& url) {
    bool ready = false;
    const auto connection = QObject::connect(&engine, &AudioEngine::ready, [&] { ready = true; });
    engine.load(url);
    const bool done = waitUntil([&] { return ready; }, 10000);
    QObject::disconnect(connection);
    return done;
}

// The playbins alive in this process, as GStreamer's leaks tracer counts them.
int livePlaybins() {
    int count = -1;
    GList* tracers = gst_tracing_get_active_tracers();
    for (GList* item = tracers; item; item = item->next) {
        if (g_strcmp0(G_OBJECT_TYPE_NAME(item->data), "GstLeaksTracer") != 0) {
            continue;
        }
        GstStructure* info = nullptr;
        g_signal_emit_by_name(item->data, "get-live-objects", &info);
        if (!info) {
            continue;
        }
        const GValue* list = gst_structure_get_value(info, "live-objects-list");
        count = list ? static_cast<int>(gst_value_list_get_size(list)) : 0;
        // GStreamer 1.22 lists the objects without a reference of its own
        // but releases one with the list: give it one to release.
        for (int i = 0; i < count; ++i) {
            const GstStructure* entry = gst_value_get_structure(gst_value_list_get_value(list, i));
            const GValue* object = gst_structure_get_value(entry, "object");
            if (object && G_VALUE_HOLDS_OBJECT(object)) {
                g_object_ref(g_value_get_object(object));
            }
        }
        gst_structure_free(info);
    }
    g_list_free_full(tracers, gst_object_unref);
    return count;
}

// Every file played builds a pipeline; the one a new file replaces, and the
// last one once unloaded, must be freed with every message it posted.
TEST(AudioEngineMemoryTest, NoPipelineOutlivesItsFile) {
    // Read when GStreamer starts, at the engine's first load.
    qputenv("GST_TRACERS", "leaks(filters=GstPlayBin)");
    GstAudioEngine engine;
    engine.setAudioSink(QStringLiteral("fakesink sync=false"));
    for (const QUrl& url : {speechAudio, toneAudio, speechAudio}) {
        ASSERT_TRUE(loadAndWait(engine, url)) << url.toString().toStdString();
        engine.play();
    }
    ASSERT_NE(livePlaybins(), -1) << "the leaks tracer is not available";
    EXPECT_TRUE(waitUntil([] { return livePlaybins() == 1; }, 2000))
        << livePlaybins() << " pipelines alive, one file loaded";

    engine.unload();
    EXPECT_TRUE(waitUntil([] { return livePlaybins() == 0; }, 2000))
        << livePlaybins() << " pipelines alive after unloading";
}

// Speech is MP3: decoded by libmpg123, without loading libav and its
// libraries (tens of megabytes, and the first playback's wait).
TEST(AudioEngineMemoryTest, SpeechPlaysWithoutLoadingLibav) {
    GstAudioEngine engine;
    engine.setAudioSink(QStringLiteral("fakesink sync=false"));
    ASSERT_TRUE(loadAndWait(engine, speechAudio));
    GstRegistry* registry = gst_registry_get();
    GstPlugin* libav = gst_registry_find_plugin(registry, "libav");
    GstPlugin* mpg123 = gst_registry_find_plugin(registry, "mpg123");
    if (libav && mpg123) {
        EXPECT_FALSE(gst_plugin_is_loaded(libav));
        EXPECT_TRUE(gst_plugin_is_loaded(mpg123));
    }
    for (GstPlugin* plugin : {libav, mpg123}) {
        if (plugin) {
            gst_object_unref(plugin);
        }
    }
    if (!libav || !mpg123) {
        GTEST_SKIP() << "needs both the libav and the mpg123 GStreamer plugins";
    }
}

} // namespace
