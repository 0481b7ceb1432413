#pragma once

#include <gtest/gtest.h>

#include <QByteArray>
#include <QString>

// An error body far larger than any client reads, whose message is
// "Upstream overloaded".
inline QByteArray hugeJsonError() {
    return R"({"error":{"message":"Upstream overloaded","trace":")" +
           QByteArray(5 * 1024 * 1024, 'x') + R"("}})";
}

// What a client told the user of a failure: what happened, and what to do.
struct Told {
    QString says;
    QString advice;
};

// says: in what happened (none: not checked); advice: in the advice (none:
// no advice at all). Every service of the tests is on this computer, so the
// internet is never named, and only a refused key speaks of a key.
inline void expectTrueAdvice(const Told& told, const char* says, const char* advice,
                             bool aboutTheKey) {
    const QString whole = told.says + u'\n' + told.advice;
    if (says) {
        EXPECT_TRUE(told.says.contains(QString::fromUtf8(says))) << whole.toStdString();
    }
    EXPECT_EQ(told.advice.isEmpty(), advice == nullptr) << whole.toStdString();
    if (advice) {
        EXPECT_TRUE(told.advice.contains(QString::fromUtf8(advice))) << whole.toStdString();
    }
    EXPECT_FALSE(whole.contains("internet")) << whole.toStdString();
    EXPECT_FALSE(whole.contains("HTTP 3")) << whole.toStdString();
    EXPECT_EQ(whole.contains("key", Qt::CaseInsensitive), aboutTheKey) << whole.toStdString();
    EXPECT_LT(whole.size(), 1000);
}
