#pragma once

#include "models/usage/UsageStats.h"
#include "ui/settings/usage/UsageHistory.h"

#include <QPointer>
#include <QScrollArea>
#include <QTimer>

#include <array>

class Clock;
class QAbstractButton;
class QDialog;
class QLabel;
class QPushButton;

// The Dashboard tab: a greeting, this month's volume with its trend, the
// appearance, the lifetime listening statistics with a reset, and shortcuts
// into three other tabs. The lifetime counters are a snapshot of
// UsageTracker, taken when the tab is shown and every 5 s while it is; the
// monthly card follows UsageTrackingService.
class DashboardView : public QScrollArea {
    Q_OBJECT
public:
    explicit DashboardView(QWidget* parent = nullptr);
    DashboardView(const Clock& clock, QWidget* parent);

    inline static constexpr int refreshIntervalMs = 5000;

    const UsageStats& stats() const { return m_stats; }
    bool isRefreshing() const { return m_refreshTimer.isActive(); }
    UsageTrend usageTrend() const;

    QString hoursText() const;
    QString trendText() const;
    // The value shown beside a statistics row's label ("Time Saved").
    QString statValue(const QString& label) const;
    QString quickStatValue(const QString& title) const;
    bool hasLogo() const;

    // Opens the usage report over the window; returns the dialog.
    QDialog* showFullReport();
    void showResetConfirmation();

    // The logo from the resource bundle, or a null pixmap.
    static QPixmap loadLectoriaLogo();

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void build();
    void rebuild();
    QWidget* headerSection();
    QWidget* usageDashboardWidget();
    QWidget* appearanceCard();
    QWidget* quickStatsRow();
    QWidget* usageStatsCard();
    QWidget* quickControlsCard();
    void reloadStats();
    void showStats();
    void showMonth();
    void showAppearance();

    const Clock& m_clock;
    UsageStats m_stats;
    QTimer m_refreshTimer;
    QLabel* m_logo = nullptr;
    QLabel* m_trend = nullptr;
    QLabel* m_hours = nullptr;
    QMap<QString, QLabel*> m_statValues;
    QMap<QString, QLabel*> m_quickValues;
    std::array<QAbstractButton*, 3> m_appearanceButtons{};
    QPointer<QDialog> m_report;
    bool m_rebuilding = false;
};
