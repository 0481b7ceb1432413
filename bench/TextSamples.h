#pragma once

#include <QString>

// Deterministic English-like texts for the benchmarks, with a few accented
// letters, combining marks and emoji among the words so that grapheme
// counting does real work.
namespace TextSamples {
// Sentences of 4 to 30 words ending in ".", "!" or "?", at least `length`
// UTF-16 units long. `salt` varies the words, so that texts of different
// salts never share a sentence.
QString prose(qsizetype length, int salt = 0);
// Words with no sentence mark at all: the chunker's word-by-word road.
QString runOn(qsizetype length, int salt = 0);
} // namespace TextSamples
