#include "platform/AudioDuration.h"

#include "core/Mp3Frames.h"

#include <QFile>

#include <mutex>

#include <mpg123.h>

namespace AudioDuration {

double seconds(const QString& path) {
    // Speech as Lectoria writes it is tags and plain frames, whose headers
    // alone give the length: mpg123's scan of the same file takes tens of
    // milliseconds for minutes of speech, and playback waits for it.
    QFile file(path);
    if (file.open(QIODevice::ReadOnly)) {
        if (const auto plain = Mp3Frames::secondsOfPlainFrames(file.readAll())) {
            return *plain;
        }
    }
    return scannedSeconds(path);
}

double scannedSeconds(const QString& path) {
    static std::once_flag once;
    std::call_once(once, [] { mpg123_init(); });
    int error = MPG123_OK;
    mpg123_handle* handle = mpg123_new(nullptr, &error);
    if (!handle) {
        return 0.0;
    }
    mpg123_param(handle, MPG123_ADD_FLAGS, MPG123_QUIET, 0.0);
    double result = 0.0;
    if (mpg123_open(handle, QFile::encodeName(path).constData()) == MPG123_OK) {
        long rate = 0;
        int channels = 0;
        int encoding = 0;
        if (mpg123_scan(handle) == MPG123_OK &&
            mpg123_getformat(handle, &rate, &channels, &encoding) == MPG123_OK && rate > 0) {
            const off_t samples = mpg123_length(handle);
            if (samples > 0) {
                result = static_cast<double>(samples) / static_cast<double>(rate);
            }
        }
        mpg123_close(handle);
    }
    mpg123_delete(handle);
    return result;
}

} // namespace AudioDuration
