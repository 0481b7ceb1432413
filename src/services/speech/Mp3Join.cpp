/*
 * Splits each file into its leading ID3v2 tags and its audio, dropping a trailing ID3v1 tag and an
 * Info frame at the start of the audio, then concatenates: the first file gives its tags and
 * audio, every later file only its audio.
 */
#include "services/speech/Mp3Join.h"

#include "core/Mp3Frames.h"

#include <algorithm>

namespace {

constexpr qsizetype id3v1Size = 128;

// Size of the ID3v2 tag at `offset`, within the file, or 0.
qsizetype id3v2SizeAt(const QByteArray& data, qsizetype offset) {
    // Clamped so a tag that claims more bytes than remain cannot move start past the end of the
    // file.
    return std::min(Mp3Frames::id3v2SizeAt(data, offset), data.size() - offset);
}

using Mp3Frames::frameHeaderAt;

struct Split {
    QByteArray leadingTags;
    QByteArray audio;
};

Split split(const QByteArray& file) {
    qsizetype start = 0;
    // Chained ID3v2 tags are skipped one after another until a zero size stops the loop.
    while (const qsizetype tag = id3v2SizeAt(file, start)) {
        start += tag;
    }
    qsizetype end = file.size();
    if (end - start >= id3v1Size && file.mid(end - id3v1Size, 3) == "TAG") {
        end -= id3v1Size;
    }

    Split result{file.left(start), file.mid(start, end - start)};
    QByteArray& audio = result.audio;
    // Only the first frame header found is tested as an Info frame; the loop breaks after it
    // whether or not it was removed.
    for (qsizetype i = 0; i + 4 <= audio.size(); ++i) {
        if (const auto header = frameHeaderAt(audio, i)) {
            if (Mp3Frames::isInfoFrame(audio, i, *header)) {
                audio.remove(i, header->length);
            }
            break;
        }
    }
    return result;
}

} // namespace

namespace Mp3Join {

QByteArray join(const QList<QByteArray>& files) {
    QByteArray joined;
    for (qsizetype i = 0; i < files.size(); ++i) {
        const Split parts = split(files.at(i));
        if (i == 0) {
            joined += parts.leadingTags;
        }
        joined += parts.audio;
    }
    return joined;
}

} // namespace Mp3Join
