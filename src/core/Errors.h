#pragma once

#include <QException>
#include <QString>

#include <utility>

// An error with a fixed English description for the user. Every service's
// error type derives from it, so one handler can report any of them.
class DescribedError : public QException {
public:
    virtual QString description() const = 0;
};

// What every error class repeats for QFuture: throwing and copying itself as
// its own type.
template <typename Derived> class ErrorOf : public DescribedError {
public:
    void raise() const override { throw static_cast<const Derived&>(*this); }
    QException* clone() const override { return new Derived(static_cast<const Derived&>(*this)); }
};

// An error of one of a fixed set of kinds, with what its kind needs: a
// number (an HTTP status, a limit) and a text (a message, a voice's name).
// An error class states its kinds, its factories and its description().
template <typename Derived, typename KindType> class KindedError : public ErrorOf<Derived> {
public:
    using Kind = KindType;

    Kind kind() const { return m_kind; }
    int number() const { return m_number; }
    const QString& text() const { return m_text; }

    friend bool operator==(const Derived& a, const Derived& b) {
        return a.kind() == b.kind() && a.number() == b.number() && a.text() == b.text();
    }

protected:
    explicit KindedError(Kind kind, int number = 0, QString text = {})
        : m_kind(kind)
        , m_number(number)
        , m_text(std::move(text)) {}

private:
    Kind m_kind;
    int m_number;
    QString m_text;
};

// The failure of a continuation whose context object was destroyed before
// the future it waited for had ended.
class ContextGoneError : public ErrorOf<ContextGoneError> {
public:
    QString description() const override { return QStringLiteral("The request was abandoned"); }
};
