#pragma once

#include "ui/player/FloatingPlayerAuxiliaryViews.h"

#include <QList>
#include <QScrollArea>

class Clock;
class QChart;
class QChartView;
class QBarSet;
class QBarCategoryAxis;
class QValueAxis;
class QBarSeries;
class QGraphicsSimpleTextItem;
class QLabel;
class UsageViewModel;
class FeatureUsageRow;

// One feature's share of the month: name, count and percentage, and a bar.
class FeatureUsageRow : public QWidget {
    Q_OBJECT
public:
    FeatureUsageRow(const QString& name, const QString& icon, SystemColor color,
                    QWidget* parent = nullptr);
    void setUsage(qint64 characters, double percentage);
    // No figure yet: the history is being read.
    void setLoading();
    QString figure() const;
    double percentage() const { return m_percentage; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    QColor color() const;
    void applyColor();

    SystemColor m_color;
    QString m_iconName;
    QLabel* m_icon = nullptr;
    QLabel* m_figure;
    double m_percentage = 0.0;
};

// The Usage tab: this month's characters, the four features' shares and a
// bar chart of the last seven days. It reloads each time it is shown, on F5
// and on its Refresh button.
class UsageView : public QScrollArea {
    Q_OBJECT
public:
    explicit UsageView(QWidget* parent = nullptr);
    UsageView(const Clock& clock, QWidget* parent);
    ~UsageView() override;

    UsageViewModel& viewModel() const { return *m_model; }
    // The text above each day's bar, empty where there is none.
    QStringList barAnnotations() const;
    QStringList dayLabels() const;
    QString charactersText() const;
    FeatureUsageRow* featureRow(int index) const { return m_rows.value(index); }

    void refresh();

protected:
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void build();
    void showFigures();
    void showChart();
    void placeAnnotations();
    void applyChartColors();

    UsageViewModel* m_model;
    QLabel* m_characters = nullptr;
    QList<FeatureUsageRow*> m_rows;
    QChart* m_chart = nullptr;
    QChartView* m_chartView = nullptr;
    QBarSeries* m_series = nullptr;
    QBarSet* m_bars = nullptr;
    QBarCategoryAxis* m_days = nullptr;
    QValueAxis* m_values = nullptr;
    QList<QGraphicsSimpleTextItem*> m_annotations;
};
