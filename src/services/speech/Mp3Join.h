#pragma once

#include <QByteArray>
#include <QList>

// Joins MP3 files into one stream. A plain byte join plays, but players take
// the first file's Xing/Info frame for the whole stream and report only the
// first file's duration; tags in the middle of a stream are noise. So the
// first file's leading ID3v2 tag is kept, every other ID3 tag goes, and so
// does the Xing/Info/VBRI frame of every file. Data that is not MP3 is joined
// unchanged.
namespace Mp3Join {
QByteArray join(const QList<QByteArray>& files);
} // namespace Mp3Join
