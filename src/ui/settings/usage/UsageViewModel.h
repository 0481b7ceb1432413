#pragma once

#include "ui/settings/usage/UsageHistory.h"

#include <QList>
#include <QObject>

class Clock;

// What the Usage tab shows: this month's characters, their split over the
// four speech features and the last seven days. A snapshot of the usage
// tracking service, taken by load(); it does not follow later changes.
class UsageViewModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(qint64 charactersUsed READ charactersUsed NOTIFY charactersUsedChanged)
    Q_PROPERTY(
        qint64 readAloudCharacters READ readAloudCharacters NOTIFY readAloudCharactersChanged)
    Q_PROPERTY(
        qint64 readSummaryCharacters READ readSummaryCharacters NOTIFY readSummaryCharactersChanged)
    Q_PROPERTY(
        qint64 questionsCharacters READ questionsCharacters NOTIFY questionsCharactersChanged)
    Q_PROPERTY(qint64 podcastsCharacters READ podcastsCharacters NOTIFY podcastsCharactersChanged)
public:
    explicit UsageViewModel(const Clock& clock, QObject* parent = nullptr);
    explicit UsageViewModel(QObject* parent = nullptr);

    // Whether the usage history had been read at the last load; until then
    // the figures are zero and the days none.
    bool historyLoaded() const { return m_historyLoaded; }
    qint64 charactersUsed() const { return m_charactersUsed; }
    qint64 readAloudCharacters() const { return m_readAloudCharacters; }
    qint64 readSummaryCharacters() const { return m_readSummaryCharacters; }
    qint64 questionsCharacters() const { return m_questionsCharacters; }
    qint64 podcastsCharacters() const { return m_podcastsCharacters; }
    // Oldest day first; seven entries after a load.
    const QList<DailyUsageData>& dailyUsage() const { return m_dailyUsage; }

    qint64 totalFeatureCharacters() const;
    // Shares of the four features' sum, 0…1; all 0 when that sum is 0.
    double readAloudPercentage() const { return share(m_readAloudCharacters); }
    double readSummaryPercentage() const { return share(m_readSummaryCharacters); }
    double questionsPercentage() const { return share(m_questionsCharacters); }
    double podcastsPercentage() const { return share(m_podcastsCharacters); }

    // Takes a new snapshot: the month's figures first, then the seven days.
    void loadUsageData();

signals:
    void charactersUsedChanged();
    void readAloudCharactersChanged();
    void readSummaryCharactersChanged();
    void questionsCharactersChanged();
    void podcastsCharactersChanged();
    void dailyUsageChanged();

private:
    double share(qint64 characters) const;
    void fetchMonthlyFigures();
    void generateDailyUsageData();
    static void assign(qint64& field, qint64 value, UsageViewModel* model,
                       void (UsageViewModel::*changed)());

    const Clock& m_clock;
    bool m_historyLoaded = false;
    qint64 m_charactersUsed = 0;
    qint64 m_readAloudCharacters = 0;
    qint64 m_readSummaryCharacters = 0;
    qint64 m_questionsCharacters = 0;
    qint64 m_podcastsCharacters = 0;
    QList<DailyUsageData> m_dailyUsage;
};
