#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// MPEG audio frames and ID3 tags, as far as telling where each one ends.
namespace Mp3Frames {

struct FrameHeader {
    qsizetype length = 0;
    qsizetype xingOffset = 0; // where a Layer III Xing/Info header would start
    bool layer3 = false;
    int samples = 0; // per channel, as decoded
    int sampleRate = 0;
};

// The header of the MPEG audio frame at `offset`, when one starts there.
std::optional<FrameHeader> frameHeaderAt(const QByteArray& data, qsizetype offset);

// The whole size (header, body, footer) of the ID3v2 tag whose 10-byte
// header starts at `offset`, or 0 when none does.
qsizetype id3v2SizeAt(const QByteArray& data, qsizetype offset);

// Whether the frame at `offset`, whole in `data`, carries no audio but a
// Xing/Info or VBRI header describing the whole file.
bool isInfoFrame(const QByteArray& data, qsizetype offset, const FrameHeader& header);

// The seconds a file of nothing but ID3 tags and whole MPEG audio frames of
// one sample rate plays, counted from the frames' headers; nullopt for
// anything else, a leading Xing/Info/VBRI frame among it (its encoder delay
// and padding are a decoder's to apply).
std::optional<double> secondsOfPlainFrames(const QByteArray& data);

// Whether the file at `path` holds audio a player can play: after the ID3v2
// tags it may begin with, at least one whole MPEG audio frame that is not a
// Xing/Info/VBRI header. Reads only the file's beginning.
bool fileHoldsAudio(const QString& path);

// Passes a file's bytes on as they arrive, without the Xing/Info/VBRI frame
// that may lead its audio (after its ID3v2 tags): only the bytes up to the
// end of the first frame are held back until it is known.
class WithoutInfoFrame {
public:
    // The bytes that can be written now.
    QByteArray add(const QByteArray& data);
    // What is still held, once the stream has ended.
    QByteArray finish();

private:
    QByteArray m_held;
    bool m_passing = false; // the first frame is behind: everything passes
};

// Follows a stream of tags and frames as its bytes arrive, to tell whether
// it stopped at the end of one.
class Boundaries {
public:
    void add(QByteArray data);
    // True when every tag and frame that began has come whole.
    bool endsWhole() const { return !m_broken && m_missing == 0 && m_pending.isEmpty(); }

private:
    QByteArray m_pending;  // the start of the next tag or frame, not yet judged
    qint64 m_missing = 0;  // bytes of the current one still to come
    bool m_broken = false; // bytes that are neither
};

} // namespace Mp3Frames
