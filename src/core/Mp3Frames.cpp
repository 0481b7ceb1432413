/*
 * Reads MPEG audio frame headers and ID3 tag headers to learn where each one ends, and builds on
 * that. One use times a buffer from its frames' sample counts, another checks that a file's start
 * holds a real audio frame. WithoutInfoFrame holds bytes until the first frame after the tags is
 * whole, cuts it if it is a Xing/Info/VBRI frame, then passes everything. Boundaries walks tags
 * and frames across arriving chunks, skipping a unit's remaining bytes without keeping them, and
 * marks the stream broken at bytes that begin neither.
 */
#include "core/Mp3Frames.h"

#include <QFile>

#include <algorithm>
#include <array>
#include <utility>

namespace {

constexpr qsizetype id3v2HeaderSize = 10;
constexpr qsizetype id3v1Size = 128;

quint8 byteAt(const QByteArray& data, qsizetype index) {
    return static_cast<quint8>(data.at(index));
}

} // namespace

namespace Mp3Frames {

qsizetype id3v2SizeAt(const QByteArray& data, qsizetype offset) {
    if (data.size() - offset < id3v2HeaderSize || data.mid(offset, 3) != "ID3") {
        return 0;
    }
    qsizetype body = 0;
    // The size is four bytes of seven bits each: 00 00 02 01 gives (2 << 7) | 1 = 257 body bytes,
    // so 267 with the header.
    for (int i = 0; i < 4; ++i) {
        const quint8 b = byteAt(data, offset + 6 + i);
        if (b & 0x80) {
            return 0; // not a synchsafe size: not a tag
        }
        body = (body << 7) | b;
    }
    // Bit 0x10 of the flags byte marks a 10-byte footer after the body.
    const bool hasFooter = byteAt(data, offset + 5) & 0x10;
    const qsizetype size = id3v2HeaderSize + body + (hasFooter ? id3v2HeaderSize : 0);
    return size;
}

std::optional<FrameHeader> frameHeaderAt(const QByteArray& data, qsizetype offset) {
    if (data.size() - offset < 4) {
        return std::nullopt;
    }
    const quint8 b1 = byteAt(data, offset + 1);
    const quint8 b2 = byteAt(data, offset + 2);
    const quint8 b3 = byteAt(data, offset + 3);
    // Frame sync: all of the first byte and the top three bits of the second are set.
    if (byteAt(data, offset) != 0xFF || (b1 & 0xE0) != 0xE0) {
        return std::nullopt;
    }
    const int version = (b1 >> 3) & 0x3; // 0: 2.5, 1: reserved, 2: 2, 3: 1
    // Layer bits 3, 2 and 1 give layers 1, 2 and 3; bits 0 give 4, which is rejected below.
    const int layer = 4 - ((b1 >> 1) & 0x3);
    // A clear protection bit means a 2-byte CRC follows the header, which moves the side
    // information.
    const bool crc = !(b1 & 0x1);
    const int bitrateIndex = b2 >> 4;
    const int rateIndex = (b2 >> 2) & 0x3;
    const int padding = (b2 >> 1) & 0x1;
    const bool mono = (b3 >> 6) == 3;
    // Rejecting the reserved version, layer and rate index and the bitrate indexes 0 and 15 keeps
    // the table lookups below in range and the frame length computable.
    if (version == 1 || layer == 4 || bitrateIndex == 0 || bitrateIndex == 15 || rateIndex == 3) {
        return std::nullopt;
    }

    static constexpr std::array<std::array<int, 15>, 5> bitrates{{
        {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448}, // MPEG 1, I
        {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},    // MPEG 1, II
        {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},     // MPEG 1, III
        {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},    // MPEG 2, I
        {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},         // MPEG 2, II/III
    }};
    static constexpr std::array<int, 3> rates{44100, 48000, 32000};

    const bool mpeg1 = version == 3;
    const int table = mpeg1 ? layer - 1 : (layer == 1 ? 3 : 4);
    const qint64 bitrate = bitrates[table][bitrateIndex] * 1000LL;
    // MPEG 2 halves the MPEG 1 rate and MPEG 2.5 quarters it: index 0 gives 44100, 22050 or 11025
    // Hz.
    const qint64 rate = rates[rateIndex] >> (mpeg1 ? 0 : (version == 2 ? 1 : 2));

    FrameHeader header;
    if (layer == 1) {
        header.length = (12 * bitrate / rate + padding) * 4;
    } else if (layer == 3 && !mpeg1) {
        header.length = 72 * bitrate / rate + padding;
    } else {
        header.length = 144 * bitrate / rate + padding;
    }
    header.layer3 = layer == 3;
    header.samples = layer == 1 ? 384 : (layer == 3 && !mpeg1 ? 576 : 1152);
    header.sampleRate = static_cast<int>(rate);
    // The Xing/Info tag sits after the header, any CRC and the side information: MPEG 1 stereo
    // without CRC gives 4 + 32 = 36.
    const int sideInfo = mpeg1 ? (mono ? 17 : 32) : (mono ? 9 : 17);
    header.xingOffset = 4 + (crc ? 2 : 0) + sideInfo;
    return header;
}

bool isInfoFrame(const QByteArray& data, qsizetype offset, const FrameHeader& header) {
    // Only Layer III frames are checked, and only when the whole frame is in data.
    if (!header.layer3 || offset + header.length > data.size()) {
        return false;
    }
    const QByteArray xing = data.mid(offset + header.xingOffset, 4);
    // VBRI is looked for at 36 bytes into the frame, whatever xingOffset is.
    return xing == "Xing" || xing == "Info" || data.mid(offset + 36, 4) == "VBRI";
}

std::optional<double> secondsOfPlainFrames(const QByteArray& data) {
    qint64 samples = 0;
    int sampleRate = 0;
    qsizetype offset = 0;
    while (offset < data.size()) {
        if (const auto header = frameHeaderAt(data, offset)) {
            // An info frame only matters before the first audio frame; any frame whose sample rate
            // differs from the first one's leaves the duration unknown.
            if ((sampleRate == 0 && isInfoFrame(data, offset, *header)) ||
                (sampleRate != 0 && header->sampleRate != sampleRate)) {
                return std::nullopt;
            }
            sampleRate = header->sampleRate;
            samples += header->samples;
            offset += header->length;
        } else if (const qsizetype tag = id3v2SizeAt(data, offset)) {
            offset += tag;
        } else if (QByteArrayView(data).sliced(offset).startsWith("TAG")) {
            offset += id3v1Size;
        } else {
            return std::nullopt;
        }
    }
    // A last frame or tag whose length runs past the data leaves offset beyond size; samples == 0
    // also keeps sampleRate from being a zero divisor.
    if (offset != data.size() || samples == 0) {
        return std::nullopt; // a frame or tag cut short, or no audio
    }
    // 100 MPEG 1 Layer III frames at 44100 Hz: 115200 samples, about 2.61 seconds.
    return static_cast<double>(samples) / sampleRate;
}

bool fileHoldsAudio(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return false;
    }
    // The tags first, by their headers alone.
    qint64 offset = 0;
    // Each tag is skipped by the size in its 10-byte header, without reading its body; the first
    // offset without an ID3 header ends the loop.
    while (file.seek(offset)) {
        const qsizetype tag = id3v2SizeAt(file.read(id3v2HeaderSize), 0);
        if (tag == 0) {
            break;
        }
        offset += tag;
    }
    // Room for an Info frame and an audio frame of the largest size.
    constexpr qint64 twoFrames = 2 * 2881;
    if (!file.seek(offset)) {
        return false;
    }
    const QByteArray frames = file.read(twoFrames);
    qsizetype at = 0;
    // A leading info frame is stepped over, so the frame after it must carry audio.
    while (const auto header = frameHeaderAt(frames, at)) {
        if (at + header->length > frames.size()) {
            return false; // cut short
        }
        if (!isInfoFrame(frames, at, *header)) {
            return true;
        }
        at += header->length;
    }
    // No frame header where one should start: no playable audio.
    return false;
}

QByteArray WithoutInfoFrame::add(const QByteArray& data) {
    // Once the first frame has passed, bytes go out as they come without being held.
    if (m_passing) {
        return data;
    }
    m_held += data;
    qsizetype start = 0;
    while (const qsizetype tag = id3v2SizeAt(m_held, start)) {
        start += tag;
    }
    // start past the end means the last tag's declared size reaches beyond what has arrived.
    if (start > m_held.size() || m_held.size() - start < 4) {
        return {}; // a tag, or the first frame's header, still to come
    }
    // The first frame, where Mp3Join looks for it: the first header after
    // the tags.
    for (qsizetype i = start; i + 4 <= m_held.size(); ++i) {
        // Bytes between the tags and the first header found stay in the output.
        if (const auto header = frameHeaderAt(m_held, i)) {
            // The first frame is not whole yet: keep holding and wait for more bytes.
            if (i + header->length > m_held.size()) {
                return {};
            }
            if (isInfoFrame(m_held, i, *header)) {
                // Only the info frame itself is cut; the tags before it stay.
                m_held.remove(i, header->length);
            }
            return finish();
        }
    }
    // No frame header in what has arrived yet: everything stays held.
    return {};
}

QByteArray WithoutInfoFrame::finish() {
    m_passing = true;
    // Switches to passing and hands over whatever is held, also when the stream ended before the
    // first frame was known.
    return std::exchange(m_held, {});
}

void Boundaries::add(QByteArray data) {
    while (!data.isEmpty() && !m_broken) {
        // Bytes of a unit already measured are dropped as they arrive; only their count matters.
        if (m_missing > 0) {
            const qsizetype skipped = std::min<qint64>(m_missing, data.size());
            m_missing -= skipped;
            data.remove(0, skipped);
            continue;
        }
        m_pending += std::exchange(data, {});
        while (!m_pending.isEmpty()) {
            qsizetype unit = 0;
            if (m_pending.startsWith("ID3")) {
                // A tag's size needs its whole 10-byte header, so wait for more bytes.
                if (m_pending.size() < id3v2HeaderSize) {
                    return;
                }
                unit = id3v2SizeAt(m_pending, 0);
            } else if (m_pending.startsWith("TAG")) {
                unit = id3v1Size;
            } else if (m_pending.size() < 4) {
                return;
            } else if (const auto header = frameHeaderAt(m_pending, 0)) {
                unit = header->length;
            }
            // A size of 0, from a bad tag header or from bytes that start no frame, marks the
            // stream broken, and later add calls do nothing.
            if (unit <= 0) {
                m_broken = true;
                return;
            }
            if (unit > m_pending.size()) {
                // A 417-byte frame with 300 bytes pending sets m_missing to 117, skipped from the
                // next chunks.
                m_missing = unit - m_pending.size();
                m_pending.clear();
                break;
            }
            m_pending.remove(0, unit);
        }
    }
}

} // namespace Mp3Frames
